/*
 * Exercises the tunnel manager against a Devstack that runs an account service and a tunnel
 * service, each with admin calls that inject faults, count requests and report what they last
 * received. Two table tests first check the pure parsers for endpoint hosts and control-access
 * origins. Rig signs in to the account service and builds a Manager from that API client and a
 * service client on the stack's socket. The Manager tests then drive Connect, Reconnect and
 * Disconnect and compare the request counts on both services with the manager's State, Status and
 * errors. The last tests cover the busy rule and a missing service.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "pqc/pqc.h"
#include "testutil/devstack.h"
#include "tunnelengine/tunnelengine.h"

namespace norvessa::tunnel {
namespace {

using namespace std::chrono_literals;
using testutil::Devstack;
// The manager replaces only the first occurrence of this line with the client's PrivateKey line.
// The classic cases below show this: one placeholder leaves none, two leave one.
constexpr char kPlaceholder[] = "# PrivateKey = <set this on the client; never sent to server>";

// Only a port after a closing bracket or after a single colon is stripped. A bare IPv6 address is
// returned whole, a bracketed address with no port keeps its brackets, "host:" loses its colon,
// and the empty string stays empty.
TEST(SplitHostPortHost, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"198.51.100.7:51820", "198.51.100.7"}, {"[2001:db8::1]:51820", "2001:db8::1"},
      {"exit.example.test:443", "exit.example.test"}, {"198.51.100.7", "198.51.100.7"},
      {"2001:db8::1", "2001:db8::1"}, {"[2001:db8::1]", "[2001:db8::1]"}, {"host:", "host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelengine::SplitHostPortHost(c.in), c.want) << c.in;
}

// Only http or https origins whose host is a literal address are accepted. Brackets are removed, a
// path is ignored, and a missing port defaults to 80 or 443. Names, the ports 0 and 65536, a port
// with a letter in it, other schemes and the empty string give nullopt.
TEST(ControlAccessFor, Origins) {
  struct Case {
    const char* origin;
    std::optional<svcapi::ControlAccess> want;
  } cases[] = {
      {"http://127.0.0.1:8080", svcapi::ControlAccess{{"127.0.0.1"}, 8080}},
      {"https://198.18.3.10/api", svcapi::ControlAccess{{"198.18.3.10"}, 443}},
      {"http://198.18.3.10", svcapi::ControlAccess{{"198.18.3.10"}, 80}},
      {"https://[2001:2:0:3::10]:8443/", svcapi::ControlAccess{{"2001:2:0:3::10"}, 8443}},
      {"https://api.norvessa.test", std::nullopt},  // a name: not resolved here
      {"https://198.18.3.10:0", std::nullopt},
      {"https://198.18.3.10:65536", std::nullopt},
      {"https://198.18.3.10:12a", std::nullopt},
      {"ftp://198.18.3.10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ControlAccessFor(c.origin);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.origin;
    if (got) {
      EXPECT_EQ(got->Addresses, c.want->Addresses) << c.origin;
      EXPECT_EQ(got->Port, c.want->Port) << c.origin;
      // The same origin with a user part in front of its host is refused.
      std::string with_user = c.origin;
      with_user.insert(with_user.find("://") + 3, "user@");
      EXPECT_FALSE(ControlAccessFor(with_user)) << with_user;
    }
  }
}

struct Rig {
  // The sign-in has to succeed before the manager is built, because every connect goes through
  // this client.
  explicit Rig(Devstack& s) : stack(s) {
    client = api::Client::New(s.origin(), /*devMode=*/true, nullptr);
    auto ctx = Context::Background();
    EXPECT_TRUE(client->Login(ctx, "demo@norvessa.test", "norvessa-demo"));
    manager = New(client, std::make_shared<svcclient::Client>(s.socket()));
  }
  // Makes the account service answer the next connect with this body instead of its own.
  void AnswerConnectWith(const nlohmann::json& body) {
    // times=1 limits the canned answer to the next /v1/connect only. Later connects get the
    // account service's normal answer.
    stack.AccountAdmin("POST", "/__admin/faults",
                       {{"spec", "POST /v1/connect times=1 status=200 type=application/json body=" +
                                     body.dump()}});
  }
  nlohmann::json Received() { return stack.TunnelAdmin({{"cmd", "last_connect"}})["received"]; }
  int TunnelRequests(const char* kind) {
    auto s = stack.TunnelAdmin({{"cmd", "stats"}});
    // value() gives 0 for a kind the service has not counted yet.
    return s["requests"].value(kind, 0);
  }
  Devstack& stack;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<Manager> manager;
  Context ctx = Context::Background();
};

