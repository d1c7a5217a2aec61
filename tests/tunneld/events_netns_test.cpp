// A laptop's day for norvessa-tunneld: the real service and a real wireguard-go in a client
// namespace with two uplinks (two router namespaces that count every packet leaving the client
// outside WireGuard), a real wireguard-go exit behind both, and the events a laptop meets made
// inside these namespaces: the default route lost and back on the other uplink, the service's
// rule and route deleted, the exit gone silent, a suspend, a resolver file rewritten, a smaller
// MTU. Each reaction's time from its event is printed as "[reaction] ...".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/context.h"
#include "svcclient/svcclient.h"
#include "testutil/testutil.h"
#include "wgdevice/wgdevice.h"
#include "world.h"

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netns::World;

const std::string kBinary = std::string(NORVESSA_BINARY_DIR) + "/bin/norvessa-tunneld";

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void Reaction(const std::string& what, Clock::duration d) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::printf("[reaction] %s: %lld ms\n", what.c_str(), ms);
  ::testing::Test::RecordProperty(what, std::to_string(ms));
}

// A TCP listener on addr:port in the current thread's namespace; the kernel completes
// handshakes from its backlog, so a connect to it succeeds without an accept. -1 on failure.
int ListenTcp(const char* addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a TCP connect to addr:port from a socket of `uid` completes within 1 s, tried from a
// child process forked on the calling thread (so in its namespace) that takes that uid alone.
bool ConnectsAs(uid_t uid, const char* addr, uint16_t port) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 && ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::_exit(0);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1) ::_exit(1);
    int err = 1;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    ::_exit(err == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class EventsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_NETNS();
    world_ = std::make_unique<World>(true);
    ASSERT_TRUE(world_->ok()) << world_->error();
    socket_ = world_->dir() + "/tunnel.sock";
    slept_ = world_->dir() + "/slept";
    client_ = netns::NewKeyPair();
    std::vector<std::string> argv = {
        kBinary, "--socket", socket_, "--interface", world_->client_link(), "--dev-clock-file",
        slept_};
    for (const auto& a : world_->ServiceDnsArgs()) argv.push_back(a);
    for (const auto& a : ServiceArgs()) argv.push_back(a);
    service_ = world_->Spawn(world_->client_ns(), argv, world_->dir() + "/tunneld.log");
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return bool(Service().IsServiceReachable(Context::Background())); }, 5s))
        << Log();
    ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
    // The counters see what leaves outside WireGuard: the echo's direct way, before the tunnel.
    ASSERT_TRUE(world_->ResetLeakCounters());
    ASSERT_EQ(world_->EchoRetry(), World::kUplinks[0].client);
    ASSERT_GT(world_->LeakedPackets(0), 0);

    svcapi::ConnectRequest req = Request();
    auto r = Service().Connect(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message() << Log();
    ASSERT_EQ(world_->EchoRetry(), World::kClientTunnel) << Log();
    kill_switch_ = KillSwitch();
    ASSERT_NE(kill_switch_, "");
    wireguard_go_ = netns::ChildNamed(service_.pid(), "wireguard-go");
    ASSERT_NE(wireguard_go_, 0);
    ASSERT_TRUE(world_->ResetLeakCounters());
  }

  void TearDown() override {
    if (!world_) return;
    // Whatever a failed assertion left stopped goes on, so that it can be ended.
    ::kill(service_.pid(), SIGCONT);
    if (wireguard_go_ > 0) ::kill(wireguard_go_, SIGCONT);
    service_.Kill(SIGKILL);
    world_->Cleanup();
  }

  // More of the service's options, for a fixture of its own.
  virtual std::vector<std::string> ServiceArgs() const { return {}; }

  svcclient::Client Service() const { return svcclient::Client(socket_, 3s, 20s); }

  svcapi::StatusResponse Status() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    auto s = Service().Status(ctx);
    cancel();
    return s ? *s : svcapi::StatusResponse{};
  }

  std::string Log() { return ReadText(world_->dir() + "/tunneld.log"); }

  std::string KillSwitch() {
    std::string out;
    netns::Run(
        {"ip", "netns", "exec", world_->client_ns(), "nft", "list", "table", "inet", "norvessa"},
        &out);
    return out;
  }

  // The client device's last handshake in nanoseconds, 0 for none.
  int64_t Handshake() {
    auto answer = wgdevice::Exchange(world_->client_link(), "get=1\n\n", 2000ms);
    if (!answer) return 0;
    auto field = [&](const std::string& key) -> int64_t {
      const size_t at = answer->find("\n" + key + "=");
      return at == std::string::npos ? 0 : std::atoll(answer->c_str() + at + key.size() + 2);
    };
    return field("last_handshake_time_sec") * 1'000'000'000 + field("last_handshake_time_nsec");
  }

  // How long after `since` `cond` came true, polled every `step`; nullopt after `limit`.
  static std::optional<Clock::duration> Within(Clock::duration limit,
                                               const std::function<bool()>& cond,
                                               Clock::time_point since = Clock::now(),
                                               Clock::duration step = 20ms) {
    while (!cond()) {
      if (Clock::now() - since > limit) return std::nullopt;
      std::this_thread::sleep_for(step);
    }
    return Clock::now() - since;
  }

  bool Nft(const std::string& ns, const std::string& script) {
    const std::string path = world_->dir() + "/script.nft";
    std::ofstream(path) << script;
    std::string out;
    const bool ok = netns::Run({"ip", "netns", "exec", ns, "nft", "-f", path}, &out) == 0;
    EXPECT_TRUE(ok) << out;
    return ok;
  }

  // The connect that the client makes, with its kill switch, to the exit's underlay address.
  svcapi::ConnectRequest Request() const {
    svcapi::ConnectRequest req;
    req.WGConf = world_->ClientConf(client_);
    req.PrivateKey = client_.PrivB64();
    req.EndpointIP = World::kExitUnderlay;
    req.TunnelName = "Norvessa";
    req.KillSwitch = true;
    return req;
  }

  // The kill switch exactly as it was, and nothing outside WireGuard on either uplink.
  void ExpectSealed(const std::string& when) {
    EXPECT_EQ(KillSwitch(), kill_switch_) << when;
    EXPECT_EQ(world_->LeakedPackets(0), 0) << when;
    EXPECT_EQ(world_->LeakedPackets(1), 0) << when;
  }

  std::unique_ptr<World> world_;
  netns::Child service_;
  std::string socket_, slept_, kill_switch_;
  netns::KeyPair client_;
  pid_t wireguard_go_ = 0;
};

