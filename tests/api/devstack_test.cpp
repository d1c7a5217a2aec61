// A short run of the client against the development account service (norvessa-devstack).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/api.h"
#include "testutil/testutil.h"

namespace norvessa::api {
namespace {

using namespace std::chrono_literals;

// Readiness probe: a new loopback TCP socket for each call, true only if connect succeeds, and
// closed either way so repeated polling holds no descriptors.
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

// Runs one signed-in session end to end, and the order matters: the reads need the Login before
// them, and the last check needs the Logout.
TEST(Devstack, SignInReadAndChangeSignOut) {
  int port = testutil::FreePort();
  testutil::Process devstack({NORVESSA_BINARY_DIR "/bin/norvessa-devstack", "account", "--listen",
                              "127.0.0.1:" + std::to_string(port), "--seed",
                              NORVESSA_SOURCE_DIR "/tools/devstack/seed.json"});
  // The service is started without reading its output, so readiness is polled by connecting;
  // without this the first Login could reach a port nobody listens on yet.
  ASSERT_TRUE(testutil::WaitFor([&] { return CanConnect(port); }, 10s));
  auto c = Client::New("http://127.0.0.1:" + std::to_string(port) + "/", true, nullptr);
  auto ctx = Context::Background();

  // A wrong password must come back as an APIError with HTTP status 401, not as a transport error;
  // the ASSERT_NE stops the test before a null pointer would be dereferenced.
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
  // Clearing the list and flipping the flag make the sent prefs differ from whatever the seed
  // holds, so the echoed values checked below show that the write took effect.
  prefs->ExcludedCIDRs.clear();
  prefs->LANAccessEnabled = !prefs->LANAccessEnabled;
  auto stored = c->SetUserPrefs(ctx, *prefs);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->LANAccessEnabled, prefs->LANAccessEnabled);
  EXPECT_TRUE(stored->ExcludedCIDRs.empty());

  auto added = c->AddAllowlistDomain(ctx, "smoke.norvessa.test");
  ASSERT_TRUE(added) << added.error().message();
  // The add answer carries an optional list; here it must be present and must contain the new
  // domain.
  ASSERT_TRUE(added->has_value());
  EXPECT_NE(std::find((*added)->begin(), (*added)->end(), "smoke.norvessa.test"), (*added)->end());
  auto removed = c->RemoveAllowlistDomain(ctx, "smoke.norvessa.test");
  ASSERT_TRUE(removed) << removed.error().message();
  // Removal is confirmed with a separate read, not with the remove call's own answer.
  auto list = c->GetAllowlist(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::find(list->begin(), list->end(), "smoke.norvessa.test"), list->end());
  EXPECT_TRUE(c->BandwidthToday(ctx));
  EXPECT_TRUE(c->WhatIsMyIP(ctx));

  ASSERT_TRUE(c->Logout(ctx));
  EXPECT_FALSE(c->IsLoggedIn());
  // Once signed out, Me must fail with ErrNotLoggedIn.
  EXPECT_TRUE(c->Me(ctx).error().is(ErrNotLoggedIn()));
}

// The stand-ins' listeners are theirs alone: a second instance on the same address fails
// with a clear message and a non-zero status, and no other program can bind it beside them.
TEST(Devstack, ListenersBindExclusively) {
  const std::string program = NORVESSA_BINARY_DIR "/bin/norvessa-devstack";
  // Runs `args` with standard error joined to standard output; its exit status and output.
  auto run = [&](const std::string& args) {
    // exec replaces the shell with the program, so the status Wait reports is the program's own;
    // output is read to its end before waiting.
    testutil::Process p({"/bin/sh", "-c", "exec " + program + " " + args + " 2>&1"});
    std::string out;
    while (auto line = p.ReadLine(10s)) out += *line + "\n";
    auto status = p.Wait(10s);
    // A timed-out wait or a death by signal maps to -1.
    return std::pair{status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, out};
  };

  int port = testutil::FreePort();
  const std::string listen = "--listen 127.0.0.1:" + std::to_string(port) + " --seed " +
                             NORVESSA_SOURCE_DIR "/tools/devstack/seed.json";
  // The first instance runs for the whole test; its first output line is the ready signal, and the
  // second instance below must run into its listener.
  testutil::Process account({"/bin/sh", "-c", "exec " + program + " account " + listen});
  auto ready = account.ReadLine(10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "listening http://127.0.0.1:" + std::to_string(port));

  auto [status, out] = run("account " + listen);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("norvessa-devstack account: cannot listen on 127.0.0.1:" +
                     std::to_string(port) + ": address already in use"),
            std::string::npos)
      << out;

  // Another program asking to share the port is refused too.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  // On Linux, SO_REUSEPORT lets a second socket share a bound port only if the first one set it
  // too, so EADDRINUSE despite both options shows that the service's listener did not opt in.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // Cleared first so the check reads bind's own error.
  errno = 0;
  EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  close(fd);

  testutil::TempDir dir;
  const std::string socket = dir.file("tunnel.sock");
  // The tunnel listens on a socket path in a fresh temporary directory, so the in-use refusal
  // below can only come from this first instance.
  testutil::Process tunnel({program, "tunnel", "--socket", socket});
  ready = tunnel.ReadLine(10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "listening " + socket);
  auto [tunnel_status, tunnel_out] = run("tunnel --socket " + socket);
  EXPECT_NE(tunnel_status, 0);
  EXPECT_NE(
      tunnel_out.find("norvessa-devstack tunnel: " + socket + " is in use by a running service"),
      std::string::npos)
      << tunnel_out;
}

}  // namespace
}  // namespace norvessa::api
