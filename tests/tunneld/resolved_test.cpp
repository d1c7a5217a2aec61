// The DNS backend that drives systemd-resolved, against a stand-in for resolved's Manager object
// on a private dbus-daemon (resolved itself needs systemd).
#include "tunneld/resolved.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fake_resolved.h"
#include "testutil/testutil.h"
#include "tunneld/dns.h"

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;
using fake::Bytes;
using fake::FakeResolved;
using fake::Link;

// Run as a child in a network namespace of its own, the test program only owns resolved's name
// on the bus and waits to be killed.
const bool kNameOwnerMode = [] {
  // Runs during static initialization, before gtest starts; in the child the environment variable
  // carries the bus address, and the program never reaches the tests.
  const char* address = std::getenv("NORVESSA_TEST_NAME_OWNER");
  if (!address) return false;
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  // RequestName is sent only when the connection came up; otherwise err already holds the connect
  // failure.
  GVariant* r =
      conn ? g_dbus_connection_call_sync(
                 conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "RequestName", g_variant_new("(su)", "org.freedesktop.resolve1", 4u),
                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err)
           : nullptr;
  guint32 reply = 0;
  if (r) g_variant_get(r, "(u)", &reply);
  // A reply other than 1 prints a line other than "ready", which the parent's ReadLine sees as a
  // failure.
  if (reply != 1) {
    std::printf("failed: %s\n", err ? err->message : "the name is taken");
    std::fflush(stdout);
    // _Exit ends the child without running static destructors or atexit handlers.
    std::_Exit(1);
  }
  std::puts("ready");
  std::fflush(stdout);
  // Holds the name until a signal ends the process; the parent starts it under setpriv --pdeathsig
  // KILL.
  for (;;) ::pause();
}();

// One private bus for the suite.
class ResolvedTest : public ::testing::Test {
 protected:
  // One dbus-daemon for the whole suite; each test checks address_ in SetUp, so a daemon that
  // failed to start fails each test rather than the setup.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    bus_ = new fake::PrivateBus();
    address_ = bus_->address();
  }
  static void TearDownTestSuite() {
    // The bus goes first so the daemon stops before its temp dir is removed.
    delete bus_;
    delete dir_;
    bus_ = nullptr;
    dir_ = nullptr;
  }

  // Each test starts with resolv.conf holding the stub text and no state dir, so no backup or
  // applied state carries over from an earlier test.
  void SetUp() override {
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    conf_ = dir_->file("resolv.conf");
    ::unlink(conf_.c_str());
    std::filesystem::remove_all(dir_->file("state"));
    testutil::WriteFile(conf_, kStub);
  }

  void StartFake(bool old_version = false) {
    fake_ = std::make_unique<FakeResolved>(address_, old_version);
    ASSERT_EQ(fake_->start_error(), "");
  }
  void TearDown() override { fake_.reset(); }

  // The resolvconf path given is never created, so that program counts as absent unless a test
  // passes its own.
  Dns Make(std::string iface = "lo", std::string bus = "") {
    return Dns(DnsOptions{"auto", conf_, dir_->file("no-resolvconf"), std::move(iface),
                          bus.empty() ? address_ : bus, dir_->file("state")});
  }

  static constexpr const char* kStub = "# resolved's stub\nnameserver 127.0.0.53\noptions edns0\n";
  static inline testutil::TempDir* dir_ = nullptr;
  static inline fake::PrivateBus* bus_ = nullptr;
  static inline std::string address_;
  std::string conf_;
  std::unique_ptr<FakeResolved> fake_;
};

