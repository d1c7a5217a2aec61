// A short run of the client against the development account service (norvessa-devstack).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "api/api.h"
#include "testutil/testutil.h"

namespace norvessa::api {
namespace {

using namespace std::chrono_literals;

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(Devstack, SignInReadAndChangeSignOut) {
  int port = testutil::FreePort();
  testutil::Process devstack({NORVESSA_BINARY_DIR "/bin/norvessa-devstack", "account", "--listen",
                              "127.0.0.1:" + std::to_string(port), "--seed",
                              NORVESSA_SOURCE_DIR "/tools/devstack/seed.json"});
  ASSERT_TRUE(testutil::WaitFor([&] { return CanConnect(port); }, 10s));
  auto c = Client::New("http://127.0.0.1:" + std::to_string(port) + "/", true, nullptr);
  auto ctx = Context::Background();

  auto bad = c->Login(ctx, "demo@norvessa.test", "wrong");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().as<APIError>(), nullptr);
  EXPECT_EQ(bad.error().as<APIError>()->Status, 401);

  ASSERT_TRUE(c->Login(ctx, "demo@norvessa.test", "norvessa-demo"));
  auto me = c->Me(ctx);
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->Email, "demo@norvessa.test");
  auto servers = c->ListServers(ctx);
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_FALSE(servers->empty());

  auto prefs = c->GetUserPrefs(ctx);
  ASSERT_TRUE(prefs) << prefs.error().message();
  prefs->ExcludedCIDRs.clear();
  prefs->LANAccessEnabled = !prefs->LANAccessEnabled;
  auto stored = c->SetUserPrefs(ctx, *prefs);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->LANAccessEnabled, prefs->LANAccessEnabled);
  EXPECT_TRUE(stored->ExcludedCIDRs.empty());

  auto added = c->AddAllowlistDomain(ctx, "smoke.norvessa.test");
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(added->has_value());
  EXPECT_NE(std::find((*added)->begin(), (*added)->end(), "smoke.norvessa.test"), (*added)->end());
  auto removed = c->RemoveAllowlistDomain(ctx, "smoke.norvessa.test");
  ASSERT_TRUE(removed) << removed.error().message();
  auto list = c->GetAllowlist(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::find(list->begin(), list->end(), "smoke.norvessa.test"), list->end());
  EXPECT_TRUE(c->BandwidthToday(ctx));
  EXPECT_TRUE(c->WhatIsMyIP(ctx));

  ASSERT_TRUE(c->Logout(ctx));
  EXPECT_FALSE(c->IsLoggedIn());
  EXPECT_TRUE(c->Me(ctx).error().is(ErrNotLoggedIn()));
}

}  // namespace
}  // namespace norvessa::api