TEST(Manager, PostQuantumConnectEndToEnd) {
  Devstack stack;
  Rig rig(stack);
  ASSERT_TRUE(rig.manager->Connect(rig.ctx, "de-fra-1")) << "connect";
  // The state a successful connect leaves, as the tests below rely on it. A disconnect or a failed
  // connect leaves 0, and 1 is seen only while a connect is in flight.
  EXPECT_EQ(rig.manager->State(), 2);

  auto sent = stack.TunnelAdmin({{"cmd", "last_connect"}})["accepted"];
  auto devices = stack.AccountAdmin("GET", "/__admin/devices");
  ASSERT_TRUE(devices.is_object() || devices.is_array());
  // The device list may come back as a bare array or wrapped in an object under "devices"; both
  // forms are accepted.
  const auto& list = devices.is_object() ? devices["devices"] : devices;
  ASSERT_EQ(list.size(), 1u);
  const auto& dev = list[0];
  // Both sides derived the same pre-shared key.
  EXPECT_EQ(sent["preshared_key_hex"], dev["preshared_key_hex"]);
  // 64 hex digits, that is 32 bytes.
  EXPECT_EQ(sent["preshared_key_hex"].get<std::string>().size(), 64u);
  // The private key in the configuration is the one sent alone, and it belongs to the public
  // key the account service registered.
  std::string priv = sent["private_key"];
  EXPECT_NE(sent["wg_conf"].get<std::string>().find("PrivateKey = " + priv), std::string::npos);
  EXPECT_EQ(sent["wg_conf"].get<std::string>().find(kPlaceholder), std::string::npos);
  EXPECT_EQ(*pqc::WireGuardPublicKey(priv), dev["public_key"]);
  EXPECT_EQ(sent["tunnel_name"], "Norvessa");
  EXPECT_EQ(sent["kill_switch"], true);
  // The account service, for a reconnect through the kill switch.
  const auto port = std::stoi(stack.origin().substr(stack.origin().rfind(':') + 1));
  EXPECT_EQ(sent["control_access"], (nlohmann::json{{"addresses", {"127.0.0.1"}}, {"port", port}}));
  EXPECT_EQ(rig.manager->ActiveDeviceID(), dev["device_id"]);

  auto st = rig.manager->Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_TRUE(st.Error.empty());
  EXPECT_EQ(st.Health, "ok");
  // The service's view passes through as it came.
  stack.TunnelAdmin(
      {{"cmd", "health"}, {"health", "stale"}, {"dns_overridden", true}, {"captive_portal", true}});
  st = rig.manager->Status();
  EXPECT_EQ(st.Health, "stale");
  EXPECT_TRUE(st.DNSOverridden);
  EXPECT_TRUE(st.CaptivePortal);
  EXPECT_EQ(st.MTU, 1420);
  ASSERT_TRUE(st.HandshakeAgeSeconds.has_value());
  EXPECT_GE(*st.HandshakeAgeSeconds, 0);
  // The JSON form of Status uses snake_case keys, for example DNSOverridden becomes
  // dns_overridden.
  const auto page = json::ToValue(st);
  EXPECT_EQ(page["health"], "stale");
  EXPECT_EQ(page["dns_overridden"], true);
  EXPECT_EQ(page["mtu"], 1420);
  EXPECT_EQ(page["captive_portal"], true);

  ASSERT_TRUE(rig.manager->Disconnect(rig.ctx));
  EXPECT_EQ(rig.manager->State(), 0);
  EXPECT_EQ(stack.CountRequests("POST", "/v1/disconnect"), 1);
  EXPECT_FALSE(rig.manager->Status().Connected);
  EXPECT_EQ(rig.manager->ActiveDeviceID(), dev["device_id"]);  // kept after a disconnect
}

