// norvessa-tunneld against a real exit: a client and an exit namespace, wireguard-go on both
// sides, the service run as the real program in the client namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "service_socket.h"
#include "svcapi/svcapi.h"
#include "wgdevice/wgdevice.h"
#include "world.h"

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netns::World;
namespace S = svcapi;

constexpr uint32_t kTable = 51870;
const std::string kBinary = std::string(NORVESSA_BINARY_DIR) + "/bin/norvessa-tunneld";

using Sock = netns::ServiceSocket;

// One exchange; nullopt when the service closed without answering.
std::optional<S::Response> Exchange(const std::string& socket, std::string_view kind,
                                    const S::Bytes& payload = {}) {
  Sock s(socket);
  if (!s.ok()) return std::nullopt;
  S::Envelope env{S::kProtoVersion, std::string(kind), payload};
  if (!S::WriteFrame(s, env)) return std::nullopt;
  S::Response resp;
  if (!S::ReadFrame(s, resp)) return std::nullopt;
  return resp;
}

template <class T>
T Payload(const S::Response& r) {
  T out;
  EXPECT_TRUE(S::DecodePayload(r.Payload.data, out));
  return out;
}

S::StatusResponse Status(const std::string& socket) {
  auto r = Exchange(socket, S::kKindStatus);
  return r ? Payload<S::StatusResponse>(*r) : S::StatusResponse{};
}

std::optional<S::Response> Connect(const std::string& socket, const S::ConnectRequest& req) {
  return Exchange(socket, S::kKindConnect, *S::EncodePayload(req));
}

std::optional<S::Response> Disconnect(const std::string& socket, std::string after = "") {
  return Exchange(socket, S::kKindDisconnect, *S::EncodePayload(S::DisconnectRequest{after}));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every route of every table and every rule of namespace `ns`, both families, as ip shows them.
std::string RoutingOf(const std::string& ns) {
  std::string all;
  for (std::vector<std::string> what :
       {std::vector<std::string>{"-4", "route", "show", "table", "all"},
        {"-6", "route", "show", "table", "all"},
        {"-4", "rule"},
        {"-6", "rule"}}) {
    std::string out;
    what.insert(what.begin(), {"ip", "-n", ns});
    netns::Run(what, &out);
    all += out;
  }
  return all;
}

pid_t ChildWireguardGo(pid_t parent) { return netns::ChildNamed(parent, "wireguard-go"); }

class TunneldNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_NETNS();
    world_ = std::make_unique<World>();
    ASSERT_TRUE(world_->ok()) << world_->error();
    socket_ = world_->dir() + "/tunnel.sock";
    client_ = netns::NewKeyPair();
  }
  void TearDown() override {
    service_.Kill(SIGKILL);
    if (world_) world_->Cleanup();
  }

  void StartService(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kBinary, "--socket", socket_, "--interface",
                                     world_->client_link()};
    auto dns = world_->ServiceDnsArgs();
    argv.insert(argv.end(), dns.begin(), dns.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    service_ = world_->Spawn(world_->client_ns(), argv, world_->dir() + "/tunneld.log");
    ASSERT_TRUE(WaitFor([&] { return Exchange(socket_, S::kKindPing).has_value(); }, 5s))
        << "the service did not answer: " << Log();
  }

  std::string Log() {
    std::ifstream f(world_->dir() + "/tunneld.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!cond()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  S::ConnectRequest Request(const std::string& psk_hex = "",
                            const std::string& allowed = "0.0.0.0/0, ::/0") {
    S::ConnectRequest req;
    req.WGConf = world_->ClientConf(client_, allowed);
    req.PrivateKey = client_.PrivB64();
    req.EndpointIP = World::kExitUnderlay;
    req.TunnelName = "Norvessa";
    req.PresharedKeyHex = psk_hex;
    return req;
  }

  // Nothing of a tunnel left in the client namespace.
  void ExpectNothingLeft() {
    EXPECT_FALSE(world_->ClientLinkExists(world_->client_link()));
    EXPECT_EQ(world_->ClientRules().find(std::to_string(kTable)), std::string::npos)
        << world_->ClientRules();
    EXPECT_EQ(world_->ClientTable(kTable, 4), "");
    EXPECT_EQ(world_->ClientTable(kTable, 6), "");
  }

  // The service's state folder holds no resolver-file backup.
  bool NoBackups() const {
    std::error_code ec;
    return !std::filesystem::exists(world_->state_dir()) ||
           std::filesystem::is_empty(world_->state_dir(), ec);
  }

  std::unique_ptr<World> world_;
  netns::Child service_;
  std::string socket_;
  netns::KeyPair client_;
};

