// The token store on a machine without a Secret Service: a bus address that leads nowhere,
// and a bus peer that accepts the connection and never answers.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "keychain/keychain.h"
#include "testutil/testutil.h"

namespace norvessa::keychain {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void ExpectNoService(std::chrono::seconds bound) {
  Store store;
  auto start = Clock::now();
  auto saved = store.Save("a", "r");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("keychain: save access: "))
      << saved.error().message();
  ASSERT_NE(saved.error().cause(), nullptr);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Access, "");
  EXPECT_EQ(loaded->Refresh, "");
  EXPECT_TRUE(store.Clear());
  EXPECT_LT(Clock::now() - start, bound);
  auto client = api::Client::New("http://127.0.0.1:1", false, std::make_shared<Store>());
  EXPECT_FALSE(client->RestoreFromStore());
}

// Each case runs in a child process: GLib keeps the first session bus it connects to.
TEST(NoService, BogusBusAddress) {
  testutil::TempDir dir;
  testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
  EXPECT_EXIT(
      {
        ExpectNoService(3s);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NoService, HungPeerIsBounded) {
  testutil::TempDir dir;
  std::string path = dir.file("hung-bus");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);  // connections queue up and are never answered
  testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  EXPECT_EXIT(
      {
        Store store;
        auto start = Clock::now();
        auto saved = store.Save("a", "r");
        bool ok = !saved && Clock::now() - start < kCallTimeout + 3s;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  close(fd);
}

}  // namespace
}  // namespace norvessa::keychain