TEST_F(EventsNetns, UnderlayLostThenBackOnTheOtherUplinkWithAFreshHandshake) {
  const std::string C = world_->client_ns();
  EXPECT_EQ(Status().Health, "ok");
  const int64_t before = Handshake();

  auto t0 = Clock::now();
  ASSERT_TRUE(world_->Ip(C, {"route", "del", "default"}));
  auto offline = Within(
      2s, [&] { return Status().Health == "offline"; }, t0);
  ASSERT_TRUE(offline) << Log();
  Reaction("default route deleted -> offline", *offline);
  // Traffic meanwhile finds no way out, on either uplink.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(world_->Echo(200ms), "");
  EXPECT_EQ(Status().Health, "offline");
  ExpectSealed("offline");

  t0 = Clock::now();
  ASSERT_TRUE(world_->Ip(C, {"route", "add", "default", "via", World::kUplinks[1].router}));
  auto fresh = Within(
      5s, [&] { return Handshake() > before; }, t0);
  ASSERT_TRUE(fresh) << Log();
  Reaction("default route via the second uplink -> new handshake", *fresh);
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel) << Log();
  EXPECT_TRUE(Within(2s, [&] { return Status().Health == "ok"; }));
  // The exit now answers the client's address on the second uplink; the same wireguard-go.
  EXPECT_NE(world_->ExitUapi("get=1\n\n")
                .find(std::string("endpoint=") + World::kUplinks[1].client + ":"),
            std::string::npos);
  EXPECT_EQ(netns::ChildNamed(service_.pid(), "wireguard-go"), wireguard_go_);
  ExpectSealed("on the second uplink");
}