TEST_F(TunneldNetns, ConnectCarriesTrafficAndDisconnectRemovesEverything) {
  StartService();
  ASSERT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  const std::string psk = netns::Hex(netns::RandomKey());
  ASSERT_TRUE(
      world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32", psk));

  auto r = Connect(socket_, Request(psk));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Error, "") << Log();
  auto cr = Payload<S::ConnectResponse>(*r);
  EXPECT_EQ(cr.TunnelName, world_->client_link());
  EXPECT_FALSE(cr.KillSwitchOn);

  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
  auto s1 = Status(socket_);
  EXPECT_TRUE(s1.Connected);
  EXPECT_EQ(s1.AssignedIP, World::kClientTunnel);
  EXPECT_EQ(s1.Endpoint, std::string(World::kExitUnderlay) + ":51820");
  EXPECT_GT(s1.LastHandshake, 0);
  EXPECT_GT(s1.BytesTx, 0);
  EXPECT_EQ(world_->Echo(), World::kClientTunnel);
  auto s2 = Status(socket_);
  EXPECT_GT(s2.BytesRx, s1.BytesRx);
  EXPECT_GT(s2.BytesTx, s1.BytesTx);
  // The policy routing recipe with its explicit priorities, in both families.
  const std::string rules = world_->ClientRules();
  EXPECT_NE(rules.find("31870:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos)
      << rules;
  EXPECT_NE(rules.find("31871:\tnot from all fwmark 0xca9e lookup 51870"), std::string::npos)
      << rules;
  // No IPv6 address in the configuration: IPv6 meets an unreachable default instead.
  EXPECT_NE(world_->ClientTable(kTable, 6).find("unreachable default"), std::string::npos)
      << world_->ClientTable(kTable, 6);

  auto d = Disconnect(socket_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Error, "");
  EXPECT_FALSE(Status(socket_).Connected);
  ExpectNothingLeft();
  EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  // Again: harmless. Anything but an empty after_disconnect is refused.
  EXPECT_EQ(Disconnect(socket_)->Error, "");
  auto bad = Disconnect(socket_, "block");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->ErrorCode, "after_disconnect_unsupported");
}

TEST_F(TunneldNetns, PresharedKeyIsProvenByWireGuard) {
  StartService();
  const std::string psk = netns::Hex(netns::RandomKey());
  struct Case {
    const char* name;
    std::string client_psk;
    std::string exit_psk;
    bool handshake;
  } cases[] = {
      {"the derived key on both sides", psk, psk, true},
      {"the exit holds another key", psk, netns::Hex(netns::RandomKey()), false},
      {"classic connect, no key", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32",
                                    c.exit_psk));
    auto r = Connect(socket_, Request(c.client_psk));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Error, "");
    if (c.handshake) {
      EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
      EXPECT_GT(Status(socket_).LastHandshake, 0);
    } else {
      // The responder answers the initiation, but the initiator cannot complete it.
      EXPECT_EQ(world_->EchoRetry(1500ms), "");
      auto st = Status(socket_);
      EXPECT_TRUE(st.Connected);
      EXPECT_EQ(st.LastHandshake, 0);
    }
    ASSERT_EQ(Disconnect(socket_)->Error, "");
  }
}

TEST_F(TunneldNetns, ConnectWhileConnectedReplacesTheTunnel) {
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  ASSERT_EQ(Connect(socket_, Request())->Error, "");
  pid_t first = ChildWireguardGo(service_.pid());
  ASSERT_NE(first, 0);
  client_ = netns::NewKeyPair();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  ASSERT_EQ(Connect(socket_, Request())->Error, "");
  pid_t second = ChildWireguardGo(service_.pid());
  EXPECT_NE(second, first);
  EXPECT_NE(::kill(first, 0), 0);  // the old device is gone
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
  // One set of rules, not two.
  EXPECT_EQ(Count(world_->ClientRules(), "31871:"), 2u) << world_->ClientRules();
}

