// The whole connect as a user makes it: the real program (under Xvfb, on a private session bus,
// driven through its dev bridge) in the client namespace, norvessa-tunneld beside it, and the
// account stand-in in real-exit mode in the exit namespace, where the exit is a real
// wireguard-go peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "appstack.h"
#include "core/context.h"
#include "core/json.h"
#include "svcclient/svcclient.h"
#include "testutil/testutil.h"
#include "world.h"

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netns::World;

constexpr uint32_t kTable = 51870;

class AppNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_NETNS();
    world_ = std::make_unique<World>();
    ASSERT_TRUE(world_->ok()) << world_->error();
    stack_ = std::make_unique<netns::AppStack>(*world_);
    ASSERT_TRUE(stack_->ok()) << stack_->error();
  }
  void TearDown() override {
    stack_.reset();
    if (world_) world_->Cleanup();
  }
  std::optional<json::Value> Call(const std::string& name,
                                  json::Value args = json::Value::array()) {
    return stack_->Call(name, std::move(args));
  }
  std::string Log(const std::string& name) { return stack_->Log(name); }
  // Signs in and connects to the first server, until the echo answers through the tunnel.
  void SignInAndConnect() {
    ASSERT_TRUE(stack_->Login()) << Log("app.log");
    auto servers = Call("ListServers");
    ASSERT_TRUE(servers && (*servers)["ok"] == true);
    auto connected = Call("Connect", json::Value::array({(*servers)["servers"][0]["id"]}));
    ASSERT_TRUE(connected && (*connected)["ok"] == true) << Log("tunneld.log");
    ASSERT_EQ(world_->EchoRetry(), World::kClientTunnel) << Log("tunneld.log");
  }

  std::unique_ptr<World> world_;
  std::unique_ptr<netns::AppStack> stack_;
};

TEST_F(AppNetns, BoundConnectBringsUpARealTunnelAndDisconnectRestoresTheDirectPath) {
  ASSERT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  ASSERT_TRUE(stack_->Login()) << Log("app.log");
  auto servers = Call("ListServers");
  ASSERT_TRUE(servers && (*servers)["ok"] == true) << (servers ? servers->dump() : "no answer");
  const std::string id = (*servers)["servers"][0]["id"];

  auto connected = Call("Connect", json::Value::array({id}));
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->dump().find("error"), std::string::npos)
      << connected->dump() << "\n"
      << Log("tunneld.log") << Log("account.log");

  // The first handshake with the derived pre-shared key, and the path through the exit.
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel) << Log("tunneld.log");
  auto s1 = Call("GetTunnelStatus");
  ASSERT_TRUE(s1);
  EXPECT_EQ((*s1)["connected"], true) << s1->dump();
  EXPECT_EQ((*s1)["assigned_ip"], World::kClientTunnel);
  EXPECT_GT((*s1).value("last_handshake_unix", int64_t(0)), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(world_->Echo(), World::kClientTunnel);
  auto s2 = Call("GetTunnelStatus");
  ASSERT_TRUE(s2);
  EXPECT_GT((*s2).value("bytes_rx", int64_t(0)), (*s1).value("bytes_rx", int64_t(0)));
  EXPECT_GT((*s2).value("bytes_tx", int64_t(0)), (*s1).value("bytes_tx", int64_t(0)));

  // What the exit side saw: the account service's whatismyip, reached through the tunnel.
  auto v = Call("VerifyConnection");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["ok"], true) << v->dump();
  EXPECT_EQ((*v)["exit_ip"], World::kClientTunnel) << v->dump();
  EXPECT_EQ((*v)["connected"], true) << v->dump();

  // The kill switch the program asked for is on, as the service read it back.
  EXPECT_EQ((*s2).value("kill_switch_on", false), true) << s2->dump();

  const auto t0 = Clock::now();
  ASSERT_TRUE(Call("Disconnect"));
  EXPECT_LT(Clock::now() - t0, 5s);
  // The account service released the peer: the exit holds none.
  EXPECT_EQ(world_->ExitUapi("get=1\n\n").find("public_key="), std::string::npos)
      << Log("account.log");
  EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  auto s3 = Call("GetTunnelStatus");
  ASSERT_TRUE(s3);
  EXPECT_EQ((*s3)["connected"], false);
  EXPECT_FALSE(world_->ClientLinkExists(world_->client_link()));
  EXPECT_EQ(world_->ClientRules().find(std::to_string(kTable)), std::string::npos);
  EXPECT_EQ(world_->ClientTable(kTable, 4), "");
  EXPECT_EQ(world_->ClientTable(kTable, 6), "");
}