TEST_F(EventsNetns, RuleAndTableRouteDeletedByHandAreBackWithin2s) {
  const std::string C = world_->client_ns();
  const auto t0 = Clock::now();
  ASSERT_TRUE(world_->Ip(C, {"-4", "rule", "del", "priority", "31871"}));
  ASSERT_TRUE(world_->Ip(C, {"-4", "route", "del", "default", "table", "51870"}));
  ASSERT_TRUE(world_->Ip(C, {"-6", "rule", "del", "priority", "31870"}));
  auto back = Within(
      2s,
      [&] {
        const std::string rules = world_->ClientRules();
        return Count(rules, "31871:\tnot from all fwmark 0xca9e lookup 51870") == 2 &&
               Count(rules, "31870:\tfrom all lookup main suppress_prefixlength 0") == 2 &&
               world_->ClientTable(51870, 4).find("default dev " + world_->client_link()) !=
                   std::string::npos;
      },
      t0);
  ASSERT_TRUE(back) << world_->ClientRules() << world_->ClientTable(51870, 4) << Log();
  Reaction("rules and table route deleted -> back", *back);
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
  EXPECT_EQ(Count(Log(), "put back what the tunnel needs"), 3u) << Log();
  ExpectSealed("after the rules came back");
}

TEST_F(EventsNetns, SilentExitIsStaleAndOkOnceItAnswersAgain) {
  const std::string E = world_->exit_ns();
  const auto t0 = Clock::now();
  ASSERT_TRUE(Nft(E,
                  "table inet nvdrop {\n  chain in {\n    type filter hook input priority -10;\n"
                  "    udp dport 51820 drop\n  }\n}\n"));
  // Something to send while the exit is silent, as any machine has.
  auto stale = Within(
      20s,
      [&] {
        world_->Echo(150ms);
        return Status().Health == "stale";
      },
      t0);
  ASSERT_TRUE(stale) << Log();
  Reaction("exit drops WireGuard -> stale", *stale);
  // The rest of the 30 s: WireGuard's handshake retries are no answer, so it stays stale.
  std::vector<std::string> seen;
  Within(
      30s,
      [&] {
        world_->Echo(150ms);
        seen.push_back(Status().Health);
        return false;
      },
      t0);
  for (const auto& h : seen) EXPECT_EQ(h, "stale");
  ExpectSealed("while stale");

  const auto t1 = Clock::now();
  ASSERT_TRUE(Nft(E, "delete table inet nvdrop\n"));
  auto ok = Within(
      10s, [&] { return world_->Echo(150ms) == World::kClientTunnel && Status().Health == "ok"; },
      t1);
  ASSERT_TRUE(ok) << Log();
  Reaction("drop lifted -> ok and the echo answers", *ok);
  EXPECT_EQ(Count(Log(), "the tunnel is stale"), 1u);
  ExpectSealed("after the exit answered again");
}