TEST_F(TunneldNetns, RefusedConfigurationsChangeNothing) {
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  ASSERT_EQ(Connect(socket_, Request())->Error, "");
  ASSERT_EQ(world_->EchoRetry(), World::kClientTunnel);
  const pid_t device = ChildWireguardGo(service_.pid());
  const std::string rules = world_->ClientRules();
  const std::string resolv = ReadText(world_->client_resolv_conf());

  auto with_conf = [&](std::string conf) {
    auto r = Request();
    r.WGConf = std::move(conf);
    return r;
  };
  auto other = netns::NewKeyPair();
  struct Case {
    const char* name;
    S::ConnectRequest req;
    std::string code;
  } cases[] = {
      {"hook",
       with_conf("[Interface]\nPostUp = touch " + world_->dir() + "/pwned\n" +
                 world_->ClientConf(client_).substr(12)),
       "config_forbidden_key"},
      {"unknown key", with_conf(world_->ClientConf(client_, "0.0.0.0/0", "Foo = 1\n")),
       "config_unknown_key"},
      {"second interface", with_conf(world_->ClientConf(client_) + "[Interface]\n"),
       "config_duplicate"},
      {"no peer", with_conf([&] {
         std::string t = world_->ClientConf(client_);
         return t.substr(0, t.find("[Peer]"));
       }()),
       "config_missing"},
      {"bad range", with_conf(world_->ClientConf(client_, "10.0.0.0/40")), "config_bad_address"},
      // inet_pton stops at a NUL; what follows it must not reach the resolver file.
      {"NUL in a DNS address", with_conf([&] {
         std::string t = world_->ClientConf(client_);
         const std::string line = std::string("DNS = ") + World::kExitTunnel + "\n";
         return t.replace(t.find(line), line.size(),
                          std::string("DNS = 10.64.0.1") + '\0' + "nameserver 198.51.100.7\n");
       }()),
       "config_bad_value"},
      {"private key differs",
       [&] {
         auto r = Request();
         r.PrivateKey = other.PrivB64();
         return r;
       }(),
       "private_key_mismatch"},
      {"psk not lower-case hex", Request(std::string(64, 'F')), "preshared_key_invalid"},
      {"psk contradicts the line",
       [&] {
         auto r = Request(netns::Hex(netns::RandomKey()));
         r.WGConf = world_->ClientConf(client_, "0.0.0.0/0, ::/0",
                                       "PresharedKey = " + other.PubB64() + "\n");
         return r;
       }(),
       "preshared_key_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Connect(socket_, c.req);
    ASSERT_TRUE(r);
    EXPECT_NE(r->Error, "");
    EXPECT_EQ(r->ErrorCode, c.code) << r->Error;
    EXPECT_EQ(ChildWireguardGo(service_.pid()), device);
    EXPECT_EQ(world_->ClientRules(), rules);
    EXPECT_EQ(ReadText(world_->client_resolv_conf()), resolv);
    EXPECT_TRUE(Status(socket_).Connected);
  }
  EXPECT_EQ(world_->Echo(), World::kClientTunnel);
  EXPECT_NE(::access((world_->dir() + "/pwned").c_str(), F_OK), 0);
  const std::string log = Log();
  EXPECT_EQ(log.find(client_.PrivB64()), std::string::npos);
  EXPECT_EQ(log.find(client_.PrivHex()), std::string::npos);

  // Not connected: a refusal leaves no link behind either.
  ASSERT_EQ(Disconnect(socket_)->Error, "");
  EXPECT_EQ(Connect(socket_, cases[0].req)->ErrorCode, "config_forbidden_key");
  ExpectNothingLeft();
}

TEST_F(TunneldNetns, AConnectThatFailsHalfWayUndoesWhatItMade) {
  // An nft that lists as nft does but refuses every ruleset: the kill switch cannot go on,
  // while wireguard-go is already starting beside it.
  const std::string refusing = world_->dir() + "/refusing-nft";
  {
    std::ofstream f(refusing);
    f << "#!/bin/sh\nif [ \"$1\" = -f ]; then cat >/dev/null; echo refused >&2; exit 1; fi\n"
         "exec nft \"$@\"\n";
  }
  ::chmod(refusing.c_str(), 0755);
  const std::string v6_on_small_link = "Address = fd00::2/128\nMTU = 1200\n";
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string extra_iface;
    bool kill_switch;
    std::string code;
  } cases[] = {
      {"no wireguard-go",
       {"--wireguard-go", "/nonexistent/wireguard-go"},
       "",
       false,
       "device_failed"},
      {"no wireguard-go, kill switch on",
       {"--wireguard-go", "/nonexistent/wireguard-go"},
       "",
       true,
       "device_failed"},
      {"kill switch refused", {"--nft", refusing}, "", true, "firewall_failed"},
      // The kernel refuses an IPv6 address on a link below IPv6's minimum MTU, after the device
      // is up and configured.
      {"IPv6 address on a 1200-byte link", {}, v6_on_small_link, false, "routing_failed"},
      {"IPv6 address on a 1200-byte link, kill switch on",
       {},
       v6_on_small_link,
       true,
       "routing_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Kill(SIGKILL);
    StartService(c.args);
    auto req = Request();
    std::string conf = req.WGConf;
    conf.insert(conf.find("\n\n[Peer]") + 1, c.extra_iface);
    req.WGConf = conf;
    req.KillSwitch = c.kill_switch;
    auto r = Connect(socket_, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ErrorCode, c.code) << r->Error;
    EXPECT_FALSE(Status(socket_).Connected);
    EXPECT_EQ(ChildWireguardGo(service_.pid()), 0);
    ExpectNothingLeft();
    // The kill switch this connect turned on is gone again, and so is the resolver file's
    // backup; the file is the original.
    EXPECT_NE(netns::Run({"ip", "netns", "exec", world_->client_ns(), "nft", "list", "table",
                          "inet", "norvessa"}),
              0);
    EXPECT_TRUE(NoBackups());
    EXPECT_EQ(ReadText(world_->client_resolv_conf()).find("norvessa"), std::string::npos);
    EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay) << Log();
  }
}