bool AnyFrom(const std::vector<World::Seen>& log, const std::string& addr) {
  for (const auto& s : log)
    if (s.from == addr) return true;
  return false;
}

// The IPv6 listener logs a connection when it accepts it, which may come a moment after the
// program's connect has succeeded and its leak test has answered.
bool SeenSoon(World& world, World::Listener which, const std::string& addr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!AnyFrom(world.Log(which), addr)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Dump(const std::vector<World::Seen>& log) {
  std::string t;
  for (const auto& s : log) t += s.from + " " + s.what + "\n";
  return t;
}

// The program's own leak tests and verification, against DNS responders and an IPv6 listener
// that log who asked, through every way the kill switch must hold.
TEST_F(AppNetns, LeakTestsAndVerifyReportWhatReallyHappened) {
  using L = World::Listener;
  const std::string canary = netns::AppStack::kCanary;
  ASSERT_TRUE(stack_->Login()) << Log("app.log");
  // What the leak tests see with a dead tunnel, which an automatic reconnect would replace.
  auto off = Call("SetAutoReconnect", json::Value::array({false}));
  ASSERT_TRUE(off && (*off)["ok"] == true) << (off ? off->dump() : stack_->LastCallError());
  auto leaks = [&] {
    world_->ClearLogs();
    // With the tunnel dead and the kill switch on, the account service (for the filter
    // preference) is out of reach too: the call waits out that client's 15 s limit.
    auto r = stack_->Call("RunLeakTests", json::Value::array(), 90);
    EXPECT_TRUE(r) << stack_->LastCallError() << "\n" << Log("app.log");
    (void)world_->Echo(300ms);
    return r ? *r : json::Value();
  };
  auto underlay_silent = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_FALSE(AnyFrom(world_->Log(L::kEcho), World::kClientUnderlay))
        << Dump(world_->Log(L::kEcho));
    EXPECT_EQ(Dump(world_->Log(L::kIspDns)), "");
    EXPECT_EQ(Dump(world_->Log(L::kIPv6)), "");
    EXPECT_FALSE(AnyFrom(world_->Log(L::kTunnelDns), World::kClientUnderlay));
  };

  {
    SCOPED_TRACE("control, no tunnel: the test sees both leaks");
    auto r = leaks();
    EXPECT_TRUE(AnyFrom(world_->Log(L::kIspDns), World::kClientUnderlay));
    EXPECT_EQ(r["ipv6"]["leak"], true) << r.dump();
    EXPECT_TRUE(SeenSoon(*world_, L::kIPv6, World::kClientUnderlay6));
    EXPECT_EQ(r["dns"].value("resolved_ips", json::Value::array()).dump(), "[\"198.19.0.53\"]");
  }
  auto servers = Call("ListServers");
  ASSERT_TRUE(servers && (*servers)["ok"] == true);
  const std::string id = (*servers)["servers"][0]["id"];
  auto connect = [&] {
    auto c = Call("Connect", json::Value::array({id}));
    ASSERT_TRUE(c);
    ASSERT_EQ((*c)["ok"], true) << c->dump() << Log("tunneld.log");
    ASSERT_EQ(world_->EchoRetry(), World::kClientTunnel) << Log("tunneld.log");
  };
  connect();
  {
    SCOPED_TRACE("kill switch on, tunnel up");
    auto r = leaks();
    EXPECT_TRUE(AnyFrom(world_->Log(L::kTunnelDns), World::kClientTunnel))
        << Dump(world_->Log(L::kTunnelDns));
    EXPECT_EQ(r["dns"]["leak"], false) << r.dump();
    EXPECT_EQ(r["dns"]["reason"], "Canary blocked at the resolver — DNS protection is working.");
    EXPECT_EQ(r["ipv6"]["leak"], false) << r.dump();
    underlay_silent("kill switch on, tunnel up");
    auto v = Call("VerifyConnection");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["connected"], true) << v->dump();
    EXPECT_EQ((*v)["kill_switch_active"], true) << v->dump();
    EXPECT_EQ((*v)["dns_inside_tunnel"], true);
    EXPECT_EQ((*v)["ipv6_disabled"], true);
    EXPECT_EQ((*v)["exit_ip"], World::kClientTunnel);
  }
  {
    SCOPED_TRACE("clean disconnect: the direct path and the ISP's DNS are back");
    ASSERT_TRUE(Call("Disconnect"));
    EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
    leaks();
    EXPECT_TRUE(AnyFrom(world_->Log(L::kIspDns), World::kClientUnderlay));
    auto v = Call("VerifyConnection");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["connected"], false);
    EXPECT_EQ((*v)["kill_switch_active"], false);
  }
  connect();
  {
    SCOPED_TRACE("kill switch on, wireguard-go killed");
    const std::string pids = [&] {
      std::string out;
      netns::Run({"pgrep", "-P", std::to_string(stack_->tunneld().pid()), "wireguard-go"}, &out);
      return out;
    }();
    ASSERT_FALSE(pids.empty());
    ::kill(std::stoi(pids), SIGKILL);
    std::this_thread::sleep_for(500ms);
    auto r = leaks();
    EXPECT_EQ(r["ipv6"]["leak"], false) << r.dump();
    EXPECT_EQ(r["dns"]["leak"], false) << r.dump();
    underlay_silent("wireguard-go killed");
    auto v = Call("VerifyConnection");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["connected"], false);
    // Only a clean disconnect lifts the kill switch, and with it the way to the account service
    // that a new connect needs.
    ASSERT_TRUE(Call("Disconnect"));
  }
  connect();
  {
    SCOPED_TRACE("kill switch on, the service SIGKILLed");
    ::kill(stack_->tunneld().pid(), SIGKILL);
    std::this_thread::sleep_for(500ms);
    auto r = leaks();
    EXPECT_EQ(r["ipv6"]["leak"], false) << r.dump();
    EXPECT_EQ(r["dns"]["leak"], false) << r.dump();
    underlay_silent("service SIGKILLed");
  }
}

