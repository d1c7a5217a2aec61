// The DNS backend that drives systemd-resolved, against a stand-in for resolved's Manager object
// on a private dbus-daemon (resolved itself needs systemd). The stand-in runs on its own thread
// with its own main loop, keeps each link's settings as resolved would, and can refuse a method.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "testutil/testutil.h"
#include "tunneld/dns.h"

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kManagerXml = R"xml(<node>
  <interface name="org.freedesktop.resolve1.Manager">
    <method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
    <method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
    <method name="SetLinkDefaultRoute"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
    <method name="RevertLink"><arg type="i" direction="in"/></method>
  </interface>
</node>)xml";

// A version that predates SetLinkDefaultRoute: calling it is an unknown method.
constexpr const char* kOldManagerXml = R"xml(<node>
  <interface name="org.freedesktop.resolve1.Manager">
    <method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
    <method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
    <method name="RevertLink"><arg type="i" direction="in"/></method>
  </interface>
</node>)xml";

// Run as a child in a network namespace of its own, the test program only owns resolved's name
// on the bus and waits to be killed.
const bool kNameOwnerMode = [] {
  const char* address = std::getenv("NORVESSA_TEST_NAME_OWNER");
  if (!address) return false;
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  GVariant* r =
      conn ? g_dbus_connection_call_sync(
                 conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "RequestName", g_variant_new("(su)", "org.freedesktop.resolve1", 4u),
                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err)
           : nullptr;
  guint32 reply = 0;
  if (r) g_variant_get(r, "(u)", &reply);
  if (reply != 1) {
    std::printf("failed: %s\n", err ? err->message : "the name is taken");
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) ::pause();
}();

struct Link {
  std::vector<std::pair<int, Bytes>> dns;
  std::vector<std::pair<std::string, bool>> domains;
  std::optional<bool> default_route;
  bool operator==(const Link&) const = default;
};

class FakeResolved {
 public:
  FakeResolved(std::string address, bool old_version)
      : address_(std::move(address)), xml_(old_version ? kOldManagerXml : kManagerXml) {
    auto started = ready_.get_future();
    thread_ = std::thread([this] { Run(); });
    if (started.wait_for(10s) != std::future_status::ready) {
      start_error_ = "the stand-in did not start";
    } else {
      start_error_ = started.get();
    }
  }
  ~FakeResolved() {
    // Quitting from inside the loop: a quit sent before the loop runs would be lost.
    GSource* s = g_idle_source_new();
    g_source_set_callback(
        s,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(s, ctx_);
    g_source_unref(s);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  const std::string& start_error() const { return start_error_; }
  void FailOn(std::string method) {
    std::lock_guard lock(mu_);
    fail_ = std::move(method);
  }
  std::vector<std::pair<std::string, int>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::map<int, Link> Links() {
    std::lock_guard lock(mu_);
    return links_;
  }

 private:
  void Run() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_, nullptr);
    guint id = 0;
    std::string problem;
    if (!conn) {
      problem = std::string("connect: ") + err->message;
      g_clear_error(&err);
    } else {
      static const GDBusInterfaceVTable vtable = {&FakeResolved::Method, nullptr, nullptr, {}};
      id = g_dbus_connection_register_object(conn, "/org/freedesktop/resolve1", node->interfaces[0],
                                             &vtable, this, nullptr, &err);
      // Until this connection is the owner: a stand-in that just ended may hold the name for
      // a moment longer.
      guint32 reply = 0;
      for (int tries = 0; id && reply != 1 && tries < 250; ++tries) {
        if (tries) std::this_thread::sleep_for(20ms);
        GVariant* r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.resolve1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!r) break;
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      if (err) {
        problem = std::string("register: ") + err->message;
        g_clear_error(&err);
      } else if (reply != 1) {
        problem = "the name stayed taken";
      }
    }
    ready_.set_value(problem);
    if (problem.empty()) g_main_loop_run(loop_);
    if (conn) {
      // Released on a call, so the bus has let the name go before this stand-in is gone.
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", "org.freedesktop.resolve1"), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      if (id) g_dbus_connection_unregister_object(conn, id);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(node);
    // Sources the connection left on this context run before it goes.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
  }

  static void Method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeResolved*>(self_ptr);
    std::lock_guard lock(self->mu_);
    gint32 ifindex = 0;
    g_variant_get_child(params, 0, "i", &ifindex);
    self->calls_.emplace_back(method, ifindex);
    if (self->fail_ == method) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Access denied by the test");
      return;
    }
    const std::string m = method;
    if (m == "RevertLink") {
      self->links_.erase(ifindex);
    } else if (m == "SetLinkDNS") {
      Link& l = self->links_[ifindex];
      l.dns.clear();
      GVariantIter* it = nullptr;
      g_variant_get(params, "(ia(iay))", nullptr, &it);
      gint32 family = 0;
      GVariant* addr = nullptr;
      while (g_variant_iter_next(it, "(i@ay)", &family, &addr)) {
        gsize n = 0;
        auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(addr, &n, 1));
        l.dns.emplace_back(family, Bytes(p, p + n));
        g_variant_unref(addr);
      }
      g_variant_iter_free(it);
    } else if (m == "SetLinkDomains") {
      Link& l = self->links_[ifindex];
      l.domains.clear();
      GVariantIter* it = nullptr;
      g_variant_get(params, "(ia(sb))", nullptr, &it);
      const char* name = nullptr;
      gboolean route = FALSE;
      while (g_variant_iter_next(it, "(&sb)", &name, &route)) l.domains.emplace_back(name, route);
      g_variant_iter_free(it);
    } else if (m == "SetLinkDefaultRoute") {
      gboolean on = FALSE;
      g_variant_get(params, "(ib)", nullptr, &on);
      self->links_[ifindex].default_route = on;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  std::string address_;
  const char* xml_;
  std::string start_error_;
  std::promise<std::string> ready_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::string fail_;
  std::vector<std::pair<std::string, int>> calls_;
  std::map<int, Link> links_;
};