TEST_F(TunneldNetns, MalformedFramesGetAnErrorAnswer) {
  StartService();
  auto raw = [&](std::string bytes) -> std::optional<S::Response> {
    Sock s(socket_);
    EXPECT_TRUE(s.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    S::Response r;
    if (!S::ReadFrame(s, r)) return std::nullopt;
    return r;
  };
  auto frame = [](std::string body) {
    uint32_t n = uint32_t(body.size());
    std::string h{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return h + body;
  };
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", frame("{nope")},
      {"payload an object", frame(R"({"v":1,"kind":"connect","payload":{"wg_conf":"x"}})")},
      {"payload not base64", frame(R"({"v":1,"kind":"connect","payload":"***"})")},
      {"payload not a record", frame(R"({"v":1,"kind":"connect","payload":"W10="})")},
      {"wrong version", frame(R"({"v":9,"kind":"ping"})")},
      {"unknown kind", frame(R"({"v":1,"kind":"reboot"})")},
      {"header of 0", std::string(4, '\0')},
      {"header over 64 KiB", std::string("\x00\x01\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw(c.bytes);
    ASSERT_TRUE(r);
    EXPECT_NE(r->Error, "");
    EXPECT_FALSE(r->ErrorCode.empty());
  }
  EXPECT_TRUE(Exchange(socket_, S::kKindPing));
}

TEST_F(TunneldNetns, SilentClientsDoNotDelayAnotherClientsStatus) {
  StartService();
  std::vector<std::unique_ptr<Sock>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<Sock>(socket_));
  // Each silent connection holds its thread until the 5 s read deadline; status does not wait.
  auto t0 = Clock::now();
  auto r = Exchange(socket_, S::kKindStatus);
  ASSERT_TRUE(r);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(Payload<S::StatusResponse>(*r).Connected);
  auto ping = Exchange(socket_, S::kKindPing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(Payload<S::PingResponse>(*ping).ServiceVersion, "dev");
}

TEST_F(TunneldNetns, StatusAndPingAnswerWhileConnectsRunOneAtATime) {
  // A wireguard-go that takes a second to start stretches every connect.
  const std::string slow = world_->dir() + "/slow-wireguard-go";
  {
    std::ofstream f(slow);
    f << "#!/bin/sh\nsleep 1\nexec /usr/bin/wireguard-go \"$@\"\n";
  }
  ::chmod(slow.c_str(), 0755);
  StartService({"--wireguard-go", slow});
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));

  std::optional<S::Response> first, second;
  std::thread a([&] { first = Connect(socket_, Request()); });
  std::this_thread::sleep_for(200ms);
  std::thread b([&] { second = Connect(socket_, Request()); });
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  EXPECT_TRUE(Exchange(socket_, S::kKindPing));
  EXPECT_FALSE(Status(socket_).Connected);
  EXPECT_LT(Clock::now() - t0, 500ms);  // far below the connect still running
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Error, "");
  EXPECT_EQ(second->Error, "");
  // The second replaced the first: one device, one set of rules, traffic through it.
  EXPECT_NE(ChildWireguardGo(service_.pid()), 0);
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
  EXPECT_EQ(Count(world_->ClientRules(), "31871:"), 2u);  // one per family
}

TEST_F(TunneldNetns, CallersOutsideTheGroupAreClosedUnanswered) {
  // "users" (gid 100) stands in for the service's group; the socket is opened to everyone so
  // that only the service's own check decides.
  StartService({"--group", "users", "--socket-mode", "0666"});
  std::string exe(4096, '\0');
  exe.resize(size_t(::readlink("/proc/self/exe", exe.data(), exe.size())));
  struct {
    const char* name;
    std::vector<std::string> args;
    int want;  // 0 answered, 3 closed unanswered
  } cases[] = {
      {"neither root nor in the group", {"--clear-groups"}, 3},
      {"in the group through a supplementary group", {"--groups=100"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {exe, "--ping", socket_});
    EXPECT_EQ(netns::Run(argv), c.want);
  }
  EXPECT_NE(Log().find("caller refused"), std::string::npos);
}

TEST_F(TunneldNetns, DeadWireguardGoReadsNotConnectedAndIsCleanedUp) {
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  ASSERT_EQ(Connect(socket_, Request())->Error, "");
  pid_t device = ChildWireguardGo(service_.pid());
  ASSERT_NE(device, 0);
  ::kill(device, SIGKILL);
  auto t0 = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return !Status(socket_).Connected; }, 2s));
  EXPECT_TRUE(WaitFor([&] { return !world_->ClientLinkExists(world_->client_link()); }, 2s));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(
      WaitFor([&] { return world_->ClientRules().find("31871") == std::string::npos; }, 2s));
  ExpectNothingLeft();
  EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
}