// Without the kill switch (a connect made straight at the service, as this program never asks
// for that): what the leak tests report is what really happened, and with the tunnel killed
// the test sees the leak.
TEST_F(AppNetns, LeakTestsWithoutTheKillSwitch) {
  using L = World::Listener;
  ASSERT_TRUE(stack_->Login()) << Log("app.log");
  svcclient::Client svc(stack_->socket());
  auto keys = netns::NewKeyPair();
  ASSERT_TRUE(world_->SetExitPeer(keys.PubHex(), std::string(World::kClientTunnel) + "/32"));
  svcapi::ConnectRequest req;
  req.WGConf = world_->ClientConf(keys);
  req.PrivateKey = keys.PrivB64();
  req.EndpointIP = World::kExitUnderlay;
  req.TunnelName = "Norvessa";
  auto up = svc.Connect(Context::Background(), req);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_FALSE(up->KillSwitchOn);
  ASSERT_EQ(world_->EchoRetry(), World::kClientTunnel) << Log("tunneld.log");
  auto leaks = [&] {
    world_->ClearLogs();
    auto r = stack_->Call("RunLeakTests", json::Value::array(), 90);
    EXPECT_TRUE(r) << stack_->LastCallError() << "\n" << Log("app.log");
    return r ? *r : json::Value();
  };
  {
    SCOPED_TRACE("kill switch off, tunnel up");
    auto r = leaks();
    EXPECT_TRUE(AnyFrom(world_->Log(L::kTunnelDns), World::kClientTunnel));
    EXPECT_EQ(Dump(world_->Log(L::kIspDns)), "");
    EXPECT_EQ(r["dns"]["leak"], false) << r.dump();
    // No IPv6 address in the tunnel: the unreachable default holds even without a firewall.
    EXPECT_EQ(r["ipv6"]["leak"], false) << r.dump();
    EXPECT_EQ(Dump(world_->Log(L::kIPv6)), "");
    auto v = Call("VerifyConnection");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["connected"], true);
    EXPECT_EQ((*v)["kill_switch_active"], false) << v->dump();
  }
  {
    SCOPED_TRACE("control: kill switch off, tunnel killed");
    std::string pids;
    netns::Run({"pgrep", "-P", std::to_string(stack_->tunneld().pid()), "wireguard-go"}, &pids);
    ASSERT_FALSE(pids.empty());
    ::kill(std::stoi(pids), SIGKILL);
    EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
    auto r = leaks();
    EXPECT_TRUE(AnyFrom(world_->Log(L::kIspDns), World::kClientUnderlay));
    EXPECT_EQ(r["ipv6"]["leak"], true) << r.dump();
    EXPECT_TRUE(SeenSoon(*world_, L::kIPv6, World::kClientUnderlay6));
  }
}