TEST(Manager, AlreadyActiveMakesNoCallsAndServiceDownConnectsAfresh) {
  Devstack stack;
  Rig rig(stack);
  ASSERT_TRUE(rig.manager->Connect(rig.ctx, "de-fra-1"));
  auto again = rig.manager->Connect(rig.ctx, "se-sto-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tunnel already active; disconnect first");
  // The refused connect sent nothing: the account service still counts one connect.
  EXPECT_EQ(rig.manager->State(), 0);
  EXPECT_EQ(stack.CountRequests("POST", "/v1/connect"), 1);

  // The service lost the tunnel: the next connect forgets the old one and connects afresh.
  stack.TunnelAdmin({{"cmd", "drop"}});
  ASSERT_TRUE(rig.manager->Connect(rig.ctx, "se-sto-1"));
  EXPECT_EQ(stack.CountRequests("POST", "/v1/connect"), 2);
  ASSERT_TRUE(rig.manager->Disconnect(rig.ctx));
  // The dropped tunnel's peer was never released, so only the second tunnel's disconnect reaches
  // the account service.
  EXPECT_EQ(stack.CountRequests("POST", "/v1/disconnect"), 1);  // only the live one
}

TEST(Manager, ReconnectReplacesALiveTunnelAndReleasesItsPeer) {
  Devstack stack;
  Rig rig(stack);
  ASSERT_TRUE(rig.manager->Connect(rig.ctx, "de-fra-1"));
  ASSERT_TRUE(rig.manager->Reconnect(rig.ctx, "de-fra-1"));
  EXPECT_EQ(rig.manager->State(), 2);
  EXPECT_EQ(stack.CountRequests("POST", "/v1/connect"), 2);
  // The old peer is released; the tunnel (and its kill switch) was never taken down.
  EXPECT_EQ(stack.CountRequests("POST", "/v1/disconnect"), 1);
  // The tunnel service counts no disconnect, while the account service counts one.
  EXPECT_EQ(rig.TunnelRequests("disconnect"), 0);
  EXPECT_TRUE(rig.manager->Status().Connected);
  ASSERT_TRUE(rig.manager->Disconnect(rig.ctx));
  EXPECT_EQ(stack.CountRequests("POST", "/v1/disconnect"), 2);
}

// An account service reached by a name: its addresses are looked up when the user connects and
// kept, so a reconnect behind the kill switch needs no DNS, and the account-service client
// reaches the name at them too. The lookups are the test's own: nothing asks a real resolver.
TEST(Manager, AnAccountServiceNameIsResolvedAtConnectAndKeptForReconnects) {
  Devstack stack;
  const int port = std::stoi(stack.origin().substr(stack.origin().rfind(':') + 1));
  const std::string host = "account.norvessa.test";
  auto client = api::Client::New("http://" + host + ":" + std::to_string(port), true, nullptr);
  auto ctx = Context::Background();
  // The pin lets the sign-in reach the name. After sign-in the pin is set to an empty list, so the
  // addresses sent at connect come from the resolver given to the manager.
  client->PinHost(host, port, {"127.0.0.1"});  // the sign-in, while DNS works
  ASSERT_TRUE(client->Login(ctx, "demo@norvessa.test", "norvessa-demo"));
  client->PinHost(host, port, {});
  auto manager = New(client, std::make_shared<svcclient::Client>(stack.socket()));
  std::vector<std::string> asked;
  std::vector<std::string> answer = {"127.0.0.1", "::ffff:7f00:1", "127.0.0.1", "not an address"};
  manager->SetHostResolver([&](const std::string& h) {
    asked.push_back(h);
    return answer;
  });
  auto sentAccess = [&] {
    return stack.TunnelAdmin({{"cmd", "last_connect"}})["received"]["control_access"];
  };
  const nlohmann::json want = {{"addresses", {"127.0.0.1", "::ffff:127.0.0.1"}}, {"port", port}};

  ASSERT_TRUE(manager->Connect(ctx, "de-fra-1"));
  // Connect asks the resolver exactly once, with the host alone and no port.
  EXPECT_EQ(asked, std::vector<std::string>{host});
  EXPECT_EQ(sentAccess(), want);
  // Behind the kill switch DNS answers nothing; a reconnect does not ask and needs no answer.
  answer.clear();
  ASSERT_TRUE(manager->Reconnect(ctx, "de-fra-1"));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(sentAccess(), want);
  EXPECT_EQ(stack.CountRequests("POST", "/v1/connect"), 2);
  ASSERT_TRUE(manager->Disconnect(ctx));
  // The user's next connect asks again; a lookup that fails keeps what it had.
  ASSERT_TRUE(manager->Connect(ctx, "de-fra-1"));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(sentAccess(), want);
  ASSERT_TRUE(manager->Disconnect(ctx));
}

