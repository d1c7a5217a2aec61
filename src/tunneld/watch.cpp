/*
 * Keeps a running tunnel as it was set up and reports on it. One epoll set gathers an eventfd for
 * outside requests, a netlink monitor, a debounce timer, a boot-clock tick, and either an inotify
 * watch on the resolver file's folder with a settle timer or a systemd-resolved owner watch.
 * Whoever polls fd() calls Handle(), which runs the handler of each ready descriptor: Look puts
 * back link, addresses, routes and rules, then checks the way to the endpoint and the MTU, while
 * Tick feeds the device's counters to Liveness and notices clock jumps. Start must come before
 * anything is watched; `report`, guarded by `mu`, is the state Report() reads.
 */
#include "tunneld/watch.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "core/log.h"
#include "netlink/netlink.h"
#include "tunneld/resolved.h"

namespace norvessa::tunneld {

namespace {

using namespace std::chrono_literals;

constexpr int kOverhead = 80;  // IPv6, UDP and WireGuard's own header and tag
// Path MTU assumed when neither the route to the endpoint nor its link gives one.
constexpr int kUnknownPathMtu = 1500;
// Floor for the tunnel's MTU, however small the path is.
constexpr int kMinMtu = 1280;
constexpr auto kUapiTimeout = 1000ms;
// A program that replaces the resolver file in steps (unlinks it, then links or writes its own)
// is given this long to finish before the file is looked at.
constexpr auto kResolverSettle = 100ms;

int Timer(clockid_t clock) { return ::timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC); }

// `first` is the delay before the first expiry and `every` the period; the default 0ms period
// makes the timer fire once. A `first` of zero disarms a timerfd, which is how a timer is never
// started here. Example: 1500ms becomes {1 s, 500000000 ns}.
void Arm(int fd, std::chrono::milliseconds first, std::chrono::milliseconds every = 0ms) {
  auto ts = [](std::chrono::milliseconds d) {
    return timespec{time_t(d.count() / 1000), long(d.count() % 1000) * 1000000};
  };
  itimerspec it{ts(every), ts(first)};
  ::timerfd_settime(fd, 0, &it, nullptr);
}

// Reads a timer or an eventfd; true when it had fired.
bool Drain(int fd) {
  uint64_t n = 0;
  return ::read(fd, &n, sizeof n) == ssize_t(sizeof n) && n > 0;
}

// Setting -1 makes a second Close a no-op, so Stop may run any number of times.
void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Mono AsMono(const ClockReading& r) {
  return Mono(std::chrono::duration_cast<Mono::duration>(r.monotonic));
}

std::string Ms(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.0f}", std::chrono::duration<double, std::milli>(d).count());
}

// Only family, destination and kind are compared; the table is not, because the routes compared
// against come from listing that one table. An unreachable route matches whatever device it
// reports.
bool SameRoute(const netlink::Route& want, const netlink::Route& have) {
  if (want.family != have.family || want.dst != have.dst || want.unreachable != have.unreachable)
    return false;
  return want.unreachable || want.ifindex == have.ifindex;  // an unreachable one names lo
}

// Every field counts, so a rule at another priority or with another mark is a different rule and
// the wanted one is added again.
bool SameRule(const netlink::Rule& a, const netlink::Rule& b) {
  return a.family == b.family && a.priority == b.priority && a.table == b.table &&
         a.fwmark == b.fwmark && a.invert == b.invert &&
         a.suppress_prefixlength == b.suppress_prefixlength;
}

std::string RouteText(const netlink::Route& r) {
  return (r.unreachable ? "unreachable " : "") + netaddr::ToString(r.dst) + " table " +
         std::to_string(r.table);
}

}  // namespace

// The route's MTU wins, then the link's, then 1500. Examples: route 0 and link 1500 give 1500 - 80
// = 1420; route 1300 gives 1220, raised to 1280.
int TunnelMtu(int route_mtu, int link_mtu) {
  const int path = route_mtu > 0 ? route_mtu : link_mtu > 0 ? link_mtu : kUnknownPathMtu;
  return std::max(path - kOverhead, kMinMtu);
}