// The kill switch through every way a tunnel can end: only a clean disconnect or a connect
// without it lets traffic out beside the tunnel again.
TEST_F(TunneldNetns, KillSwitchFailsClosed) {
  auto table = [&] {
    return netns::Run({"ip", "netns", "exec", world_->client_ns(), "nft", "list", "table", "inet",
                       "norvessa"}) == 0;
  };
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  auto guarded = Request();
  guarded.KillSwitch = true;
  auto connect = [&](const S::ConnectRequest& req) {
    auto r = Connect(socket_, req);
    EXPECT_TRUE(r);
    EXPECT_EQ(r ? r->Error : "no answer", "") << Log();
    return r ? Payload<S::ConnectResponse>(*r) : S::ConnectResponse{};
  };

  EXPECT_TRUE(connect(guarded).KillSwitchOn);
  EXPECT_TRUE(table());
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
  EXPECT_TRUE(Status(socket_).KillSwitchOn);

  {
    SCOPED_TRACE("wireguard-go killed");
    ::kill(ChildWireguardGo(service_.pid()), SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return !Status(socket_).Connected; }, 2s));
    EXPECT_TRUE(WaitFor([&] { return !world_->ClientLinkExists(world_->client_link()); }, 2s));
    EXPECT_TRUE(table());
    EXPECT_TRUE(Status(socket_).KillSwitchOn);
    EXPECT_EQ(world_->EchoRetry(1500ms), "");
  }
  {
    SCOPED_TRACE("service SIGKILLed, then started again");
    EXPECT_TRUE(connect(guarded).KillSwitchOn);
    EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
    ::kill(service_.pid(), SIGKILL);
    service_.Wait(5s);
    EXPECT_TRUE(table());
    EXPECT_EQ(world_->EchoRetry(1500ms), "");
    StartService();
    EXPECT_TRUE(table());
    auto st = Status(socket_);
    EXPECT_FALSE(st.Connected);
    EXPECT_TRUE(st.KillSwitchOn);
    EXPECT_EQ(world_->EchoRetry(1000ms), "");
    EXPECT_NE(Log().find("kept the kill switch"), std::string::npos);
  }
  {
    SCOPED_TRACE("SIGTERM keeps it too");
    EXPECT_TRUE(connect(guarded).KillSwitchOn);
    ::kill(service_.pid(), SIGTERM);
    service_.Wait(5s);
    EXPECT_TRUE(table());
    EXPECT_EQ(world_->EchoRetry(1000ms), "");
    StartService();
  }
  {
    SCOPED_TRACE("a connect without the kill switch removes it");
    EXPECT_FALSE(connect(Request()).KillSwitchOn);
    EXPECT_FALSE(table());
    EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
    EXPECT_FALSE(Status(socket_).KillSwitchOn);
  }
  {
    SCOPED_TRACE("clean disconnect");
    EXPECT_TRUE(connect(guarded).KillSwitchOn);
    ASSERT_EQ(Disconnect(socket_)->Error, "");
    EXPECT_FALSE(table());
    ExpectNothingLeft();
    EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  }
  {
    SCOPED_TRACE("bad LAN range refused before anything changes");
    auto bad = guarded;
    bad.LANSubnets = {"192.168.1.0/33"};
    auto r = Connect(socket_, bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ErrorCode, "bad_request");
    EXPECT_FALSE(table());
  }
}

