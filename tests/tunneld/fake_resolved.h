// A stand-in for systemd-resolved's Manager object on a private dbus-daemon, for the tests of
// the DNS backend that drives it. The stand-in runs on its own thread with its own main loop,
// keeps each link's settings as resolved does, and can be told to refuse one method.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

namespace norvessa::tunneld::fake {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Introspection data registered for the object; GDBus dispatches to the handler only the methods
// declared here and answers any other method on this interface itself, before the handler runs.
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

struct Link {
  std::vector<std::pair<int, Bytes>> dns;
  std::vector<std::pair<std::string, bool>> domains;
  std::optional<bool> default_route;
  bool operator==(const Link&) const = default;
};

class FakeResolved {
 public:
  // Blocks until Run reports, for at most 10 s; start_error() is empty only when Run connected,
  // registered the object and became the name's owner.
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
    // The context keeps its own reference to the attached source, so this one can be dropped at
    // once.
    g_source_attach(s, ctx_);
    g_source_unref(s);
    // Once the loop quits, Run releases the name and closes the connection before the thread ends;
    // only then are the loop and context, made on that thread, freed here.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  const std::string& start_error() const { return start_error_; }
  // One method fails at a time: a new name replaces the last, and an empty name matches no call,
  // so it turns failing off.
  void FailOn(std::string method) {
    std::lock_guard lock(mu_);
    fail_ = std::move(method);
  }
  // Copies under the lock; refused calls are in the list too, since the handler records a call
  // before it checks fail_.
  std::vector<std::pair<std::string, int>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::map<int, Link> Links() {
    std::lock_guard lock(mu_);
    return links_;
  }

 private:
  // Steps in order: a private context becomes this thread's default so the connection's dispatch
  // lands on this loop, then connect, register the object, own the name, report to the
  // constructor, run, and on exit release and close.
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
      // Only method calls are handled; the object has no properties. Static, so it outlives the
      // registration.
      static const GDBusInterfaceVTable vtable = {&FakeResolved::Method, nullptr, nullptr, {}};
      id = g_dbus_connection_register_object(conn, "/org/freedesktop/resolve1", node->interfaces[0],
                                             &vtable, this, nullptr, &err);
      // Until this connection is the owner: a stand-in that just ended may hold the name for
      // a moment longer.
      guint32 reply = 0;
      // At most 250 tries 20 ms apart, about 5 s in all, with no wait before the first; skipped
      // when registration failed (id 0), and a reply of 1 is taken as owning the name.
      for (int tries = 0; id && reply != 1 && tries < 250; ++tries) {
        if (tries) std::this_thread::sleep_for(20ms);
        GVariant* r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.resolve1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        // A failed call leaves err set, so it is reported below as a register problem.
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
    // Set only after the name is owned, so a test's first call after the constructor returns
    // already reaches this object.
    ready_.set_value(problem);
    // On any problem the loop never runs and cleanup follows at once; the destructor's quit source
    // is then drained by the loop below.
    if (problem.empty()) g_main_loop_run(loop_);
    if (conn) {
      // Released on a call, so the bus has let the name go before this stand-in is gone.
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", "org.freedesktop.resolve1"), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // id is 0 when registration failed, and then there is nothing to unregister.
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
    // Every declared method takes the link index as its first argument.
    g_variant_get_child(params, 0, "i", &ifindex);
    self->calls_.emplace_back(method, ifindex);
    // A refused call leaves links_ as it was.
    if (self->fail_ == method) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Access denied by the test");
      return;
    }
    const std::string m = method;
    if (m == "RevertLink") {
      // Erasing an index with no entry is a no-op, so reverting an unknown link still succeeds.
      self->links_.erase(ifindex);
    } else if (m == "SetLinkDNS") {
      // operator[] makes the link on the first call; DNS servers are replaced as a whole, not
      // added to.
      Link& l = self->links_[ifindex];
      l.dns.clear();
      GVariantIter* it = nullptr;
      // nullptr skips the index, already read above.
      g_variant_get(params, "(ia(iay))", nullptr, &it);
      gint32 family = 0;
      GVariant* addr = nullptr;
      while (g_variant_iter_next(it, "(i@ay)", &family, &addr)) {
        gsize n = 0;
        // Element size 1 for the bytes of an ay; the copy is taken before the child variant is
        // released.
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
    // A null value sends an empty reply, as the void methods expect.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  std::string address_;
  const char* xml_;
  std::string start_error_;
  std::promise<std::string> ready_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Guards fail_, calls_ and links_; ctx_ and loop_ are written only by Run before the promise is
  // set.
  std::mutex mu_;
  std::string fail_;
  std::vector<std::pair<std::string, int>> calls_;
  std::map<int, Link> links_;
};

// A dbus-daemon of the test's own. setpriv ties it to the test process, so it goes even when the
// test dies before its teardown.
class PrivateBus {
 public:
  // Writes a bus configuration listening on a socket in its own temp dir, with EXTERNAL auth and a
  // policy letting any connection own any name, then starts the daemon and takes the first line it
  // prints as the address.
  PrivateBus() {
    testutil::WriteFile(dir_.file("bus.conf"), R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + dir_.file("bus") + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    daemon_ = std::make_unique<testutil::Process>(std::vector<std::string>{
        "setpriv", "--pdeathsig", "KILL", "dbus-daemon", "--config-file=" + dir_.file("bus.conf"),
        "--nofork", "--print-address=1"});
    // address_ stays empty when no line comes within 10 s.
    if (auto a = daemon_->ReadLine(10s)) address_ = *a;
  }
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  // Declared before daemon_, so the daemon is destroyed before the directory holding its socket
  // and configuration.
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Process> daemon_;
  std::string address_;
};

}  // namespace norvessa::tunneld::fake