struct Watch::Impl {
  WatchOptions opts;
  Dns& dns;
  Clock& clock;
  // The epoll set and the eventfd live as long as the object; every other descriptor exists only
  // while a tunnel is watched.
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int inject_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // While a tunnel is watched.
  std::optional<WatchedTunnel> t;
  std::unique_ptr<netlink::Socket> nl;
  std::unique_ptr<netlink::Monitor> monitor;
  std::unique_ptr<resolved::OwnerWatch> owner;
  // -1 while not in use, so Handle never matches them against a ready descriptor.
  int debounce_fd = -1, tick_fd = -1, inotify_fd = -1, settle_fd = -1;
  // True while the settle timer is armed, so a run of inotify events arms it once.
  bool settling = false;
  Liveness live;
  ClockJumps jumps;
  // An endpoint reachable only through the tunnel itself counts as offline.
  std::optional<netlink::Path> path;  // the way to the endpoint; nullopt: offline
  // False until the first Look after Start; that Look records the way to the endpoint without
  // asking for a handshake.
  bool looked = false;
  // Set by the first change of a netlink burst and cleared by Look; while set, further changes do
  // not re-arm the debounce timer, so Look runs `debounce` after the burst's first change, not its
  // last.
  std::optional<std::chrono::steady_clock::time_point> burst_since;
  std::string resolv_name;
  // When each put-back of the resolver file was attempted; entries older than `rewrite_window` are
  // dropped.
  std::deque<Mono> rewrites;
  bool gave_up = false;
  int mtu = 0;
  int64_t handshake_unix = 0;  // the device's last, as the last tick read it

  mutable std::mutex mu;  // guards `report`
  std::optional<WatchReport> report;

  // The eventfd joins the epoll set at once, so Inject works even before Start.
  Impl(WatchOptions o, Dns& d, Clock& c) : opts(o), dns(d), clock(c) { Add(inject_fd); }
  // Stop closes the per-tunnel descriptors while `ep` is still open.
  ~Impl() {
    Stop();
    Close(inject_fd);
    Close(ep);
  }

  void Add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  Mono Now() { return AsMono(clock.Now()); }

  void Publish() {
    std::lock_guard lock(mu);
    report = WatchReport{live.health(), gave_up, mtu, path.has_value(), handshake_unix > 0};
  }

  // Stop runs first, so a second Start replaces the watched tunnel; a failure before `t` is set
  // leaves nothing watched.
  Result<> Start(WatchedTunnel tunnel) {
    Stop();
    auto s = netlink::Socket::Open();
    if (!s) return Fail(s.error());
    auto m = netlink::Monitor::Open();
    if (!m) return Fail(m.error());
    nl = std::move(*s);
    monitor = std::move(*m);
    t = std::move(tunnel);
    debounce_fd = Timer(CLOCK_MONOTONIC);
    // The boot clock runs through a suspend, so a tick that fell in one fires at the resume.
    tick_fd = Timer(CLOCK_BOOTTIME);
    if (debounce_fd < 0 || tick_fd < 0) {
      int e = errno;
      Stop();
      return Fail(Error::Wrap("watch: timer", SystemError(e)));
    }
    for (int fd : {monitor->fd(), debounce_fd, tick_fd}) Add(fd);
    GuardDns();

    LivenessRules rules = opts.liveness;
    // Liveness is given the peer's PersistentKeepalive interval in seconds.
    rules.keepalive = std::chrono::seconds(t->peer.PersistentKeepalive);
    live = Liveness(rules);
    const ClockReading now = clock.Now();
    live.Start(AsMono(now));
    jumps.Reset();
    (void)jumps.Check(now);
    gave_up = false;
    rewrites.clear();
    looked = false;
    Look("start", false);
    // The tick is armed only after the first Look, so the first Tick sees a recorded path.
    Arm(tick_fd, opts.tick, opts.tick);
    return {};
  }