// The configuration's DNS server while the tunnel is up, the namespace's own after every way
// the tunnel ends; a crash leaves a backup that the next start restores.
TEST_F(TunneldNetns, TunnelDnsHeldForItsLifeAndRestored) {
  auto resolv = [&] {
    std::ifstream f(world_->client_resolv_conf());
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string tunnel_dns = std::string("nameserver ") + World::kExitTunnel + "\n";
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  ASSERT_EQ(Connect(socket_, Request())->Error, "");
  EXPECT_NE(resolv().find(tunnel_dns), std::string::npos) << resolv();
  ASSERT_EQ(Disconnect(socket_)->Error, "");
  EXPECT_EQ(resolv(), World::kIspResolvConf);

  ASSERT_EQ(Connect(socket_, Request())->Error, "");
  ::kill(ChildWireguardGo(service_.pid()), SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return resolv() == World::kIspResolvConf; }, 2s)) << resolv();

  ASSERT_EQ(Connect(socket_, Request())->Error, "");
  ::kill(service_.pid(), SIGKILL);
  service_.Wait(5s);
  EXPECT_NE(resolv().find(tunnel_dns), std::string::npos);
  StartService();
  EXPECT_EQ(resolv(), World::kIspResolvConf);
  // The backup is gone, and it never sat beside the file.
  EXPECT_TRUE(NoBackups());
  EXPECT_NE(::access((world_->client_resolv_conf() + ".norvessa-saved").c_str(), F_OK), 0);
}

// Another program made the resolver file a symlink while the tunnel was up (as systemd-resolved
// or NetworkManager do when they take it over): the service puts its own file back meanwhile
// and keeps theirs as the system's own, which the disconnect puts in place as it removes the
// kill switch. (A file the service gave up on is left as it is: events_netns_test.)
TEST_F(TunneldNetns, DisconnectRemovesTheKillSwitchWhateverBecameOfTheResolverFile) {
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  auto guarded = Request();
  guarded.KillSwitch = true;
  ASSERT_EQ(Connect(socket_, guarded)->Error, "") << Log();
  ASSERT_TRUE(Status(socket_).KillSwitchOn);
  const std::string stub = world_->dir() + "/stub-resolv.conf";
  std::ofstream(stub) << "nameserver 127.0.0.53\n";
  const std::string conf = world_->client_resolv_conf();
  ASSERT_EQ(::unlink(conf.c_str()), 0);
  ASSERT_EQ(::symlink(stub.c_str(), conf.c_str()), 0);
  ASSERT_TRUE(
      WaitFor([&] { return ReadText(conf).starts_with("# Written by norvessa-tunneld"); }, 1s))
      << Log();

  auto d = Disconnect(socket_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Error, "");
  EXPECT_FALSE(Status(socket_).KillSwitchOn);
  EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  char target[4096] = {};
  ASSERT_GT(::readlink(conf.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), stub);
  EXPECT_EQ(ReadText(stub), "nameserver 127.0.0.53\n");
  EXPECT_TRUE(NoBackups());
  EXPECT_NE(Log().find("put the tunnel's resolver file back"), std::string::npos) << Log();
  ExpectNothingLeft();
}

// AllowedIPs equal to routes of the machine's own (a bridge's kernel prefix route, another
// program's static route, the underlay's IPv6 prefix) take none of them over: main keeps them
// while the tunnel is up, the tunnel carries what main has no route for, and afterwards every
// route and rule is exactly as before, however the tunnel ended.
TEST_F(TunneldNetns, TheMachinesRoutesAreNeverReplaced) {
  // The bridge: a veth pair with both ends in the client namespace (no dummy links here).
  const std::string C = world_->client_ns(), bridge = world_->id() + "d", port = world_->id() + "f";
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "-n", C, "link", "add", bridge, "type", "veth", "peer", "name", port},
           {"ip", "-n", C, "addr", "add", "198.18.7.1/24", "dev", bridge},
           {"ip", "-n", C, "link", "set", bridge, "up"},
           {"ip", "-n", C, "link", "set", port, "up"},
           {"ip", "-n", C, "route", "add", "198.18.8.0/24", "via", World::kExitUnderlay}})
    ASSERT_EQ(netns::Run(step), 0);
  auto main_table = [&] {
    std::string out;
    netns::Run({"ip", "-n", C, "-4", "route", "show", "table", "main"}, &out);
    return out;
  };
  // Link-local addresses add their routes once duplicate detection ends: wait for that.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string out;
        netns::Run({"ip", "-n", C, "-6", "addr", "show", "tentative"}, &out);
        return out.empty();
      },
      5s));
  const std::string before = RoutingOf(C), main_before = main_table();
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  // The exit's side of the tunnel (the echo answers from 10.64.0.1), the echo's range, and
  // three of the machine's own.
  const auto req =
      Request("", "10.64.0.0/16, 198.19.0.0/24, 198.18.7.0/24, 198.18.8.0/24, 2001:2::/64");
  for (const char* ending : {"disconnect", "wireguard-go killed"}) {
    SCOPED_TRACE(ending);
    auto r = Connect(socket_, req);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Error, "") << Log();
    EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
    EXPECT_EQ(main_table(), main_before);
    const std::string table = world_->ClientTable(kTable, 4);
    for (const char* route : {"198.19.0.0/24 dev", "198.18.7.0/24 dev", "198.18.8.0/24 dev"})
      EXPECT_NE(table.find(route), std::string::npos) << route << "\n" << table;
    if (std::string_view(ending) == "disconnect") {
      ASSERT_EQ(Disconnect(socket_)->Error, "");
    } else {
      ::kill(ChildWireguardGo(service_.pid()), SIGKILL);
      ASSERT_TRUE(WaitFor([&] { return !Status(socket_).Connected; }, 2s));
      ASSERT_TRUE(WaitFor([&] { return world_->ClientTable(kTable, 6).empty(); }, 2s));
    }
    EXPECT_EQ(RoutingOf(C), before);
  }
}