TEST_F(EventsNetns, ASuspendIsNoDeadTunnelAndBringsAFreshHandshake) {
  EXPECT_EQ(world_->Echo(), World::kClientTunnel);
  const int64_t before = Handshake();
  ASSERT_EQ(::kill(service_.pid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(wireguard_go_, SIGSTOP), 0);
  // Data in flight as the machine goes to sleep.
  world_->Echo(50ms);
  std::this_thread::sleep_for(20s);
  std::ofstream(slept_) << 20;  // what the boot clock shows after 20 s asleep
  ASSERT_EQ(::kill(wireguard_go_, SIGCONT), 0);
  ASSERT_EQ(::kill(service_.pid(), SIGCONT), 0);
  const auto t0 = Clock::now();

  // The handshake is asked for at once and normally done in tens of milliseconds. The window
  // covers one of WireGuard's own retries as well (an initiation that got no answer is sent
  // again after 5 s and up to a third of a second), so one lost datagram does not fail it.
  std::vector<std::string> seen;
  auto fresh = Within(
      7s,
      [&] {
        seen.push_back(Status().Health);
        return Handshake() > before;
      },
      t0);
  ASSERT_TRUE(fresh) << Log();
  Reaction("resume -> fresh handshake", *fresh);
  // Some seconds more: the pause is never taken for a dead tunnel.
  Within(3s, [&] {
    seen.push_back(Status().Health);
    return false;
  });
  for (const auto& h : seen) EXPECT_NE(h, "stale");
  EXPECT_EQ(Count(Log(), "resumed after a suspend"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "the tunnel is stale"), 0u) << Log();
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
  EXPECT_EQ(netns::ChildNamed(service_.pid(), "wireguard-go"), wireguard_go_);
  ExpectSealed("after the resume");
}

TEST_F(EventsNetns, RewrittenResolverFileIsPutBackUntilTheFightIsGivenUp) {
  const std::string file = world_->client_resolv_conf();
  const std::string ours = ReadText(file);
  ASSERT_NE(ours.find("nameserver 10.64.0.1"), std::string::npos) << ours;
  world_->ClearLogs();

  // As a DHCP client does it: its own file beside, renamed over. The first of 11 rewrites.
  const auto t0 = Clock::now();
  std::ofstream(file + ".dhclient-new") << World::kIspResolvConf;
  ASSERT_EQ(::rename((file + ".dhclient-new").c_str(), file.c_str()), 0);
  auto back = Within(
      1s, [&] { return ReadText(file) == ours; }, t0, 1ms);
  ASSERT_TRUE(back) << ReadText(file) << Log();
  Reaction("resolver file renamed over -> put back", *back);
  // A lookup now goes to the tunnel's server, never to the underlay's.
  netns::Child lookup =
      world_->Spawn(world_->client_ns(), {"getent", "hosts", "probe.norvessa.test"},
                    world_->dir() + "/getent.log");
  EXPECT_TRUE(lookup.Wait(5s));
  EXPECT_FALSE(world_->Log(World::Listener::kTunnelDns).empty());
  EXPECT_TRUE(world_->Log(World::Listener::kIspDns).empty());

  // Nine more in place are put back each time; the eleventh within 5 s ends the fight.
  for (int i = 0; i < 9; ++i) {
    std::ofstream(file, std::ios::trunc) << World::kIspResolvConf;
    const auto t = Clock::now();
    auto again = Within(
        1s, [&] { return ReadText(file) == ours; }, t, 1ms);
    ASSERT_TRUE(again) << "rewrite " << i + 2 << "\n" << Log();
    if (i == 0) Reaction("resolver file rewritten in place -> put back", *again);
  }
  std::ofstream(file, std::ios::trunc) << World::kIspResolvConf;
  ASSERT_LT(Clock::now() - t0, 5s);
  ASSERT_TRUE(Within(1s, [&] { return Status().DNSOverridden; })) << Log();
  std::ofstream(file, std::ios::trunc) << World::kIspResolvConf;  // and it stays given up
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadText(file), World::kIspResolvConf);
  EXPECT_TRUE(Status().DNSOverridden);
  EXPECT_EQ(Count(Log(), "the resolver file keeps being rewritten"), 1u) << Log();
  EXPECT_TRUE(world_->Log(World::Listener::kIspDns).empty());
  ExpectSealed("after the fight");
  // The other program's file stays after the tunnel too, and the kill switch goes.
  ASSERT_TRUE(Service().Disconnect(Context::Background(), {}));
  EXPECT_EQ(ReadText(file), World::kIspResolvConf);
  EXPECT_NE(Log().find("the resolver file was replaced while the tunnel was up"),
            std::string::npos);
  EXPECT_EQ(KillSwitch().find("table inet norvessa {"), std::string::npos);
}

TEST_F(EventsNetns, TheMtuFollowsASmallerUplinkAndBigTransfersComplete) {
  const std::string C = world_->client_ns(), B = world_->router_ns(1);
  ASSERT_TRUE(world_->Ip(C, {"link", "set", world_->uplink_link(1), "mtu", "1400"}));
  ASSERT_TRUE(world_->Ip(B, {"link", "set", world_->id() + "2", "mtu", "1400"}));
  // Dropped before the router could say why: a path MTU nobody learns of.
  ASSERT_TRUE(Nft(B,
                  "table inet nvmtu {\n  chain pre {\n"
                  "    type filter hook prerouting priority -300;\n"
                  "    meta length > 1400 drop\n  }\n}\n"));
  EXPECT_EQ(Status().MTU, 1420);

  const auto t0 = Clock::now();
  ASSERT_TRUE(world_->Ip(C, {"route", "replace", "default", "via", World::kUplinks[1].router}));
  auto smaller = Within(
      3s,
      [&] {
        const int mtu = Status().MTU;
        return mtu > 0 && mtu <= 1320;
      },
      t0);
  ASSERT_TRUE(smaller) << Status().MTU << Log();
  Reaction("default route to the 1400-byte uplink -> MTU", *smaller);
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);

  // 1 MiB from the exit's "internet" to the client, through the tunnel.
  constexpr size_t kSize = 1 << 20;
  int listener = -1;
  world_->In(world_->exit_ns(), [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9001);
    ::inet_pton(AF_INET, World::kInternet, &a.sin_addr);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0) {
      ::close(listener);
      listener = -1;
    }
  });
  ASSERT_GE(listener, 0);
  std::thread sender([&] {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::vector<char> data(kSize, 'x');
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(c);
  });
  size_t got = 0;
  const auto t1 = Clock::now();
  world_->In(C, [&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9001);
    ::inet_pton(AF_INET, World::kInternet, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got += size_t(n);
    }
    ::close(s);
  });
  ::shutdown(listener, SHUT_RDWR);
  sender.join();
  ::close(listener);
  EXPECT_EQ(got, kSize) << Log();
  Reaction("1 MiB through the tunnel on the 1400-byte uplink", Clock::now() - t1);
  ExpectSealed("after the transfer");
}