// One private bus for the suite. setpriv ties the daemon to this process, so it goes even when
// the test dies before its teardown.
class ResolvedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    testutil::WriteFile(dir_->file("bus.conf"), R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + dir_->file("bus") + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    bus_ = new testutil::Process({"setpriv", "--pdeathsig", "KILL", "dbus-daemon",
                                  "--config-file=" + dir_->file("bus.conf"), "--nofork",
                                  "--print-address=1"});
    if (auto a = bus_->ReadLine(10s)) address_ = *a;
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete dir_;
    bus_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    conf_ = dir_->file("resolv.conf");
    ::unlink(conf_.c_str());
    ::unlink((conf_ + ".norvessa-saved").c_str());
    testutil::WriteFile(conf_, kStub);
  }

  void StartFake(bool old_version = false) {
    fake_ = std::make_unique<FakeResolved>(address_, old_version);
    ASSERT_EQ(fake_->start_error(), "");
  }
  void TearDown() override { fake_.reset(); }

  Dns Make(std::string iface = "lo", std::string bus = "") {
    return Dns(DnsOptions{"auto", conf_, dir_->file("no-resolvconf"), std::move(iface),
                          bus.empty() ? address_ : bus});
  }

  static constexpr const char* kStub = "# resolved's stub\nnameserver 127.0.0.53\noptions edns0\n";
  static inline testutil::TempDir* dir_ = nullptr;
  static inline testutil::Process* bus_ = nullptr;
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

TEST_F(ResolvedTest, AutoPicksResolvedOnlyWhenItRunsAndTheFileUsesItsStub) {
  const std::string resolvconf = dir_->file("resolvconf");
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
    std::unique_ptr<testutil::Process> owner;
    if (c.running == kHere) StartFake();
    if (c.running == kOtherNetns) {
      if (::geteuid() != 0) {
        if (std::getenv("CI")) ADD_FAILURE() << "a network namespace needs root";
        std::printf("skipped \"%s\": a network namespace needs root\n", c.name);
        continue;
      }
      char self[4096] = {};
      ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
      owner = std::make_unique<testutil::Process>(
          std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "unshare", "--net", self},
          std::map<std::string, std::string>{{"NORVESSA_TEST_NAME_OWNER", address_}});
      ASSERT_EQ(owner->ReadLine(10s), "ready");
    }
    ::unlink(conf_.c_str());
    if (c.text.empty()) {
      ASSERT_EQ(::symlink(stub.c_str(), conf_.c_str()), 0);
    } else {
      testutil::WriteFile(conf_, c.text);
    }
    Dns d(DnsOptions{"auto", conf_, c.has_resolvconf ? resolvconf : dir_->file("no-resolvconf"),
                     "lo", c.bus.empty() ? address_ : c.bus});
    EXPECT_EQ(d.Backend(), c.want);
    fake_.reset();
  }
}

}  // namespace
}  // namespace norvessa::tunneld