// What the client namespace routes for a third one (a container, a VM) goes only through the
// tunnel while the kill switch is on: once wireguard-go dies, none of it reaches the echo.
TEST_F(TunneldNetns, KillSwitchHoldsForTrafficTheMachineRoutes) {
  ASSERT_TRUE(world_->AddRoutedNamespace());
  const std::string routed = world_->routed_ns();
  auto arrived = [&] {
    size_t n = 0;
    for (const auto& seen : world_->Log(World::Listener::kEcho)) n += seen.from == World::kRouted;
    return n;
  };
  // Without a tunnel it leaves through the underlay (the exit answers into its tunnel, so only
  // the echo's log tells).
  world_->EchoFrom(routed, 300ms);
  ASSERT_TRUE(WaitFor([&] { return arrived() > 0; }, 2s));

  StartService();
  ASSERT_NE(world_
                ->ExitUapi("set=1\nreplace_peers=true\npublic_key=" + client_.PubHex() +
                           "\nreplace_allowed_ips=true\nallowed_ip=" + World::kClientTunnel +
                           "/32\nallowed_ip=198.18.3.0/24\n\n")
                .find("errno=0"),
            std::string::npos);
  auto guarded = Request();
  guarded.KillSwitch = true;
  ASSERT_EQ(Connect(socket_, guarded)->Error, "") << Log();
  // Through the tunnel, there and back.
  auto through = [&] {
    for (int i = 0; i < 10; ++i)
      if (world_->EchoFrom(routed, 300ms) == World::kRouted) return true;
    return false;
  };
  EXPECT_TRUE(through());

  ::kill(ChildWireguardGo(service_.pid()), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !world_->ClientLinkExists(world_->client_link()); }, 2s));
  ASSERT_TRUE(
      WaitFor([&] { return world_->ClientRules().find("31871") == std::string::npos; }, 2s));
  ASSERT_TRUE(Status(socket_).KillSwitchOn);
  world_->ClearLogs();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(world_->EchoFrom(routed, 200ms), "");
  // The client namespace's own traffic is held the same way, and ends up in the same log.
  EXPECT_EQ(world_->Echo(200ms), "");
  EXPECT_EQ(arrived(), 0u);
  EXPECT_TRUE(world_->Log(World::Listener::kEcho).empty());

  // A clean disconnect opens the way again.
  ASSERT_EQ(Disconnect(socket_)->Error, "");
  world_->EchoFrom(routed, 300ms);
  EXPECT_TRUE(WaitFor([&] { return arrived() > 0; }, 2s));
}