TEST_F(EventsNetns, ThroughAKillSwitchLeftOnOnlyTheCallersWayToTheAccountService) {
  constexpr uint16_t kPort = 8443;
  constexpr const char* kOther = "198.19.0.2";
  ASSERT_TRUE(
      world_->Ip(world_->exit_ns(), {"addr", "add", std::string(kOther) + "/32", "dev", "lo"}));
  int listeners[3] = {-1, -1, -1};
  world_->In(world_->exit_ns(), [&] {
    listeners[0] = ListenTcp(World::kInternet, kPort);
    listeners[1] = ListenTcp(World::kInternet, kPort + 1);
    listeners[2] = ListenTcp(kOther, kPort);
  });
  for (int fd : listeners) ASSERT_GE(fd, 0);
  struct CloseAll {
    int* fds;
    ~CloseAll() {
      for (int i = 0; i < 3; ++i) ::close(fds[i]);
    }
  } close_all{listeners};

  // The connect that a client makes: its account service rides along. The caller is root here
  // (uid 0), so the other user is nobody.
  svcapi::ConnectRequest req = Request();
  req.ControlAccess = svcapi::ControlAccess{{World::kInternet}, kPort};
  ASSERT_TRUE(Service().Connect(Context::Background(), req)) << Log();
  EXPECT_NE(KillSwitch().find("meta skuid 0 ip daddr 198.19.0.1 tcp dport 8443 accept"),
            std::string::npos)
      << KillSwitch();

  // The tunnel dies with the service; the kill switch stays (fail closed).
  service_.Kill(SIGKILL);
  ASSERT_TRUE(Within(5s, [&] { return !world_->ClientLinkExists(world_->client_link()); }));
  ASSERT_NE(KillSwitch(), "");
  ASSERT_TRUE(world_->ResetLeakCounters());

  struct Try {
    const char* what;
    uid_t uid;
    const char* addr;
    uint16_t port;
  } blocked[] = {
      {"another port", 0, World::kInternet, kPort + 1},
      {"another address", 0, kOther, kPort},
      {"another user", 65534, World::kInternet, kPort},
  };
  for (const auto& t : blocked) {
    bool reached = true;
    world_->In(world_->client_ns(), [&] { reached = ConnectsAs(t.uid, t.addr, t.port); });
    EXPECT_FALSE(reached) << t.what;
    EXPECT_EQ(world_->LeakedPackets(0) + world_->LeakedPackets(1), 0) << t.what;
  }
  bool reached = false;
  world_->In(world_->client_ns(), [&] { reached = ConnectsAs(0, World::kInternet, kPort); });
  EXPECT_TRUE(reached) << KillSwitch();
  EXPECT_GT(world_->LeakedPackets(0), 0);  // it went out beside the dead tunnel, as meant
}

// A network that holds everything until its user signs in: the uplink's router swallows
// WireGuard's handshakes and answers every HTTP request itself, with a redirect to its sign-in
// page (or, on an open network, with the 204 that means no portal).
class PortalNetns : public EventsNetns {
 protected:
  static constexpr const char* kCheck = "http://198.18.1.1/generate_204";