// Requests the account stand-in has seen with this method and path, asked inside the exit
// namespace (the client's kill switch lets nothing there but through the tunnel); -1 when it
// could not be asked.
int AccountRequests(World& world, const std::string& method, const std::string& path) {
  int n = -1;
  world.In(world.exit_ns(), [&] {
    httplib::Client c(World::kInternet, netns::AppStack::kAccountPort);
    c.set_interface("127.0.0.1");  // the stand-in answers admin requests from loopback only
    auto r = c.Get("/__admin/requests");
    if (!r || r->status != 200) return;
    auto all = json::Parse(r->body);
    if (!all) return;
    const auto& list = all->is_object() && all->contains("requests") ? (*all)["requests"] : *all;
    n = 0;
    for (const auto& e : list)
      if (e.value("method", "") == method && e.value("path", "") == path) ++n;
  });
  return n;
}

// The program reads what the service finds of the tunnel: "offline" while the machine has no
// network, "ok" again once it is back, on the same tunnel and with no new connect.
TEST_F(AppNetns, AnOfflineTunnelComesBackWithoutANewConnect) {
  ASSERT_NO_FATAL_FAILURE(SignInAndConnect());
  const int connects = AccountRequests(*world_, "POST", "/v1/connect");
  ASSERT_EQ(connects, 1);
  auto health = [&] {
    auto s = Call("GetTunnelStatus");
    return s ? s->value("health", std::string()) : std::string();
  };
  EXPECT_EQ(health(), "ok");

  const std::string C = world_->client_ns(), link = world_->id() + "a";
  ASSERT_EQ(netns::Run({"ip", "-n", C, "link", "set", link, "down"}), 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return health() == "offline"; }, 3s)) << Log("tunneld.log");
  auto s = Call("GetTunnelStatus");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["connected"], true) << s->dump();  // the tunnel is kept while offline

  ASSERT_EQ(netns::Run({"ip", "-n", C, "link", "set", link, "up"}), 0);
  ASSERT_EQ(netns::Run({"ip", "-n", C, "route", "add", "default", "via", World::kExitUnderlay}), 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return health() == "ok"; }, 5s)) << Log("tunneld.log");
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel) << Log("tunneld.log");
  EXPECT_EQ(AccountRequests(*world_, "POST", "/v1/connect"), connects);
  ASSERT_TRUE(Call("Disconnect"));
}

