// The controller's threads under load: many callers asking ping and status while refused
// connects queue on the worker. Nothing here reaches the kernel's routing (refusals happen
// before anything changes), so it runs anywhere, also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/json.h"
#include "svcapi/svcapi.h"
#include "tunneld/tunneld.h"

namespace norvessa::tunneld {
namespace {

namespace S = svcapi;

// Wraps a payload in the service's envelope with the current protocol version and marshals it to
// JSON, the form HandleFrame parses.
std::string Frame(std::string_view kind, const S::Bytes& payload = {}) {
  return json::Marshal(S::Envelope{S::kProtoVersion, std::string(kind), payload});
}

// Eight threads send 200 frames each: even threads send only the refused connect, odd threads
// alternate status (odd i) and ping (even i), so exactly 4×200 refusals and 4×200 answers are
// expected.
TEST(ControllerConcurrency, PingStatusAndRefusedConnectsFromManyThreads) {
  Options o;
  o.nft = "/nonexistent/nft";  // status would read the machine's own firewall otherwise
  o.iface = "nvcc-unused";
  Controller c(o);
  const auto started = std::chrono::steady_clock::now();
  S::ConnectRequest bad;
  // The PostUp key must bring this connect back as config_forbidden_key; the counts below depend
  // on that code and no other.
  bad.WGConf = "[Interface]\nPostUp = id\n";
  // 44 characters, the length of a base64-encoded 32-byte key.
  bad.PrivateKey = std::string(44, 'A');
  const std::string connect = Frame(S::kKindConnect, *S::EncodePayload(bad));
  const std::string status = Frame(S::kKindStatus), ping = Frame(S::kKindPing);

  std::atomic<int> refused{0}, answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string& body = (t % 2 == 0) ? connect : (i % 2 ? status : ping);
        S::Response r;
        ASSERT_TRUE(json::Unmarshal(HandleFrame(c, body, started), r));
        // Any other error code falls to the else branch, where a non-empty Error fails the test.
        if (r.ErrorCode == "config_forbidden_key") {
          ++refused;
        } else {
          EXPECT_EQ(r.Error, "");
          ++answered;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 4 * 200);
  EXPECT_EQ(answered.load(), 4 * 200);
  // Hundreds of refused connects must leave the controller disconnected.
  EXPECT_FALSE(c.Status().Connected);
}

TEST(ControllerRefusals, AccountServiceAccessOnlyAsNumericAddressesAndAPort) {
  Options o;
  o.nft = "/nonexistent/nft";
  o.iface = "nvcc-unused";
  Controller c(o);
  const std::string key = std::string(43, 'A') + "=";
  // A well-formed config with the kill switch on, so only ControlAccess varies: port 0, port
  // 65536, no addresses, a hostname, a CIDR range and 17 addresses must each be refused as
  // bad_request with a "control_access: " message.
  S::ConnectRequest req;
  req.WGConf = "[Interface]\nPrivateKey = " + key +
               "\nAddress = 10.64.0.2/32\n[Peer]\nPublicKey = " + key +
               "\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0\n";
  req.PrivateKey = key;
  req.KillSwitch = true;
  struct Case {
    std::vector<std::string> addresses;
    int port;
  } cases[] = {
      {{"198.18.3.10"}, 0},
      {{"198.18.3.10"}, 65536},
      {{}, 443},
      {{"api.norvessa.test"}, 443},
      {{"198.18.3.10", "198.18.3.0/24"}, 443},
      {std::vector<std::string>(17, "198.18.3.10"), 443},
  };
  for (const auto& k : cases) {
    req.ControlAccess = S::ControlAccess{k.addresses, k.port};
    S::Response r;
    ASSERT_TRUE(json::Unmarshal(
        HandleFrame(c, Frame(S::kKindConnect, *S::EncodePayload(req)), {}, 1000), r));
    EXPECT_EQ(r.ErrorCode, "bad_request") << k.port << " " << r.Error;
    EXPECT_TRUE(r.Error.starts_with("control_access: ")) << r.Error;
  }
  EXPECT_FALSE(c.Status().Connected);
}

}  // namespace
}  // namespace norvessa::tunneld
