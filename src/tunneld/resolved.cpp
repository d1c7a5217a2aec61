/*
 * Sets and reverts systemd-resolved's per-link DNS settings and watches for the service
 * restarting, all over D-Bus. Each operation opens its own private connection through Bus::Open,
 * which connects asynchronously on a temporary main context, with a timer that cancels the
 * attempt. SetLink calls SetLinkDNS, SetLinkDomains and SetLinkDefaultRoute in that order and
 * reverts the link if any call fails, while RevertLink counts a forgotten link or an absent
 * service as success. OwnerWatch runs a thread with its own context and loop that holds a
 * connection subscribed to NameOwnerChanged and bumps an eventfd for the caller to poll.
 */
#include "tunneld/resolved.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "core/log.h"

namespace norvessa::tunneld::resolved {

namespace {

constexpr const char* kName = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// Matched through RemoteName to recognise a link resolved has no settings for.
constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";

// A private connection per use: the shared system-bus singleton would end the whole service
// when the bus goes away, and keeps state between connects that nothing here needs.
class Bus {
 public:
  // A moved-from Bus holds nullptr, so only one object closes and releases each connection.
  ~Bus() {
    if (c_) {
      g_dbus_connection_close_sync(c_, nullptr, nullptr);
      g_object_unref(c_);
    }
  }
  Bus(Bus&& o) noexcept : c_(std::exchange(o.c_, nullptr)), timeout_(o.timeout_) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Connects and says Hello within `timeout`. The handshake runs on a GIO worker thread; a bus
  // that accepts but never answers is given up on through the cancellable.
  static Result<Bus> Open(const std::string& bus, std::chrono::milliseconds timeout) {
    // An empty bus means the system bus's address is looked up, then connected to privately by
    // that address.
    std::string address = bus;
    if (address.empty()) {
      g_autoptr(GError) err = nullptr;
      g_autofree gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (!a) return Fail(Error(std::string("no system bus: ") + err->message));
      address = a;
    }
    struct Opening {
      GDBusConnection* conn = nullptr;
      GError* err = nullptr;
      bool done = false;
    } st;
    // Made thread-default so that the connect's callback and the timer dispatch on this context,
    // iterated only by this thread.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* res, gpointer p) {
          // Runs on this thread during iteration and sets done on success and on error alike,
          // which ends the loop below.
          auto* s = static_cast<Opening*>(p);
          s->conn = g_dbus_connection_new_for_address_finish(res, &s->err);
          s->done = true;
        },
        &st);
    // Cancelling makes the connect finish with G_IO_ERROR_CANCELLED, so the loop also ends when
    // the bus never answers.
    GSource* timer = g_timeout_source_new(guint(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer c) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(c));
          return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(timer, ctx);
    while (!st.done) g_main_context_iteration(ctx, TRUE);
    // The timer is removed whether or not it fired, before its context is released.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    if (!st.conn) {
      std::string why = st.err ? st.err->message : "unknown error";
      // A cancelled attempt is reported as running out of time.
      if (st.err && g_error_matches(st.err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        why = "no answer within " + std::to_string(timeout.count()) + " ms";
      if (st.err) g_error_free(st.err);
      return Fail(Error("could not reach the bus at " + address + ": " + why));
    }
    // The same timeout then bounds every call on this connection.
    return Bus(st.conn, timeout);
  }

  // One method call; nullptr with `err` set on failure (the remote error's name kept in it).
  GVariant* Call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args, const char* reply, GError** err) {
    // NO_AUTO_START: a service that does not run fails the call instead of being activated; the
    // reply's type is checked against `reply`.
    return g_dbus_connection_call_sync(
        c_, dest, path, iface, method, args, reply ? G_VARIANT_TYPE(reply) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, int(timeout_.count()), nullptr, err);
  }

  GDBusConnection* get() const { return c_; }

  GVariant* Manager(const char* method, GVariant* args, GError** err) {
    // Every Manager method used here replies with an empty tuple.
    return Call(kName, kPath, kManager, method, args, "()", err);
  }

 private:
  Bus(GDBusConnection* c, std::chrono::milliseconds t) : c_(c), timeout_(t) {}
  GDBusConnection* c_ = nullptr;
  std::chrono::milliseconds timeout_;
};

// Empty when the error did not come from the remote side.
std::string RemoteName(const GError* err) {
  g_autofree gchar* name = g_dbus_error_get_remote_error(err);
  return name ? name : "";
}