// Numbered datagrams to the echo from the client namespace, one every 100 ms for as long as it
// lives, as any machine keeps sending: which of them arrive, and from where, is in the echo's log.
class NumberedPackets {
 public:
  explicit NumberedPackets(World& w) {
    w.In(w.client_ns(), [&] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    thread_ = std::thread([this] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(World::kEchoPort);
      ::inet_pton(AF_INET, World::kInternet, &to.sin_addr);
      for (int n = 1; !stop_; ++n) {
        const std::string text = "seq " + std::to_string(n);
        (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
        sent_ = n;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~NumberedPackets() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int sent() const { return sent_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Once the program says connected again (not reconnecting), whether the echo sees the address the
// status names, within `limit`; every address seen is added to `ips`. Prints the time taken.
bool BackThroughTheTunnel(netns::AppStack& stack, World& world, const std::string& what,
                          std::set<std::string>& ips, Clock::duration limit) {
  const auto t0 = Clock::now();
  auto back = [&] {
    auto s = stack.Call("GetTunnelStatus");
    if (!s || (*s)["connected"] != true || s->value("reconnecting", false)) return false;
    const std::string ip = s->value("assigned_ip", std::string());
    ips.insert(ip);
    return world.Echo(300ms) == ip;
  };
  if (!testutil::WaitFor(back, std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
    return false;
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  std::printf("[reaction] %s -> traffic through the tunnel: %lld ms\n", what.c_str(), ms);
  ::testing::Test::RecordProperty(what, std::to_string(ms));
  return true;
}

// Every numbered datagram that reached the echo came from one of the tunnel's addresses. Called
// once traffic is back: the next one sent (one goes every 100 ms) is waited for first.
void ExpectOnlyThroughTheTunnel(World& world, const std::set<std::string>& ips) {
  auto numbered = [&] {
    std::vector<World::Seen> out;
    for (auto& e : world.Log(World::Listener::kEcho))
      if (e.what.starts_with("seq ")) out.push_back(std::move(e));
    return out;
  };
  testutil::WaitFor([&] { return !numbered().empty(); }, 5s);
  const auto seen = numbered();
  for (const auto& e : seen)
    EXPECT_TRUE(ips.count(e.from)) << e.what << " reached the echo from " << e.from;
  EXPECT_GT(seen.size(), 0u);
}

// The exit's WireGuard silent for 40 s with the kill switch on: the program sees the tunnel
// stale, says "Reconnecting…" while it tries again through the account stand-in (the kill switch
// lets exactly that out), and once the exit answers again a new connect brings traffic back
// through the tunnel; no numbered packet reaches the echo outside it at any time.
TEST_F(AppNetns, ADroppedExitIsBroughtBackByItselfThroughTheKillSwitch) {
  ASSERT_NO_FATAL_FAILURE(SignInAndConnect());
  ASSERT_EQ(AccountRequests(*world_, "POST", "/v1/connect"), 1);
  world_->ClearLogs();
  NumberedPackets packets(*world_);

  const std::string E = world_->exit_ns();
  const std::string drop = world_->dir() + "/drop.nft";
  // Both ways, as a WireGuard that stopped would be.
  std::ofstream(drop) << "table inet nvdrop {\n"
                         "  chain in {\n    type filter hook input priority -10;\n"
                         "    udp dport 51820 drop\n  }\n"
                         "  chain out {\n    type filter hook output priority -10;\n"
                         "    udp sport 51820 drop\n  }\n}\n";
  ASSERT_EQ(netns::Run({"ip", "netns", "exec", E, "nft", "-f", drop}), 0);
  const auto t0 = Clock::now();
  struct Seen {
    bool reconnecting = false, guarded = true;
  } seen;
  std::optional<Clock::duration> reconnecting;
  std::string last;
  while (Clock::now() - t0 < 40s) {
    auto s = Call("GetTunnelStatus");
    ASSERT_TRUE(s);
    last = s->dump();
    if (s->value("reconnecting", false) && !reconnecting) reconnecting = Clock::now() - t0;
    seen.guarded = seen.guarded && s->value("kill_switch_on", false);
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(reconnecting) << last << Log("app.log") << Log("tunneld.log");
  std::printf(
      "[reaction] exit silent -> Reconnecting…: %lld ms\n",
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(*reconnecting).count());
  EXPECT_TRUE(seen.guarded) << "the kill switch was off at some point";
  // Here the account stand-in is on the exit's side, reached through the tunnel: while the
  // exit is silent a try's account call waits in the dead tunnel, so no new peer is made.
  EXPECT_EQ(AccountRequests(*world_, "POST", "/v1/connect"), 1);

  ASSERT_EQ(netns::Run({"ip", "netns", "exec", E, "nft", "delete", "table", "inet", "nvdrop"}), 0);
  std::set<std::string> tunnel_ips = {World::kClientTunnel};
  ASSERT_TRUE(BackThroughTheTunnel(*stack_, *world_, "exit answers again", tunnel_ips, 60s))
      << Log("app.log") << Log("tunneld.log");
  // A new connect through the account stand-in: a new peer, a new address.
  EXPECT_EQ(AccountRequests(*world_, "POST", "/v1/connect"), 2);
  EXPECT_EQ(tunnel_ips.size(), 2u);
  EXPECT_GT(packets.sent(), 400);
  ExpectOnlyThroughTheTunnel(*world_, tunnel_ips);
  ASSERT_TRUE(Call("Disconnect"));
}

// The tunnel service killed (SIGKILL, its wireguard-go with it) while connected: the kill switch
// it leaves holds, the program says "Reconnecting…", and once the service runs again it
// reconnects by itself; nothing reaches the echo outside the tunnel meanwhile.
TEST_F(AppNetns, AKilledServiceStartedAgainIsReconnectedToByItself) {
  ASSERT_NO_FATAL_FAILURE(SignInAndConnect());
  world_->ClearLogs();
  NumberedPackets packets(*world_);

  stack_->tunneld().Kill(SIGKILL);
  std::string last;
  auto reconnecting = [&] {
    auto s = Call("GetTunnelStatus");
    last = s ? s->dump() : stack_->LastCallError();
    return s && s->value("reconnecting", false);
  };
  ASSERT_TRUE(testutil::WaitFor(reconnecting, 10s)) << last << Log("app.log");
  std::string table;
  netns::Run(
      {"ip", "netns", "exec", world_->client_ns(), "nft", "list", "table", "inet", "norvessa"},
      &table);
  EXPECT_NE(table.find("policy drop"), std::string::npos) << "the kill switch did not hold";
  // A few tries meet no service, each with a peer of the account stand-in's first.
  EXPECT_TRUE(
      testutil::WaitFor([&] { return AccountRequests(*world_, "POST", "/v1/connect") >= 3; }, 20s))
      << Log("app.log");
  EXPECT_TRUE(reconnecting());

  ASSERT_TRUE(stack_->StartTunneld()) << Log("tunneld.log");
  std::set<std::string> tunnel_ips = {World::kClientTunnel};
  ASSERT_TRUE(BackThroughTheTunnel(*stack_, *world_, "service started again", tunnel_ips, 40s))
      << Log("app.log") << Log("tunneld.log");
  // Each try while the service was gone got a peer from the account service (through the kill
  // switch, the tunnel being gone); each that reached the service's step (past the finalize)
  // released it, and so was the first once the new one was up. (A try that ends before the
  // service is asked keeps its peer, as a connect's failure before that step does.)
  const int peers = AccountRequests(*world_, "POST", "/v1/connect");
  const int finalized = AccountRequests(*world_, "POST", "/v1/connect/finalize-pqc");
  EXPECT_GE(peers, 3);
  EXPECT_EQ(AccountRequests(*world_, "POST", "/v1/disconnect"), finalized - 1);
  ExpectOnlyThroughTheTunnel(*world_, tunnel_ips);
  ASSERT_TRUE(Call("Disconnect"));
}

}  // namespace
}  // namespace norvessa::tunneld
