// The whole connect as a user makes it: the real program (under Xvfb, on a private session bus,
// driven through its dev bridge) in the client namespace, norvessa-tunneld beside it, and the
// account stand-in in real-exit mode in the exit namespace, where the exit is a real
// wireguard-go peer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/json.h"
#include "world.h"

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netns::World;

const std::string kBin = std::string(NORVESSA_BINARY_DIR) + "/bin/";
constexpr uint32_t kTable = 51870;
constexpr int kAccountPort = 8080;
constexpr int kBridgePort = 47123;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class AppNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_NETNS();
    for (const char* b : {"norvessa", "norvessa-devstack", "norvessa-tunneld"})
      ASSERT_EQ(::access((kBin + b).c_str(), X_OK), 0) << "build " << b << " first";
    world_ = std::make_unique<World>();
    ASSERT_TRUE(world_->ok()) << world_->error();
    const std::string dir = world_->dir();
    const std::string C = world_->client_ns(), E = world_->exit_ns();

    // The account service sits on the exit's "internet" address: the underlay's own subnet
    // stays direct under the tunnel's policy routing, as a LAN does.
    // Xvfb and the session bus run beside the program; the bus listens on a socket file.
    for (display_ = 200 + int(::getpid() % 600);; ++display_) {
      if (::access(("/tmp/.X11-unix/X" + std::to_string(display_)).c_str(), F_OK) != 0 &&
          ::access(("/tmp/.X" + std::to_string(display_) + "-lock").c_str(), F_OK) != 0)
        break;
    }
    xvfb_ = world_->Spawn(
        C,
        {"Xvfb", ":" + std::to_string(display_), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
        dir + "/xvfb.log");
    bus_ = world_->Spawn(C,
                         {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                          "--address=unix:path=" + dir + "/bus"},
                         dir + "/bus.log");
    account_ =
        world_->Spawn(E,
                      {kBin + "norvessa-devstack", "account", "--listen",
                       std::string(World::kInternet) + ":" + std::to_string(kAccountPort), "--seed",
                       std::string(NORVESSA_SOURCE_DIR) + "/tools/devstack/seed.json",
                       "--real-exit", world_->exit_link(), "--real-exit-endpoint",
                       std::string(World::kExitUnderlay) + ":" + std::to_string(World::kExitPort)},
                      dir + "/account.log");
    socket_ = dir + "/tunnel.sock";
    tunneld_ = world_->Spawn(
        C, {kBin + "norvessa-tunneld", "--socket", socket_, "--interface", world_->client_link()},
        dir + "/tunneld.log");
    ASSERT_TRUE(WaitFor([&] { return ::access((dir + "/bus").c_str(), F_OK) == 0; }, 10s));
    ASSERT_TRUE(WaitFor(
        [&] {
          return ::access(("/tmp/.X11-unix/X" + std::to_string(display_)).c_str(), F_OK) == 0;
        },
        10s));
    ASSERT_TRUE(WaitFor([&] { return ::access(socket_.c_str(), F_OK) == 0; }, 10s));

    const std::string home = dir + "/home";
    ::mkdir(home.c_str(), 0700);
    app_ = world_->Spawn(
        C, {kBin + "norvessa", "--dev-bridge=127.0.0.1:" + std::to_string(kBridgePort)},
        dir + "/app.log",
        {{"DISPLAY", ":" + std::to_string(display_)},
         {"WAYLAND_DISPLAY", ""},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/bus"},
         {"NORVESSA_API",
          "http://" + std::string(World::kInternet) + ":" + std::to_string(kAccountPort)},
         {"NORVESSA_DEV_TUNNEL_SOCKET", socket_},
         {"NORVESSA_DEV_LEAK_CANARY", "canary.invalid"},
         {"NORVESSA_DEV_LEAK_IPV6", "::1"},
         {"NORVESSA_BRIDGE_TOKEN", token_},
         {"XDG_CONFIG_HOME", home + "/config"},
         {"XDG_CACHE_HOME", home + "/cache"},
         {"XDG_DATA_HOME", home + "/data"},
         {"XDG_RUNTIME_DIR", home},
         {"HOME", home},
         {"NO_AT_BRIDGE", "1"},
         {"LIBGL_ALWAYS_SOFTWARE", "1"}});
    ASSERT_TRUE(WaitFor([&] { return Call("IsLoggedIn").has_value(); }, 30s))
        << "the dev bridge did not answer\n"
        << Log("app.log");
  }

  void TearDown() override {
    app_.Kill(SIGTERM);
    tunneld_.Kill(SIGTERM);
    account_.Kill(SIGTERM);
    bus_.Kill(SIGTERM);
    xvfb_.Kill(SIGTERM);
    if (world_) world_->Cleanup();
  }

  std::string Log(const std::string& name) {
    std::ifstream f(world_->dir() + "/" + name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // One bound call through the dev bridge, from inside the client namespace.
  std::optional<json::Value> Call(const std::string& name,
                                  json::Value args = json::Value::array()) {
    std::optional<json::Value> out;
    world_->In(world_->client_ns(), [&] {
      httplib::Client cli("127.0.0.1", kBridgePort);
      cli.set_connection_timeout(2, 0);
      cli.set_read_timeout(30, 0);
      json::Value body{{"name", name}, {"args", args}};
      auto res = cli.Post("/__bridge/call", {{"X-Norvessa-Bridge-Token", token_}}, body.dump(),
                          "application/json");
      if (res && res->status == 200) {
        auto v = json::Parse(res->body);
        if (v) out = *v;
      }
    });
    return out;
  }

  std::unique_ptr<World> world_;
  int display_ = 0;
  std::string socket_;
  std::string token_ = "e2e-netns-token-0123456789abcdef";
  netns::Child xvfb_, bus_, account_, tunneld_, app_;
};

TEST_F(AppNetns, BoundConnectBringsUpARealTunnelAndDisconnectRestoresTheDirectPath) {
  ASSERT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  // The bridge answers before the program has finished starting; sign in once it has.
  std::optional<json::Value> login;
  ASSERT_TRUE(WaitFor(
      [&] {
        login = Call("Login", json::Value::array({"demo@norvessa.test", "norvessa-demo"}));
        return login && login->dump().find("not started") == std::string::npos;
      },
      30s))
      << (login ? login->dump() : "no answer") << Log("app.log");
  auto servers = Call("ListServers");
  ASSERT_TRUE(servers && (*servers)["ok"] == true) << (servers ? servers->dump() : "no answer");
  const std::string id = (*servers)["servers"][0]["id"];

  auto connected = Call("Connect", json::Value::array({id}));
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->dump().find("error"), std::string::npos)
      << connected->dump() << "\n"
      << Log("tunneld.log") << Log("account.log");

  // The first handshake with the derived pre-shared key, and the path through the exit.
  EXPECT_EQ(world_->EchoRetry(), World::kClientTunnel);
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

  ASSERT_TRUE(Call("Disconnect"));
  EXPECT_EQ(world_->EchoRetry(), World::kClientUnderlay);
  auto s3 = Call("GetTunnelStatus");
  ASSERT_TRUE(s3);
  EXPECT_EQ((*s3)["connected"], false);
  EXPECT_FALSE(world_->ClientLinkExists(world_->client_link()));
  EXPECT_EQ(world_->ClientRules().find(std::to_string(kTable)), std::string::npos);
  EXPECT_EQ(world_->ClientTable(kTable, 4), "");
  EXPECT_EQ(world_->ClientTable(kTable, 6), "");
}

}  // namespace
}  // namespace norvessa::tunneld
