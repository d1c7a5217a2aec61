// norvessa-tunneld with systemd-resolved as its DNS backend: the real service in a client
// namespace against a real wireguard-go exit, resolved's calls answered by the stand-in on a
// private bus (reached through its socket file, which namespaces share).
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <fstream>

#include "core/context.h"
#include "fake_resolved.h"
#include "svcclient/svcclient.h"
#include "world.h"

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;
using netns::World;

const std::string kBinary = std::string(NORVESSA_BINARY_DIR) + "/bin/norvessa-tunneld";

class ResolvedNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_NETNS();
    bus_ = std::make_unique<fake::PrivateBus>();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    fake_ = std::make_unique<fake::FakeResolved>(bus_->address(), false);
    ASSERT_EQ(fake_->start_error(), "");
    world_ = std::make_unique<World>();
    ASSERT_TRUE(world_->ok()) << world_->error();
    socket_ = world_->dir() + "/tunnel.sock";
    // The resolver file is named too, so nothing could touch the machine's own.
    service_ =
        world_->Spawn(world_->client_ns(),
                      {kBinary, "--socket", socket_, "--interface", world_->client_link(), "--dns",
                       "resolved", "--resolved-bus", bus_->address(), "--resolv-conf",
                       world_->client_resolv_conf(), "--state-dir", world_->state_dir()},
                      world_->dir() + "/tunneld.log");
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return bool(Service().IsServiceReachable(Context::Background())); }, 5s))
        << Log();
    client_ = netns::NewKeyPair();
    ASSERT_TRUE(world_->SetExitPeer(client_.PubHex(), std::string(World::kClientTunnel) + "/32"));
  }
  void TearDown() override {
    service_.Kill(SIGKILL);
    if (world_) world_->Cleanup();
    fake_.reset();
    bus_.reset();
  }

  svcclient::Client Service() const { return svcclient::Client(socket_, 3s, 20s); }

  Result<svcapi::ConnectResponse> Connect() {
    svcapi::ConnectRequest req;
    req.WGConf = world_->ClientConf(client_);
    req.PrivateKey = client_.PrivB64();
    req.EndpointIP = World::kExitUnderlay;
    req.TunnelName = "Norvessa";
    return Service().Connect(Context::Background(), req);
  }

  // The tunnel link's index inside the client namespace, 0 when it is not there.
  int LinkIndex() {
    int index = 0;
    world_->In(world_->client_ns(),
               [&] { index = int(::if_nametoindex(world_->client_link().c_str())); });
    return index;
  }

  std::string Log() {
    std::ifstream f(world_->dir() + "/tunneld.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::unique_ptr<fake::PrivateBus> bus_;
  std::unique_ptr<fake::FakeResolved> fake_;
  std::unique_ptr<World> world_;
  netns::Child service_;
  std::string socket_;
  netns::KeyPair client_;
};

TEST_F(ResolvedNetns, TheTunnelLinkCarriesAllNamesUntilDisconnect) {
  auto r = Connect();
  ASSERT_TRUE(r) << r.error().message() << Log();
  const int index = LinkIndex();
  ASSERT_NE(index, 0);
  const fake::Link want{{{AF_INET, {10, 64, 0, 1}}}, {{".", true}}, true};
  EXPECT_EQ(fake_->Links(), (std::map<int, fake::Link>{{index, want}}));
  std::ifstream conf(world_->client_resolv_conf());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(conf), {}), World::kIspResolvConf);

  // Reverted by the link's index, so while the link is still there.
  ASSERT_TRUE(Service().Disconnect(Context::Background(), {}));
  EXPECT_EQ(fake_->Calls().back(), (std::pair<std::string, int>{"RevertLink", index}));
  EXPECT_TRUE(fake_->Links().empty());
  EXPECT_FALSE(world_->ClientLinkExists(world_->client_link()));
}

TEST_F(ResolvedNetns, ARefusedCallFailsTheConnectAndLeavesNothing) {
  fake_->FailOn("SetLinkDefaultRoute");
  auto r = Connect();
  ASSERT_FALSE(r);
  const auto* refused = r.error().as<svcclient::ServiceError>();
  ASSERT_NE(refused, nullptr) << r.error().message();
  EXPECT_EQ(refused->Code, "dns_failed");
  EXPECT_NE(refused->Msg.find("systemd-resolved: SetLinkDefaultRoute failed: Access denied"),
            std::string::npos)
      << refused->Msg;
  EXPECT_TRUE(fake_->Links().empty());
  EXPECT_FALSE(world_->ClientLinkExists(world_->client_link()));

  // Nothing half set is in the way of the next connect.
  fake_->FailOn("");
  auto again = Connect();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(fake_->Links().size(), 1u);
  ASSERT_TRUE(Service().Disconnect(Context::Background(), {}));
  EXPECT_TRUE(fake_->Links().empty());
}

// A resolved that starts again has forgotten every link: the service hears its bus name change
// owner and sets the tunnel's link again.
TEST_F(ResolvedNetns, ARestartedResolvedGetsTheLinkAgain) {
  auto r = Connect();
  ASSERT_TRUE(r) << r.error().message() << Log();
  const int index = LinkIndex();
  const fake::Link want{{{AF_INET, {10, 64, 0, 1}}}, {{".", true}}, true};
  ASSERT_EQ(fake_->Links(), (std::map<int, fake::Link>{{index, want}}));

  fake_.reset();
  fake_ = std::make_unique<fake::FakeResolved>(bus_->address(), false);
  ASSERT_EQ(fake_->start_error(), "");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return fake_->Links() == std::map<int, fake::Link>{{index, want}};
      },
      2s))
      << Log();
  std::printf("[reaction] resolved restarted -> the link set again: %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count());
  // Logged once the link is set, so it may follow what the test saw by a moment.
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return Log().find("systemd-resolved started again") != std::string::npos; }, 2s))
      << Log();
  ASSERT_TRUE(Service().Disconnect(Context::Background(), {}));
  EXPECT_TRUE(fake_->Links().empty());
}

}  // namespace
}  // namespace norvessa::tunneld