Error Refused(std::string_view method, GError* err) {
  // Removes the remote error name from the message, changing err in place.
  g_dbus_error_strip_remote_error(err);
  return Error("systemd-resolved: " + std::string(method) + " failed: " + err->message);
}

// Two processes share a network namespace when their /proc ns/net entries have the same device and
// inode; any stat failure, such as a pid that is gone, gives false.
bool SameNetns(unsigned pid) {
  struct stat self {
  }, other{};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  return ::stat("/proc/self/ns/net", &self) == 0 && ::stat(path.c_str(), &other) == 0 &&
         self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

// (family, address bytes) as resolved takes them.
Result<GVariant*> Servers(const std::vector<std::string>& servers) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iay)"));
  for (const auto& s : servers) {
    unsigned char bytes[16];
    int family = AF_INET;
    size_t n = 4;
    if (::inet_pton(AF_INET, s.c_str(), bytes) != 1) {
      family = AF_INET6;
      n = 16;
      if (::inet_pton(AF_INET6, s.c_str(), bytes) != 1) {
        // One entry that is not an address fails the whole list and frees what was built.
        g_variant_builder_clear(&b);
        return Fail(Error("DNS server \"" + s + "\" is not an IP address"));
      }
    }
    g_variant_builder_add(&b, "(i@ay)", family,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, n, 1));
  }
  // Returns a floating value, which the '@' in SetLink's g_variant_new takes over.
  return g_variant_builder_end(&b);
}

}  // namespace

bool Running(const std::string& bus, std::chrono::milliseconds timeout) {
  // Any failure, from connecting to the call itself, reads as "not running".
  auto b = Bus::Open(bus, timeout);
  if (!b) return false;
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) pid =
      b->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "GetConnectionUnixProcessID", g_variant_new("(s)", kName), "(u)", &err);
  if (!pid) return false;  // NameHasNoOwner: not running (an activatable name is not started)
  guint32 p = 0;
  g_variant_get(pid, "(u)", &p);
  return SameNetns(p);
}