  std::vector<std::string> ServiceArgs() const override { return {"--portal-check", kCheck}; }

  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
    EventsNetns::TearDown();
  }

  // Answers every request on the router's port 80 with `answer`.
  void ServeOnTheRouter(std::string answer) {
    world_->In(world_->router_ns(0), [&] { listener_ = ListenTcp(World::kUplinks[0].router, 80); });
    ASSERT_GE(listener_, 0);
    server_ = std::thread([this, answer] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string got;
        char buf[1024];
        pollfd q{c, POLLIN, 0};
        while (got.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 1000) == 1) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, size_t(n));
        }
        if (got.starts_with("GET /generate_204 HTTP/1.1\r\n")) ++requests_;
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }

  // WireGuard's UDP dropped on the uplink, the check's packets counted where they arrive.
  void HoldTheNetwork() {
    ASSERT_TRUE(Nft(world_->router_ns(0),
                    "table inet nvportal {\n  counter check { }\n"
                    "  chain pre {\n    type filter hook prerouting priority -301;\n"
                    "    ip daddr 198.18.1.1 tcp dport 80 counter name \"check\"\n  }\n"
                    "  chain hold {\n    type filter hook forward priority 0;\n"
                    "    udp dport 51820 drop\n  }\n}\n"));
  }

  int64_t CheckPackets() {
    std::string out;
    netns::Run({"ip", "netns", "exec", world_->router_ns(0), "nft", "list", "counter", "inet",
                "nvportal", "check"},
               &out);
    const size_t at = out.find("packets ");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 8);
  }

  // A new connect behind the kill switch that the held network never lets handshake.
  void ConnectAgain() {
    ASSERT_TRUE(world_->ResetLeakCounters());
    svcapi::ConnectRequest req = Request();
    ASSERT_TRUE(Service().Connect(Context::Background(), req)) << Log();
    EXPECT_NE(KillSwitch().find("meta skuid 0 ip daddr 198.18.1.1 tcp dport 80 accept"),
              std::string::npos)
        << KillSwitch();
  }

  int listener_ = -1;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

TEST_F(PortalNetns, ARedirectIsReportedAsAPortalAndOnlyTheCheckLeavesBesideTheTunnel) {
  ServeOnTheRouter(
      "HTTP/1.1 302 Found\r\nLocation: http://portal.test/login\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  HoldTheNetwork();
  const auto t0 = Clock::now();
  ConnectAgain();
  // The machine's own traffic keeps trying meanwhile; none of it may leave beside the tunnel.
  auto portal = Within(
      20s,
      [&] {
        world_->Echo(150ms);
        return Status().CaptivePortal;
      },
      t0);
  ASSERT_TRUE(portal) << Log();
  Reaction("no handshake behind a portal -> status says portal", *portal);
  EXPECT_NE(Status().Health, "offline");
  EXPECT_GE(requests_.load(), 1);
  const int64_t check = CheckPackets();
  EXPECT_GT(check, 0);
  EXPECT_EQ(world_->LeakedPackets(0), check) << "packets beside the tunnel other than the check";
  EXPECT_EQ(world_->LeakedPackets(1), 0);
  // Once the network lets WireGuard through (the user signed in), the portal is no more.
  const auto t1 = Clock::now();
  ASSERT_TRUE(Nft(world_->router_ns(0), "delete chain inet nvportal hold\n"));
  auto gone = Within(
      20s, [&] { return world_->Echo(150ms) == World::kClientTunnel && !Status().CaptivePortal; },
      t1);
  ASSERT_TRUE(gone) << Log();
  Reaction("handshakes let through -> portal cleared, echo through the tunnel", *gone);
  // Checks are bounded: at most one per 30 s of a wait, the first after its 5 s grace.
  EXPECT_LE(requests_.load(), 1 + int((Clock::now() - t0) / 30s));
}

TEST_F(PortalNetns, A204IsNoPortal) {
  ServeOnTheRouter("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  HoldTheNetwork();
  ConnectAgain();
  ASSERT_TRUE(Within(20s, [&] { return requests_.load() >= 1; })) << Log();
  // The answer is in once the check's log line is.
  ASSERT_TRUE(Within(5s, [&] { return Log().find("answer=none") != std::string::npos; })) << Log();
  EXPECT_FALSE(Status().CaptivePortal);
  EXPECT_EQ(world_->LeakedPackets(0), CheckPackets());
  EXPECT_EQ(world_->LeakedPackets(1), 0);
}

}  // namespace
}  // namespace norvessa::tunneld
