// The whole connect as a user makes it: the real program (under Xvfb, on a private session bus,
// driven through its dev bridge) in the client namespace, norvessa-tunneld beside it, and the
// account stand-in in real-exit mode in the exit namespace, where the exit is a real
// wireguard-go peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "appstack.h"
#include "core/json.h"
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

}  // namespace
}  // namespace norvessa::tunneld