Result<> SetLink(const std::string& bus, int ifindex, const std::vector<std::string>& servers,
                 const std::vector<std::string>& domains, std::chrono::milliseconds timeout) {
  // The arguments are built before connecting, so a bad server address fails without touching the
  // bus.
  auto dns = Servers(servers);
  if (!dns) return Fail(dns.error());
  GVariantBuilder d;
  g_variant_builder_init(&d, G_VARIANT_TYPE("a(sb)"));
  g_variant_builder_add(&d, "(sb)", ".", TRUE);  // every name goes to this link
  // Search domains are added with the routing-only flag false.
  for (const auto& s : domains) g_variant_builder_add(&d, "(sb)", s.c_str(), FALSE);
  GVariant* dns_args = g_variant_new("(i@a(iay))", ifindex, *dns);
  GVariant* domain_args = g_variant_new("(i@a(sb))", ifindex, g_variant_builder_end(&d));
  // Sunk so this function holds a reference of its own, released below on every path, including
  // when the bus never opens and they are never sent.
  g_variant_ref_sink(dns_args);
  g_variant_ref_sink(domain_args);
  auto b = Bus::Open(bus, timeout);
  // Wrapped in a lambda so every return passes through the unrefs after it.
  auto result = [&]() -> Result<> {
    if (!b) return Fail(b.error());
    // Keeps the first failure as the result; a failed revert is only logged, and not even that
    // when the link is unknown to resolved.
    auto undo = [&](std::string_view method, GError* err) {
      Error e = Refused(method, err);
      g_autoptr(GError) revert_err = nullptr;
      g_autoptr(GVariant) r = b->Manager("RevertLink", g_variant_new("(i)", ifindex), &revert_err);
      if (!r && RemoteName(revert_err) != kNoSuchLink) {
        log::Error("could not revert the link in systemd-resolved",
                   {{"ifindex", std::to_string(ifindex)}, {"err", revert_err->message}});
      }
      return Fail(e);
    };
    g_autoptr(GError) err = nullptr;
    // err is reused across the calls, which works because each failed call returns at once.
    g_autoptr(GVariant) r1 = b->Manager("SetLinkDNS", dns_args, &err);
    if (!r1) return undo("SetLinkDNS", err);
    g_autoptr(GVariant) r2 = b->Manager("SetLinkDomains", domain_args, &err);
    if (!r2) return undo("SetLinkDomains", err);
    g_autoptr(GVariant) r3 =
        b->Manager("SetLinkDefaultRoute", g_variant_new("(ib)", ifindex, TRUE), &err);
    if (!r3) {
      // Only an unknown method is tolerated, and only for this call.
      if (!g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
        return undo("SetLinkDefaultRoute", err);
      // Older versions lack it; "." as a routing domain already sends every name here.
      log::Info("systemd-resolved has no SetLinkDefaultRoute; going on without it",
                {{"ifindex", std::to_string(ifindex)}});
    }
    return {};
  }();
  g_variant_unref(dns_args);
  g_variant_unref(domain_args);
  return result;
}

Result<> RevertLink(const std::string& bus, int ifindex, std::chrono::milliseconds timeout) {
  // An unreachable bus is still an error here.
  auto b = Bus::Open(bus, timeout);
  if (!b) return Fail(b.error());
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) r = b->Manager("RevertLink", g_variant_new("(i)", ifindex), &err);
  if (r) return {};
  // A link resolved no longer knows, or a resolved that no longer runs, holds nothing of ours.
  if (RemoteName(err) == kNoSuchLink ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return {};
  return Fail(Refused("RevertLink", err));
}

// efd counts new owners; ctx and loop are owned here and run on thread, and bus lives on that
// thread from connect to close.
struct OwnerWatch::Impl {
  int efd = -1;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::optional<Bus> bus;
  std::thread thread;

  static void OnOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer self) {
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // NameOwnerChanged carries the name, the old owner and the new one; an empty new owner means
    // the name was released.
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (!new_owner || !*new_owner) return;  // gone; its return is what counts
    uint64_t one = 1;
    (void)!::write(static_cast<Impl*>(self)->efd, &one, sizeof one);
  }

  // On the watch's own thread: the bus, the subscription, then the loop until told to stop.
  void Run(const std::string& address, std::chrono::milliseconds timeout,
           std::promise<Result<>>& ready) {
    // Pushed before connecting, so the subscription's callbacks are dispatched by this thread's
    // loop.
    g_main_context_push_thread_default(ctx);
    auto b = Bus::Open(address, timeout);
    if (!b) {
      g_main_context_pop_thread_default(ctx);
      ready.set_value(Fail(b.error()));
      return;
    }
    bus.emplace(std::move(*b));
    const guint sub = g_dbus_connection_signal_subscribe(
        bus->get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kName, G_DBUS_SIGNAL_FLAGS_NONE, OnOwner, this, nullptr);
    // Set only once subscribed, so Open returns with the watch already listening.
    ready.set_value({});
    g_main_loop_run(loop);
    // Unsubscribing and closing the bus happen on this thread once the loop has quit.
    g_dbus_connection_signal_unsubscribe(bus->get(), sub);
    bus.reset();
    g_main_context_pop_thread_default(ctx);
  }

  ~Impl() {
    if (thread.joinable()) {
      // Quit from inside the loop: a quit before it runs would be lost.
      GSource* s = g_idle_source_new();
      g_source_set_callback(
          s,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(s, ctx);
      g_source_unref(s);
      thread.join();
    }
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
    if (efd >= 0) ::close(efd);
  }
};

Result<std::unique_ptr<OwnerWatch>> OwnerWatch::Open(const std::string& bus,
                                                     std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  // Non-blocking, so Take returns false instead of blocking when nothing is pending.
  impl->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->efd < 0) return Fail(Error::Wrap("systemd-resolved watch", SystemError(errno)));
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  std::promise<Result<>> ready;
  auto started = ready.get_future();
  Impl* p = impl.get();
  // The thread touches ready only up to set_value, which precedes started.get returning, so the
  // local promise may end with this function.
  impl->thread = std::thread([p, bus, timeout, &ready] { p->Run(bus, timeout, ready); });
  if (auto r = started.get(); !r) {
    // After a failed set_value the thread has already returned, so this join ends at once and the
    // destructor finds no thread to stop.
    impl->thread.join();
    return Fail(r.error());
  }
  return std::unique_ptr<OwnerWatch>(new OwnerWatch(std::move(impl)));
}

OwnerWatch::OwnerWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OwnerWatch::~OwnerWatch() = default;

// For the caller's poll; it turns readable after each new owner.
int OwnerWatch::fd() const { return impl_->efd; }

bool OwnerWatch::Take() {
  uint64_t n = 0;
  // Reading returns the counter and resets it to zero; with nothing pending the read fails and the
  // result is false.
  return ::read(impl_->efd, &n, sizeof n) == ssize_t(sizeof n) && n > 0;
}

}  // namespace norvessa::tunneld::resolved