// SIGKILL the service (and now and then its wireguard-go) at random moments of many connects
// and disconnects while a sender numbers UDP packets to the echo. From the moment a connect
// with the kill switch has been answered until a disconnect is next asked for, no packet may
// reach the echo from the underlay address.
TEST_F(TunneldNetns, CrashLoopNeverLetsAPacketOutBesideTheTunnel) {
  constexpr auto kBudget = 20s;
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    world_->In(world_->client_ns(), [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(World::kEchoPort);
      ::inet_pton(AF_INET, World::kInternet, &to.sin_addr);
      while (!stop) {
        const std::string n = std::to_string(++sent);
        ::sendto(fd, n.data(), n.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char drain[64];
        while (::recv(fd, drain, sizeof drain, 0) > 0) {
        }
        std::this_thread::sleep_for(2ms);
      }
      ::close(fd);
    });
  });
  auto guarded = Request();
  guarded.KillSwitch = true;
  std::mt19937 rng(std::random_device{}());
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Ranges of packet numbers sent while the guard had to hold; the last may still be open.
  std::vector<std::pair<uint64_t, uint64_t>> guard;
  bool open = false;
  int trials = 0, kills = 0, device_kills = 0;
  std::mutex ev_mu;
  std::vector<std::pair<uint64_t, std::string>> events;  // what happened after which packet
  auto note = [&](std::string what) {
    std::lock_guard lock(ev_mu);
    events.push_back({sent.load(), std::move(what)});
  };
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kBudget) {
    ++trials;
    std::thread connect([&] {
      note("connect asked");
      auto r = Connect(socket_, guarded);
      note(!r ? "connect unanswered" : r->Error.empty() ? "connect answered" : r->Error);
      if (r && r->Error.empty() && Payload<S::ConnectResponse>(*r).KillSwitchOn && !open) {
        guard.push_back({sent.load() + 1, UINT64_MAX});
        open = true;
      }
    });
    const int action = pick(0, 9);
    if (action < 4) {
      // The service dies somewhere inside or just after the connect.
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 150)));
      ::kill(service_.pid(), SIGKILL);
      service_.Wait(5s);
      note("service killed");
      ++kills;
      connect.join();
      StartService();
    } else {
      connect.join();
      if (action < 6 && ChildWireguardGo(service_.pid()) != 0) {
        ::kill(ChildWireguardGo(service_.pid()), SIGKILL);
        note("device killed");
        ++device_kills;
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 100)));
      } else if (action < 8) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 100)));
        // The number read may not have been sent yet: it may go out after the disconnect.
        if (open) guard.back().second = sent.load() - 1;
        open = false;
        note("disconnect asked");
        (void)Disconnect(socket_);
        note("disconnect answered");
      }
    }
  }
  if (open) guard.back().second = sent.load();
  open = false;
  ASSERT_EQ(Disconnect(socket_)->Error, "");
  EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  stop = true;
  sender.join();

  size_t direct = 0, leaked = 0;
  for (const auto& seen : world_->Log(World::Listener::kEcho)) {
    if (seen.from != World::kClientUnderlay) continue;
    ++direct;
    uint64_t n = std::strtoull(seen.what.c_str(), nullptr, 10);
    for (const auto& [from, to] : guard)
      if (n >= from && n <= to) {
        ++leaked;
        std::string around;
        for (const auto& [at, what] : events)
          if (at + 200 > from && at < to + 50) around += std::to_string(at) + " " + what + "\n";
        ADD_FAILURE() << "packet " << n << " reached the echo directly in [" << from << ", " << to
                      << "]\n"
                      << around;
        break;
      }
  }
  EXPECT_EQ(leaked, 0u) << [&] {
    std::string t, log = Log();
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("kill switch") != std::string::npos ||
          line.find("failed") != std::string::npos || line.find("listening") != std::string::npos)
        t += line + "\n";
    return t;
  }();
  EXPECT_GT(guard.size(), 0u);
  std::printf(
      "crash loop: %d trials, %d service kills, %d device kills, %zu guarded spans, "
      "%llu packets sent, %zu reached the echo directly, %zu of them while guarded\n",
      trials, kills, device_kills, guard.size(), (unsigned long long)sent.load(), direct, leaked);
}

TEST_F(TunneldNetns, RestartAfterSigkillRemovesLeftovers) {
  StartService();
  ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  ASSERT_EQ(Connect(socket_, Request())->Error, "");
  ASSERT_NE(world_->ClientRules().find("31871"), std::string::npos);
  // SIGKILL the service alone (not its group): its wireguard-go follows by the death signal.
  ::kill(service_.pid(), SIGKILL);
  service_.Wait(5s);
  EXPECT_NE(world_->ClientRules().find("31871"), std::string::npos);  // left behind
  StartService();
  ExpectNothingLeft();
  EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  EXPECT_NE(Log().find("removed a tunnel left by an earlier run"), std::string::npos) << Log();
}

TEST_F(TunneldNetns, SigtermRemovesEverythingAndTheSocket) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    StartService();
    ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
    ASSERT_EQ(Connect(socket_, Request())->Error, "");
    pid_t device = ChildWireguardGo(service_.pid());
    ::kill(service_.pid(), sig);
    auto status = service_.Wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ExpectNothingLeft();
    EXPECT_NE(::access(socket_.c_str(), F_OK), 0);
    EXPECT_NE(::kill(device, 0), 0);
    EXPECT_NE(::access(wgdevice::SocketPath(world_->client_link()).c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace norvessa::tunneld

// `--ping SOCKET`: the helper run under another uid. Exit 0 when answered, 3 when the service
// closed without answering, 4 when it could not connect.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--ping") {
    norvessa::tunneld::Sock s(argv[2]);
    if (!s.ok()) return 4;
    norvessa::svcapi::Envelope env{1, "ping", {}};
    if (!norvessa::svcapi::WriteFrame(s, env)) return 3;
    norvessa::svcapi::Response r;
    return norvessa::svcapi::ReadFrame(s, r) ? 0 : 3;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