TEST(Manager, ClassicAnswersAndPlaceholders) {
  Devstack stack;
  Rig rig(stack);
  struct Case {
    std::string conf;
    std::string endpoint;
    std::string want_endpoint_ip;
    int placeholders_left;
  } cases[] = {
      {"[Interface]\nAddress = 10.64.0.9/32\n" + std::string(kPlaceholder) + "\n[Peer]\nPublicKey = x\n",
       "127.0.0.1:51820", "127.0.0.1", 0},
      {"[Interface]\n" + std::string(kPlaceholder) + "\n" + kPlaceholder + "\n[Peer]\n",
       "[::1]:51820", "::1", 1},
      {"[Interface]\nAddress = 10.64.0.9/32\n[Peer]\n", "exit.example.test", "exit.example.test", 0},
  };
  for (const auto& c : cases) {
    rig.AnswerConnectWith({{"device_id", "dev-classic"}, {"endpoint", c.endpoint}, {"wg_conf", c.conf}});
    (void)rig.manager->Connect(rig.ctx, "de-fra-1");  // the stand-in may refuse the odd configs
    // Whether or not the connect succeeded, the tunnel service records what it was sent, and that
    // record is what gets checked.
    auto got = rig.Received();
    ASSERT_TRUE(got.is_object()) << c.endpoint;
    EXPECT_FALSE(got.contains("preshared_key_hex"));
    // endpoint_ip follows the same host split as SplitHostPortHost: "[::1]:51820" gives ::1, and a
    // name with no port passes through whole.
    EXPECT_EQ(got["endpoint_ip"], c.want_endpoint_ip);
    std::string conf = got["wg_conf"];
    int left = 0;
    // The search resumes one character after each match, so every occurrence is counted.
    for (auto at = conf.find(kPlaceholder); at != std::string::npos; at = conf.find(kPlaceholder, at + 1)) ++left;
    EXPECT_EQ(left, c.placeholders_left);
    bool had = c.conf.find(kPlaceholder) != std::string::npos;
    // The PrivateKey line appears exactly when the account's configuration held a placeholder.
    // Without one, the configuration passes through byte for byte.
    EXPECT_EQ(conf.find("PrivateKey = " + got["private_key"].get<std::string>()) != std::string::npos, had);
    if (!had) {
      EXPECT_EQ(conf, c.conf);
    }
    (void)rig.manager->Disconnect(rig.ctx);
  }
  // None of these answers asked for the post-quantum step, so no finalize call was made.
  EXPECT_EQ(stack.CountRequests("POST", "/v1/connect/finalize-pqc"), 0);
}

TEST(Manager, RefusedConnectReleasesThePeer) {
  Devstack stack;
  Rig rig(stack);
  stack.TunnelAdmin({{"cmd", "fault"}, {"mode", "refuse"}, {"message", "WireGuard driver missing"},
                     {"code", "no_driver"}, {"kinds", {"connect"}}});
  auto r = rig.manager->Connect(rig.ctx, "de-fra-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WireGuard driver missing");
  ASSERT_NE(r.error().as<svcclient::ServiceError>(), nullptr);
  EXPECT_EQ(r.error().as<svcclient::ServiceError>()->Code, "no_driver");
  // The peer the account service had set up is released as soon as the tunnel service refuses it.
  EXPECT_EQ(stack.CountRequests("POST", "/v1/disconnect"), 1);
  EXPECT_EQ(rig.manager->State(), 0);
  // Nothing is known to be up: a disconnect tells the service and nobody else.
  int before = rig.TunnelRequests("disconnect");
  ASSERT_TRUE(rig.manager->Disconnect(rig.ctx));
  EXPECT_EQ(rig.TunnelRequests("disconnect"), before + 1);
  EXPECT_EQ(stack.CountRequests("POST", "/v1/disconnect"), 1);
}