const Bytes kV4 = {198, 18, 0, 53};
const Bytes kV6 = {0x20, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

TEST_F(ResolvedTest, ConnectSetsTheTunnelLinkAndDisconnectRevertsIt) {
  struct Case {
    const char* name;
    bool old_version;
    std::vector<std::string> servers, domains;
    Link want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"IPv4 and IPv6 servers, a search domain",
       false,
       {"198.18.0.53", "2001:2::53"},
       {"vpn.test"},
       {{{AF_INET, kV4}, {AF_INET6, kV6}}, {{".", true}, {"vpn.test", false}}, true},
       {"SetLinkDNS", "SetLinkDomains", "SetLinkDefaultRoute"}},
      // The unknown method is answered by the bus library before the handler: not recorded.
      {"an older resolved without SetLinkDefaultRoute",
       true,
       {"2001:2::53"},
       {},
       {{{AF_INET6, kV6}}, {{".", true}}, std::nullopt},
       {"SetLinkDNS", "SetLinkDomains"}},
  };
  // Make() uses lo, so every expected call carries this index.
  const int lo = int(::if_nametoindex("lo"));
  ASSERT_NE(lo, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake(c.old_version);
    Dns d = Make();
    ASSERT_EQ(d.Backend(), "resolved");
    auto r = d.Apply(c.servers, c.domains);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(d.Applied(), "resolved");
    std::vector<std::pair<std::string, int>> want_calls;
    for (const auto& m : c.calls) want_calls.emplace_back(m, lo);
    EXPECT_EQ(fake_->Calls(), want_calls);
    EXPECT_EQ(fake_->Links(), (std::map<int, Link>{{lo, c.want}}));
    // The resolved backend never rewrites resolv.conf.
    EXPECT_EQ(testutil::ReadFile(conf_), kStub);  // the file stays resolved's
    EXPECT_FALSE(d.BackupPresent());

    auto back = d.Restore();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(fake_->Calls().back(), (std::pair<std::string, int>{"RevertLink", lo}));
    EXPECT_TRUE(fake_->Links().empty());
    EXPECT_EQ(d.Applied(), "");
    fake_.reset();
  }
}

TEST_F(ResolvedTest, AFailingCallReportsItAndLeavesNothingSet) {
  const int lo = int(::if_nametoindex("lo"));
  // Each of the three set calls refused in turn: Apply must report the refusal, then revert the
  // link itself so no partial settings remain.
  for (const char* method : {"SetLinkDNS", "SetLinkDomains", "SetLinkDefaultRoute"}) {
    SCOPED_TRACE(method);
    StartFake();
    fake_->FailOn(method);
    Dns d = Make();
    auto r = d.Apply({"198.18.0.53"}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string("systemd-resolved: ") + method + " failed: Access denied by the test");
    EXPECT_EQ(fake_->Calls().back(), (std::pair<std::string, int>{"RevertLink", lo}));
    EXPECT_TRUE(fake_->Links().empty());
    EXPECT_EQ(d.Applied(), "");
    // No other backend stands in for a resolved that refused.
    EXPECT_EQ(testutil::ReadFile(conf_), kStub);
    EXPECT_FALSE(d.BackupPresent());
    fake_.reset();
  }

  // A refused revert is reported and tried again on the next restore.
  StartFake();
  Dns d = Make();
  ASSERT_TRUE(d.Apply({"198.18.0.53"}, {}));
  fake_->FailOn("RevertLink");
  auto r = d.Restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "systemd-resolved: RevertLink failed: Access denied by the test");
  EXPECT_EQ(d.Applied(), "resolved");
  fake_->FailOn("");
  ASSERT_TRUE(d.Restore());
  EXPECT_TRUE(fake_->Links().empty());

  // A link that is already gone took its settings with it: nothing to ask, nothing to fail.
  const size_t calls = fake_->Calls().size();
  Dns gone = Make("nvgone0");
  auto set = gone.Apply({"198.18.0.53"}, {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "systemd-resolved: the link nvgone0 is not there");
  EXPECT_TRUE(gone.Restore());
  EXPECT_EQ(fake_->Calls().size(), calls);
}

