// The tunnel service's handling of a connect frame leaves no key in freed memory: the real
// norvessa-tunneld in the client namespace of the test world, against a real wireguard-go exit,
// with a preloaded library that searches every block the service frees for the keys of the
// connect it is sent (see freed_scan_preload.c). Connect, status (whose device answer names
// the private key), a resume (whose fresh handshake reads the private key from the device and
// sets it again) and disconnect, then SIGTERM, so the service's whole life is searched. The
// service is also checked to be not dumpable and without core files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "freed_memory.h"
#include "service_socket.h"
#include "svcapi/svcapi.h"
#include "testutil/testutil.h"
#include "world.h"

namespace norvessa {
namespace {

using namespace std::chrono_literals;
using netns::World;
namespace S = svcapi;

const std::string kBinary = std::string(NORVESSA_BINARY_DIR) + "/bin/norvessa-tunneld";

using Sock = netns::ServiceSocket;

std::optional<S::Response> Exchange(const std::string& socket, std::string_view kind,
                                    const S::Bytes& payload = *S::EncodePayload(S::PingRequest{})) {
  Sock s(socket);
  if (!s.ok()) return std::nullopt;
  if (!S::WriteFrame(s, S::Envelope{S::kProtoVersion, std::string(kind), payload}))
    return std::nullopt;
  S::Response resp;
  if (!S::ReadFrame(s, resp)) return std::nullopt;
  return resp;
}

std::string Hex(std::string_view bytes) {
  return encoding::HexEncode(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ServiceSecrets, ConnectFrameLeavesNoKeyInFreedMemory) {
  NV_REQUIRE_NETNS();
  World w;
  ASSERT_TRUE(w.ok()) << w.error();
  const auto client = netns::NewKeyPair();
  const std::string psk = netns::Hex(netns::RandomKey());
  ASSERT_TRUE(w.SetExitPeer(client.PubHex(), std::string(World::kClientTunnel) + "/32", psk));

  S::ConnectRequest req;
  req.WGConf = w.ClientConf(client);
  req.PrivateKey = client.PrivB64();
  req.EndpointIP = World::kExitUnderlay;
  req.KillSwitch = true;
  req.TunnelName = "Norvessa";
  req.PresharedKeyHex = psk;
  const S::Bytes payload = *S::EncodePayload(req);

  std::vector<freed::Needle> needles = freed::KeyNeedles("private key", req.PrivateKey);
  for (auto& n : freed::HexKeyNeedles("pre-shared key", psk)) needles.push_back(n);
  needles.push_back(freed::Base64Window("the frame's base64 payload", std::string(payload.view()),
                                        req.PrivateKey));
  std::string spec;
  for (const auto& n : needles) spec += (spec.empty() ? "" : ",") + Hex(n.bytes);

  const std::string socket = w.dir() + "/tunnel.sock", report = w.dir() + "/freed.txt";
  const std::string slept = w.dir() + "/slept", log = w.dir() + "/tunneld.log";
  std::vector<std::string> argv = {kBinary,         "--socket",         socket, "--interface",
                                   w.client_link(), "--dev-clock-file", slept};
  for (const auto& a : w.ServiceDnsArgs()) argv.push_back(a);
  netns::Child service = w.Spawn(w.client_ns(), argv, log,
                                 {{"LD_PRELOAD", NORVESSA_FREED_SCAN},
                                  {"NORVESSA_FREED_NEEDLES", spec},
                                  {"NORVESSA_FREED_REPORT", report}});
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = Exchange(socket, S::kKindPing).has_value();
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << "the service did not answer";

  auto connected = Exchange(socket, S::kKindConnect, payload);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Error, "");
  EXPECT_EQ(w.EchoRetry(), World::kClientTunnel) << "no traffic through the tunnel";
  auto status = Exchange(socket, S::kKindStatus);
  ASSERT_TRUE(status);
  S::StatusResponse st;
  ASSERT_TRUE(S::DecodePayload(status->Payload.data, st));
  EXPECT_TRUE(st.Connected);
  // What the service's clock shows after a suspend of 30 s: its next tick asks for a handshake.
  std::ofstream(slept) << 30;
  auto log_text = [&] {
    std::ifstream f(log);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return log_text().find("asked for a fresh handshake") != std::string::npos; }, 5s))
      << log_text();
  EXPECT_EQ(w.EchoRetry(), World::kClientTunnel) << "no traffic after the fresh handshake";
  auto down = Exchange(socket, S::kKindDisconnect);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Error, "");
  const pid_t pid = service.pid();

  // No core file of it or its children, and it is not dumpable.
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string core;
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max core file size")) core = line;
  EXPECT_THAT(core, ::testing::MatchesRegex("Max core file size +0 +0 .*"));
  // A process with the service's own uid and capabilities may open the memory of a dumpable
  // process like it (a sleep started so), and not the service's.
  auto open_memory = [](pid_t of) {
    auto argv = netns::ServicePrivileges();
    for (const char* a : {"dd", "of=/dev/null", "count=0", "status=none"}) argv.push_back(a);
    argv.push_back("if=/proc/" + std::to_string(of) + "/mem");
    return netns::Run(argv);
  };
  auto like = netns::ServicePrivileges();
  like.insert(like.end(), {"sleep", "60"});
  testutil::Process dumpable(like);
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        std::ifstream comm("/proc/" + std::to_string(dumpable.pid()) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
      },
      5s));
  EXPECT_EQ(open_memory(dumpable.pid()), 0);
  EXPECT_NE(open_memory(pid), 0) << "the service is dumpable";

  EXPECT_EQ(service.Kill(SIGTERM), 0) << "the service did not end cleanly on SIGTERM";

  // The service's own lines (its children, nft, report under their own pids).
  std::ifstream f(report);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream lines(text);
  std::vector<std::string> mine, hits;
  long scanned = -1;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    long who = 0;
    std::string what;
    in >> who >> what;
    if (who != pid) continue;
    mine.push_back(line);
    if (what == "hit") {
      int i = 0;
      size_t size = 0;
      in >> i >> size;
      hits.push_back(needles.at(size_t(i)).name + " in a freed block of " + std::to_string(size) +
                     " bytes");
    } else if (what == "scanned") {
      in >> scanned;
    }
  }
  EXPECT_THAT(mine, ::testing::Contains(std::to_string(pid) + " selftest ok"));
  EXPECT_GT(scanned, 100) << "the service's frees were not searched";
  EXPECT_THAT(hits, ::testing::IsEmpty()) << text;
}

}  // namespace
}  // namespace norvessa