  // The resolver file's folder under a rewrite, or resolved's bus name under resolved.
  void GuardDns() {
    // Only the "file" and "resolved" backends are watched; any other leaves both guards unset.
    if (dns.Applied() == "file") {
      const std::filesystem::path file(dns.options().resolv_conf);
      resolv_name = file.filename();
      inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      settle_fd = Timer(CLOCK_MONOTONIC);
      // A resolver file is usually replaced by a rename, so the folder is watched, not the file.
      if (inotify_fd < 0 || settle_fd < 0 ||
          ::inotify_add_watch(inotify_fd, file.parent_path().c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
        log::Warn("cannot watch the resolver file; it is not put back when rewritten",
                  {{"file", file.string()}, {"err", std::strerror(errno)}});
        // With either descriptor missing both are closed, so no half-built guard is left in the
        // epoll set.
        Close(inotify_fd);
        Close(settle_fd);
      } else {
        Add(inotify_fd);
        Add(settle_fd);
      }
    } else if (dns.Applied() == "resolved") {
      auto w = resolved::OwnerWatch::Open(dns.options().resolved_bus);
      if (!w) {
        log::Warn("cannot watch systemd-resolved; a restarted one does not get the link back",
                  {{"err", w.error().message()}});
      } else {
        owner = std::move(*w);
        Add(owner->fd());
      }
    }
  }

  // The eventfd and epoll set stay open; with `report` reset, Report() returns nullopt until the
  // next Publish.
  void Stop() {
    owner.reset();  // its fd leaves the epoll set as it closes
    for (int* fd : {&debounce_fd, &tick_fd, &inotify_fd, &settle_fd}) Close(*fd);
    settling = false;
    monitor.reset();
    nl.reset();
    t.reset();
    path.reset();
    burst_since.reset();
    handshake_unix = 0;
    std::lock_guard lock(mu);
    report.reset();
  }

  // A zero timeout makes epoll_wait return at once, and at most eight events are taken per call;
  // the set is level-triggered, so descriptors not handled stay ready for the next call. The
  // eventfd is drained even when no tunnel is watched.
  void Handle() {
    epoll_event evs[8];
    const int n = ::epoll_wait(ep, evs, 8, 0);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == inject_fd) {
        if (Drain(inject_fd) && t) Look("asked", false);
      } else if (!t) {
        continue;
      } else if (monitor && fd == monitor->fd()) {
        OnNetlink();
      } else if (fd == debounce_fd) {
        if (Drain(debounce_fd)) Look("network change", false);
      } else if (fd == tick_fd) {
        if (Drain(tick_fd)) Tick();
      } else if (fd == inotify_fd) {
        OnResolverFolder();
      } else if (fd == settle_fd) {
        // Cleared before the drain, so a change arriving during the check arms a new settle.
        settling = false;
        if (Drain(settle_fd)) CheckResolverFile("rewritten");
      } else if (owner && fd == owner->fd()) {
        if (owner->Take()) OnResolvedBack();
      }
    }
  }

  void OnNetlink() {
    auto changed = monitor->Receive();
    if (!changed) {
      log::Warn("lost the network watch", {{"err", changed.error().message()}});
      return;
    }
    // Nothing relevant changed, or a burst is already waiting on the debounce timer.
    if (!*changed || burst_since) return;
    burst_since = std::chrono::steady_clock::now();
    Arm(debounce_fd, opts.debounce);
  }

  // Everything the tunnel needs, looked at as a whole.
  void Look(const char* why, bool ask_anyway) {
    // The burst's start when netlink caused this Look, otherwise now; the logged "ms" is counted
    // from it.
    const auto since = burst_since.value_or(std::chrono::steady_clock::now());
    burst_since.reset();
    auto link = nl->GetLink(t->ifindex);
    // An error or a missing link ends the look with nothing put back or published.
    if (!link || !*link) return;  // the device is going; its owner is cleaning up
    auto put_back = [&](const std::string& what, const Result<>& r) {
      if (r)
        log::Info(
            "put back what the tunnel needs",
            {{"what", what}, {"why", why}, {"ms", Ms(std::chrono::steady_clock::now() - since)}});
      else
        log::Error("could not put back what the tunnel needs",
                   {{"what", what}, {"err", r.error().message()}});
    };
    if (!(*link)->up) put_back("link up", nl->SetLink(t->ifindex, 0, true));
    if (auto have = nl->ListAddresses(t->ifindex)) {
      for (const auto& a : t->addresses)
        if (std::find(have->begin(), have->end(), a) == have->end())
          put_back("address " + netaddr::ToString(a), nl->AddAddress(t->ifindex, a));
    }
    // Routes before the rules that lead to them, as at the start.
    for (int fam : {4, 6}) {
      auto have = nl->ListRoutes(fam, t->table);
      if (!have) continue;
      for (const auto& want : t->routing.routes) {
        if (want.family != fam) continue;
        if (std::none_of(have->begin(), have->end(),
                         [&](const auto& r) { return SameRoute(want, r); }))
          put_back("route " + RouteText(want), nl->AddRoute(want));
      }
    }
    for (int fam : {4, 6}) {
      auto have = nl->ListRules(fam);
      if (!have) continue;
      for (const auto& want : t->routing.rules) {
        if (want.family != fam) continue;
        if (std::none_of(have->begin(), have->end(),
                         [&](const auto& r) { return SameRule(want, r); }))
          put_back("rule " + std::to_string(want.priority) + " (IPv" + std::to_string(fam) + ")",
                   nl->AddRule(want));
      }
    }
    Underlay(why, since, ask_anyway);
    FollowMtu((*link)->mtu);
    Publish();
  }

  // The route is looked up with the device's fwmark, the same lookup its own packets make.
  // Example: online on one gateway, then a new gateway appears: `changed` is true and a handshake
  // is asked; online after offline asks with "the way to the endpoint is back"; the first look
  // after Start only records the path unless `ask_anyway`.
  void Underlay(const char* why, std::chrono::steady_clock::time_point since, bool ask_anyway) {
    auto found = nl->RouteTo(t->endpoint, t->fwmark);
    if (!found) {
      log::Warn("cannot look up the way to the endpoint", {{"err", found.error().message()}});
      return;
    }
    std::optional<netlink::Path> now_path = *found;
    if (now_path && now_path->ifindex == t->ifindex) now_path.reset();  // only through itself
    const bool was_online = path.has_value();
    const bool first = !looked;
    looked = true;
    const Mono now = Now();
    auto same_way = [](const netlink::Path& a, const netlink::Path& b) {
      return a.ifindex == b.ifindex && a.gateway == b.gateway && a.source == b.source;
    };
    const bool changed = now_path && was_online && !same_way(*path, *now_path);
    if (!now_path) {
      // The offline warning is logged once when the way is lost, or at the first look, not at
      // every look while it stays offline.
      if (was_online || first)
        log::Warn("offline: no way to the endpoint outside the tunnel",
                  {{"why", why}, {"ms", Ms(std::chrono::steady_clock::now() - since)}});
      path.reset();
      live.SetUnderlay(false, now);
      return;
    }
    path = now_path;
    live.SetUnderlay(true, now);
    if (first && !ask_anyway) return;
    if (!was_online || changed || ask_anyway) {
      const char* what = !was_online ? "the way to the endpoint is back"
                         : changed   ? "the way to the endpoint changed"
                                     : why;
      AskHandshake(what, since);
    }
  }

  void AskHandshake(const char* why, std::chrono::steady_clock::time_point since) {
    auto r = wgdevice::Rehandshake(t->iface, t->peer, kUapiTimeout);
    if (!r) {
      log::Error("could not ask for a fresh handshake",
                 {{"why", why}, {"err", r.error().message()}});
      return;
    }
    live.Asked(Now());
    log::Info("asked for a fresh handshake",
              {{"why", why}, {"ms", Ms(std::chrono::steady_clock::now() - since)}});
  }

  void FollowMtu(int link_mtu) {
    mtu = link_mtu;
    // The MTU is followed only when the configuration set none and the endpoint is reachable;
    // otherwise `mtu` reports the link's own value.
    if (t->mtu > 0 || !path) return;
    int path_link = 0;
    // A route without its own MTU is judged by the MTU of the link it leaves by.
    if (path->mtu == 0) {
      if (auto l = nl->GetLink(path->ifindex); l && *l) path_link = (*l)->mtu;
    }
    const int want = TunnelMtu(path->mtu, path_link);
    // Equal values make no netlink call, so repeated looks leave the link alone.
    if (want == link_mtu) return;
    if (auto r = nl->SetLink(t->ifindex, want, true); !r) {
      log::Error("could not set the tunnel's MTU",
                 {{"mtu", std::to_string(want)}, {"err", r.error().message()}});
      return;
    }
    log::Info("the tunnel's MTU follows the way to the endpoint",
              {{"mtu", std::to_string(want)}, {"was", std::to_string(link_mtu)}});
    mtu = want;
  }

  // A resume or wall-clock jump restarts liveness and redoes the whole look with a fresh handshake
  // before the counters are read.
  void Tick() {
    const ClockReading reading = clock.Now();
    const Mono now = AsMono(reading);
    if (auto jump = jumps.Check(reading)) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(jump->by).count();
      log::Info(
          jump->kind == ClockJump::kResume ? "resumed after a suspend" : "the wall clock jumped",
          {{"seconds", std::to_string(secs)}});
      live.Restart(now);
      CheckResolverFile("resume");
      // Routes, rules, MTU and the underlay again, and a fresh handshake whatever they show.
      Look("resume", true);
    }
    auto st = wgdevice::Get(t->iface, kUapiTimeout);
    if (!st) return;  // the device is going; its owner is cleaning up
    Counters c;
    for (const auto& p : st->Peers) {
      c.rx += p.RxBytes;
      c.tx += p.TxBytes;
      // The newest handshake among all peers counts, and rx and tx are summed over them.
      c.handshake_unix = std::max(c.handshake_unix, p.LastHandshakeSec);
    }
    handshake_unix = c.handshake_unix;
    const Health before = live.health();
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(reading.wall).count();
    const auto verdict = live.Observe(now, wall, c);
    // A handshake is asked for only while the endpoint has a way outside the tunnel.
    if (verdict.ask_handshake && path)
      AskHandshake("the last handshake is old", std::chrono::steady_clock::now());
    if (verdict.health != before) {
      if (verdict.health == Health::kStale)
        log::Warn("the tunnel is stale: nothing comes back from the server", {});
      else if (before == Health::kStale && verdict.health == Health::kOk)
        log::Info("the tunnel carries traffic again", {});
    }
    Publish();
  }

  // inotify events have variable length, so each is stepped over by its header plus `len`. A queue
  // overflow counts as touching the file, since its own event may have been lost.
  void OnResolverFolder() {
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    for (;;) {
      ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & IN_Q_OVERFLOW) ours = true;
        if (ev->len > 0 && resolv_name == ev->name) ours = true;
        at += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
    if (ours && !settling) {
      settling = true;
      Arm(settle_fd, kResolverSettle);
    }
  }

  // Puts the tunnel's resolver file back if another program wrote its own, until the fight is
  // given up.
  void CheckResolverFile(const char* why) {
    if (gave_up || dns.Applied() != "file" || dns.Holds()) return;
    const Mono now = Now();
    while (!rewrites.empty() && now - rewrites.front() > opts.rewrite_window) rewrites.pop_front();
    if (int(rewrites.size()) >= opts.rewrites) {
      gave_up = true;
      log::Warn("the resolver file keeps being rewritten; left to the other program",
                {{"file", dns.options().resolv_conf},
                 {"rewrites", std::to_string(rewrites.size() + 1)},
                 {"seconds", std::to_string(opts.rewrite_window.count() / 1000)}});
      Publish();
      return;
    }
    rewrites.push_back(now);
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = dns.Reapply(); !r) {
      log::Error("could not put the tunnel's resolver file back", {{"err", r.error().message()}});
      return;
    }
    log::Info("put the tunnel's resolver file back",
              {{"file", dns.options().resolv_conf},
               {"why", why},
               {"ms", Ms(std::chrono::steady_clock::now() - t0)}});
  }

  void OnResolvedBack() {
    if (auto r = dns.Reapply(); !r) {
      log::Error("could not set the tunnel's DNS in the restarted systemd-resolved",
                 {{"err", r.error().message()}});
      return;
    }
    log::Info("systemd-resolved started again; the tunnel's DNS set again", {});
  }
};

Watch::Watch(WatchOptions opts, Dns& dns, Clock& clock)
    : impl_(std::make_unique<Impl>(opts, dns, clock)) {}
Watch::~Watch() = default;

// The epoll descriptor; when it reads ready, the owner calls Handle.
int Watch::fd() const { return impl_->ep; }
Result<> Watch::Start(WatchedTunnel t) { return impl_->Start(std::move(t)); }
void Watch::Stop() { impl_->Stop(); }
bool Watch::watching() const { return impl_->t.has_value(); }
void Watch::Handle() { impl_->Handle(); }

// The eventfd adds up writes, so several Injects before a Handle yield a single Look("asked"), and
// none while nothing is watched.
void Watch::Inject() {
  uint64_t one = 1;
  (void)!::write(impl_->inject_fd, &one, sizeof one);
}

// Returns a copy taken under `mu`, so it never sees a report half written by Publish.
std::optional<WatchReport> Watch::Report() const {
  std::lock_guard lock(impl_->mu);
  return impl_->report;
}

}  // namespace norvessa::tunneld