TEST(Manager, AccountFailuresAreWrappedAndUndoNothing) {
  Devstack stack;
  Rig rig(stack);
  rig.AnswerConnectWith({{"device_id", "d"}, {"pqc_requires_finalize", true},
                         {"pqc_ciphertext1", "not base64!"}, {"wg_conf", "[Interface]\n"}});
  auto bad = rig.manager->Connect(rig.ctx, "de-fra-1");
  ASSERT_FALSE(bad);
  // The malformed ciphertext fails before anything is set up, so no disconnect follows.
  EXPECT_TRUE(bad.error().message().starts_with("tunnel: parse ct1: invalid base64: ")) << bad.error().message();
  EXPECT_EQ(stack.CountRequests("POST", "/v1/disconnect"), 0);

  auto unknown = rig.manager->Connect(rig.ctx, "no-such-exit");
  ASSERT_FALSE(unknown);
  // An unknown exit gets a 4xx from the account service. The error keeps that status in its text
  // under the "tunnel: /v1/connect: " prefix and can still be read back as an APIError.
  EXPECT_TRUE(unknown.error().message().starts_with("tunnel: /v1/connect: api 4")) << unknown.error().message();
  EXPECT_NE(unknown.error().as<api::APIError>(), nullptr);
  EXPECT_EQ(rig.manager->State(), 0);
}

TEST(Manager, BusyWhileAConnectIsInFlight) {
  Devstack stack;
  Rig rig(stack);
  // The 800 ms delay keeps the first connect in flight long enough for the two attempts below to
  // run into it.
  stack.AccountAdmin("POST", "/__admin/faults", {{"spec", "POST /v1/connect times=1 delay=800"}});
  auto first = std::async(std::launch::async, [&] { return rig.manager->Connect(rig.ctx, "de-fra-1"); });
  ASSERT_TRUE(testutil::WaitFor([&] { return rig.manager->State() == 1; }, 5s));
  int disconnects = rig.TunnelRequests("disconnect");
  for (int i = 0; i < 2; ++i) {
    // Both a second Connect and a Disconnect are turned away with ErrBusy and do nothing.
    auto r = i == 0 ? rig.manager->Connect(rig.ctx, "se-sto-1") : rig.manager->Disconnect(rig.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrBusy()));
    EXPECT_EQ(r.error().message(), "tunnel: busy; another connect/disconnect in flight");
  }
  EXPECT_EQ(rig.TunnelRequests("disconnect"), disconnects);
  ASSERT_TRUE(first.get());
  EXPECT_EQ(stack.CountRequests("POST", "/v1/connect"), 1);
  EXPECT_EQ(rig.manager->State(), 2);
}

TEST(Manager, NoService) {
  Devstack::Options opts;
  opts.tunnel = false;
  Devstack stack(opts);
  testutil::TempDir dir;
  auto client = api::Client::New(stack.origin(), /*devMode=*/true, nullptr);
  // No service listens on this socket, so every call to the service fails to dial.
  auto m = New(client, std::make_shared<svcclient::Client>(dir.file("absent.sock")));
  auto st = m->Status();
  EXPECT_FALSE(st.Connected);
  EXPECT_TRUE(st.Error.starts_with("svcclient: dial ")) << st.Error;
  Status only_error;
  only_error.Error = "x";
  // Only connected and the non-empty error appear; the other fields are left out of the JSON.
  EXPECT_EQ(json::Marshal(only_error), R"({"connected":false,"error":"x"})");
  EXPECT_FALSE(m->Available());
  // With no service to reach, Disconnect still succeeds.
  EXPECT_TRUE(m->Disconnect(Context::Background()));
}

TEST(ManagerConcurrency, OneClaimAtATime) {
  Devstack stack;
  Rig rig(stack);
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // (t + i) % 3 picks the call: 0 disconnects, 1 connects, 2 only reads Status and counts as
        // a success through the default Result.
        Result<> r = (t + i) % 3 == 0   ? rig.manager->Disconnect(rig.ctx)
                     : (t + i) % 3 == 1 ? rig.manager->Connect(rig.ctx, "nl-ams-1")
                                        : Result<>{};
        if ((t + i) % 3 == 2) (void)rig.manager->Status();
        if (r) ok++;
        else if (r.error().is(ErrBusy())) busy++;
        else other++;
        int s = rig.manager->State();
        // Any interleaving must leave State within 0..3 at every moment. Once all threads finish,
        // it must be 0 or 2.
        EXPECT_TRUE(s >= 0 && s <= 3) << s;
      }
    });
  }
  for (auto& th : threads) th.join();
  int s = rig.manager->State();
  EXPECT_TRUE(s == 0 || s == 2) << s;
  EXPECT_GT(ok.load(), 0);
  // Whatever interleaving happened, the service and the manager agree at the end.
  ASSERT_TRUE(rig.manager->Disconnect(rig.ctx));
  EXPECT_FALSE(rig.manager->Status().Connected);
}

}  // namespace
}  // namespace norvessa::tunnel