// resolved is chosen only when its name has an owner on this network namespace's bus and
// resolv.conf points only at the stub; otherwise resolvconf is chosen when its program exists, and
// the file backend when not.
TEST_F(ResolvedTest, AutoPicksResolvedOnlyWhenItRunsAndTheFileUsesItsStub) {
  const std::string resolvconf = dir_->file("resolvconf");
  // A resolvconf program that does nothing, only so the backend can find one.
  testutil::WriteFile(resolvconf, "#!/bin/sh\nexit 0\n");
  ::chmod(resolvconf.c_str(), 0755);
  const std::string stub = dir_->file("stub-resolv.conf");
  testutil::WriteFile(stub, kStub);
  enum Owner { kNone, kHere, kOtherNetns };
  struct Case {
    const char* name;
    Owner running;
    std::string text;  // empty: a link to the stub file
    bool has_resolvconf;
    std::string bus;  // empty: the suite's bus
    const char* want;
  };
  const Case cases[] = {
      {"running, the file links to its stub", kHere, "", false, "", "resolved"},
      {"running, a copy of the stub", kHere, kStub, false, "", "resolved"},
      {"running, the file bypasses the stub", kHere, "nameserver 198.18.0.1\n", false, "", "file"},
      {"running, the stub and another server", kHere,
       "nameserver 127.0.0.53\nnameserver 198.18.0.1\n", false, "", "file"},
      {"not running, stub, no resolvconf", kNone, kStub, false, "", "file"},
      {"not running, stub, resolvconf", kNone, kStub, true, "", "resolvconf"},
      {"no bus there", kNone, kStub, false, "unix:path=/nonexistent/bus", "file"},
      // The machine's resolved seen from a service in a test namespace: its links are not ours.
      {"running in another network namespace", kOtherNetns, kStub, false, "", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case's name-owning child is destroyed at the end of its
    // iteration.
    std::unique_ptr<testutil::Process> owner;
    if (c.running == kHere) StartFake();
    if (c.running == kOtherNetns) {
      if (::geteuid() != 0) {
        if (std::getenv("CI")) ADD_FAILURE() << "a network namespace needs root";
        std::printf("skipped \"%s\": a network namespace needs root\n", c.name);
        continue;
      }
      // Zeroed and read with one byte to spare, so the path readlink writes stays terminated.
      char self[4096] = {};
      ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
      // The same test binary in a fresh network namespace; the environment variable sends it into
      // kNameOwnerMode, and pdeathsig kills it if this process dies.
      owner = std::make_unique<testutil::Process>(
          std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "unshare", "--net", self},
          std::map<std::string, std::string>{{"NORVESSA_TEST_NAME_OWNER", address_}});
      // "ready" is printed only after the child owns the name.
      ASSERT_EQ(owner->ReadLine(10s), "ready");
    }
    ::unlink(conf_.c_str());
    if (c.text.empty()) {
      ASSERT_EQ(::symlink(stub.c_str(), conf_.c_str()), 0);
    } else {
      testutil::WriteFile(conf_, c.text);
    }
    // Built directly rather than by Make so the case can choose the resolvconf path and the bus.
    Dns d(DnsOptions{"auto", conf_, c.has_resolvconf ? resolvconf : dir_->file("no-resolvconf"),
                     "lo", c.bus.empty() ? address_ : c.bus, dir_->file("state")});
    EXPECT_EQ(d.Backend(), c.want);
    fake_.reset();
  }
}

// A bus that takes the connection but never answers: every way in gives up within its bound.
TEST(ResolvedBus, ASilentBusIsGivenUpOnInTime) {
  // A socket that listens but never accepts: connects are queued by the kernel and nothing ever
  // replies to the auth handshake.
  testutil::TempDir dir;
  const std::string path = dir.file("silent");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const std::string bus = "unix:path=" + path;
  const auto t0 = std::chrono::steady_clock::now();
  // Each call is given a 300 ms bound; the check below allows 3 s for all three together.
  EXPECT_FALSE(resolved::Running(bus, 300ms));
  auto set = resolved::SetLink(bus, 1, {"198.18.0.53"}, {}, 300ms);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "could not reach the bus at " + bus + ": no answer within 300 ms");
  EXPECT_FALSE(resolved::RevertLink(bus, 1, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);
}

}  // namespace
}  // namespace norvessa::tunneld
