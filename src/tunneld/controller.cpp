// The one tunnel: connect, disconnect and cleanup run on the controller's own thread, which
// also watches the wireguard-go child and cleans up when it dies.
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "core/log.h"
#include "killswitch/killswitch.h"
#include "netaddr/netaddr.h"
#include "netlink/netlink.h"
#include "tunneld/dns.h"
#include "tunneld/portal.h"
#include "tunneld/routing.h"
#include "tunneld/tunneld.h"
#include "tunneld/watch.h"
#include "wgconf/wgconf.h"
#include "wgdevice/wgdevice.h"

namespace norvessa::tunneld {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kUapiTimeout = std::chrono::seconds(2);
constexpr auto kStatusUapiTimeout = std::chrono::milliseconds(1000);
constexpr auto kPortalLimit = std::chrono::milliseconds(5000);
// A name's first few addresses are enough for one request; the kill switch lets out no more.
constexpr size_t kMaxPortalAddresses = 4;

struct Resolved {
  netaddr::Addr addr;
  std::string text;  // "ip:port" or "[ip]:port", as the UAPI takes it
};

Resolved Numeric(const netaddr::Addr& a, uint16_t port) {
  std::string ip = netaddr::ToString(a);
  return {a,
          a.family == 6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port)};
}

// Resolves the endpoint's host once, to a numeric address: before the firewall goes on.
Result<Resolved> ResolveEndpoint(const std::string& host, uint16_t port) {
  std::string h = host;
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (auto lit = netaddr::ParseAddr(h)) return Numeric(*lit, port);
  auto found = netaddr::Lookup(h, 1);
  if (!found) {
    return Fail(CodedError(
        kCodeEndpoint,
        "the server's address \"" + h + "\" could not be resolved: " + found.error().message()));
  }
  return Numeric(found->front(), port);
}

// What the kill switch lets the caller reach outside the tunnel: the account service.
struct Control {
  std::vector<netaddr::Addr> addrs;
  uint16_t port = 0;
  uint32_t uid = 0;
};

// A handful of addresses is what a name resolves to; more is no account service.
constexpr size_t kMaxControlAddresses = 16;

}  // namespace

Error CodedError(std::string_view code, std::string text) {
  return Error::WithPayload(std::move(text), Coded{std::string(code)});
}

namespace {

// The request's account service, numeric only: nothing is resolved once the kill switch is on.
Result<Control> ParseControlAccess(const std::optional<svcapi::ControlAccess>& in) {
  Control out;
  if (!in) return out;
  auto bad = [](std::string what) {
    return Fail(CodedError(kCodeBadRequest, "control_access: " + std::move(what)));
  };
  if (in->Port < 1 || in->Port > 65535) return bad("port " + std::to_string(in->Port));
  if (in->Addresses.empty() || in->Addresses.size() > kMaxControlAddresses)
    return bad("from 1 to " + std::to_string(kMaxControlAddresses) + " addresses");
  for (const auto& a : in->Addresses) {
    auto addr = netaddr::ParseAddr(a);
    if (!addr || a.find('\0') != std::string::npos)
      return bad("\"" + a.substr(0, 64) + "\" is not a numeric address");
    out.addrs.push_back(*addr);
  }
  out.port = uint16_t(in->Port);
  return out;
}

}  // namespace

struct Controller::Impl {
  Options opts;
  RoutingPlan plan;

  // What status reports; written by the worker, read by any thread.
  struct Published {
    bool up = false;
    std::string assigned_ip;
    std::string endpoint;
  };
  std::mutex pub_mu;
  Published pub;

  // Worker-only state.
  std::unique_ptr<wgdevice::Process> device;
  std::unique_ptr<netlink::Socket> nl;
  Dns dns{DnsOptions{}};
  std::unique_ptr<Clock> clock =
      opts.dev_clock_file.empty() ? SystemClock() : SleptFileClock(opts.dev_clock_file);
  Watch watch{WatchOptions{}, dns, *clock};

  // The captive-portal check: where it asks (none when not set or not understood), the
  // addresses that host had when it could last be resolved (kept: a connect that replaces a
  // tunnel behind the kill switch cannot resolve), and when to ask. A check runs on a thread of
  // its own, which only touches `shared`: a disconnect never waits for it.
  struct PortalShared {
    std::mutex mu;
    bool busy = false;
    uint64_t tunnel = 0;  // bumped by every teardown: an answer for an old tunnel is dropped
    bool portal = false;
  };
  std::optional<PortalTarget> portal_target;
  std::vector<netaddr::Addr> portal_addrs;
  PortalSchedule portal_schedule;
  std::shared_ptr<PortalShared> portal = std::make_shared<PortalShared>();

  std::mutex q_mu;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread worker;

  explicit Impl(Options o) : opts(std::move(o)) {
    plan = RoutingPlan{opts.iface, opts.table, opts.rule_priority};
    dns = Dns(DnsOptions{opts.dns_backend, opts.resolv_conf, opts.resolvconf, opts.iface,
                         opts.resolved_bus, opts.state_dir});
    if (!opts.portal_check.empty()) {
      if (auto t = ParsePortalUrl(opts.portal_check))
        portal_target = *t;
      else
        log::Error("no captive-portal check", {{"err", t.error().message()}});
    }
    worker = std::thread([this] { Loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(q_mu);
      stopping = true;
    }
    Wake();
    worker.join();
    ::close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Runs `fn` on the worker and waits for it; refused once stopping.
  template <class T>
  Result<T> Run(std::function<Result<T>()> fn) {
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(fn));
    auto fut = task->get_future();
    {
      std::lock_guard lock(q_mu);
      if (stopping) return Fail("the tunnel service is stopping");
      queue.push_back([task] { (*task)(); });
    }
    Wake();
    return fut.get();
  }

  void Loop() {
    for (;;) {
      pollfd p[3] = {{wake_fd, POLLIN, 0},
                     {device ? device->exit_fd() : -1, POLLIN, 0},
                     {watch.fd(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR) continue;
      if (p[1].revents && device && !device->Alive()) {
        log::Warn("wireguard-go exited; removing the tunnel", {{"iface", opts.iface}});
        (void)TearDown();
      }
      if (p[2].revents) {
        watch.Handle();
        MaybeCheckPortal();
      }
      uint64_t v;
      (void)!::read(wake_fd, &v, sizeof v);
      for (;;) {
        std::function<void()> job;
        {
          std::lock_guard lock(q_mu);
          if (queue.empty()) {
            if (stopping) return;
            break;
          }
          job = std::move(queue.front());
          queue.pop_front();
        }
        job();
      }
    }
  }

  Result<> EnsureNetlink() {
    if (nl) return {};
    auto s = netlink::Socket::Open();
    if (!s) return Fail(s.error());
    nl = std::move(*s);
    return {};
  }

  void SetPublished(Published p) {
    std::lock_guard lock(pub_mu);
    pub = std::move(p);
  }

  killswitch::Nft Nft() const { return {opts.nft, opts.nft_table}; }

  struct TornDown {
    Result<> routing;  // the link, rules and routes
    Result<> dns;      // the system's own DNS back
  };

  // Everything down: the child, the link, rules and routes, the UAPI socket file. The kill
  // switch stays: only a clean disconnect, or a connect without it, removes it (fail closed).
  TornDown TearDown() {
    watch.Stop();
    portal_schedule.Reset();
    {
      std::lock_guard lock(portal->mu);
      ++portal->tunnel;
      portal->portal = false;
    }
    SetPublished({});
    // Before the link goes: systemd-resolved reverts a link by its index.
    auto restored = dns.Restore();
    if (!restored) log::Error("could not restore DNS", {{"err", restored.error().message()}});
    if (device) device->Stop();
    device.reset();
    wgdevice::RemoveStaleSocket(opts.iface);
    if (auto r = EnsureNetlink(); !r) return {Fail(r.error()), restored};
    return {RemoveRouting(*nl, plan), restored};
  }

  Result<> RemoveKillSwitch(std::string_view why) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = killswitch::Remove(Nft());
    if (!r) return r;
    log::Info("kill switch off",
              {{"table", opts.nft_table},
               {"why", std::string(why)},
               {"ms", fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(
                                                std::chrono::steady_clock::now() - t0)
                                                .count())}});
    return r;
  }

  Result<> InstallKillSwitch(const wgconf::Config& cfg, const Resolved& endpoint,
                             const std::vector<netaddr::Prefix>& lan, const Control& control) {
    killswitch::Plan p;
    p.control = control.addrs;
    p.control_port = control.port;
    p.control_uid = control.uid;
    if (portal_target) {
      p.portal = portal_addrs;
      p.portal_port = portal_target->port;
    }
    p.table = opts.nft_table;
    p.iface = opts.iface;
    p.fwmark = opts.table;
    p.endpoint = endpoint.addr;
    p.endpoint_port = cfg.Peer.Endpoint->port;
    p.addresses = cfg.Addresses;
    p.allowed = cfg.Peer.AllowedIPs;
    p.lan = lan;
    for (const auto& d : cfg.DNS)
      if (auto a = netaddr::ParseAddr(d)) p.dns.push_back(*a);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = killswitch::Install(Nft(), p);
    if (!r) return r;
    log::Info("kill switch on",
              {{"table", opts.nft_table},
               {"ms", fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(
                                                std::chrono::steady_clock::now() - t0)
                                                .count())}});
    return r;
  }

  Result<svcapi::ConnectResponse> DoConnect(const svcapi::ConnectRequest& req, uint32_t uid) {
    const auto start = std::chrono::steady_clock::now();
    // Everything that can refuse runs before anything changes.
    auto cfg = wgconf::Parse(req.WGConf);
    if (!cfg) return Fail(cfg.error());
    if (auto r = wgconf::Reconcile(*cfg, req.PrivateKey, req.PresharedKeyHex); !r)
      return Fail(r.error());
    const std::string host = req.EndpointIP.empty() ? cfg->Peer.Endpoint->host : req.EndpointIP;
    auto endpoint = ResolveEndpoint(host, cfg->Peer.Endpoint->port);
    if (!endpoint) return Fail(endpoint.error());
    std::vector<netaddr::Prefix> lan;
    for (const auto& l : req.LANSubnets) {
      auto pfx = netaddr::ParsePrefix(l);
      if (!pfx)
        return Fail(CodedError(kCodeBadRequest, "lan_subnets: \"" + l + "\" is not a range"));
      lan.push_back(*pfx);
    }
    auto control = ParseControlAccess(req.ControlAccess);
    if (!control) return Fail(control.error());
    control->uid = uid;
    if (auto r = EnsureNetlink(); !r) return Fail(CodedError(kCodeRouting, r.error().message()));

    if (device || LinkPresent()) {
      log::Info("replacing the tunnel", {{"iface", opts.iface}});
      (void)TearDown();
    }
    std::vector<std::string> servers, domains;
    for (const auto& d : cfg->DNS) {
      if (auto a = netaddr::ParseAddr(d))
        servers.push_back(netaddr::ToString(*a));  // canonical, never the received text
      else
        domains.push_back(d);
    }

    // The kill switch is set on a thread of its own while wireguard-go starts here (the device
    // takes the longest of a connect, and nftables' work would otherwise add to it), and the
    // resolver file's backup made after it. The kill switch is on before the device gets its
    // keys and peer, before any route or rule points into the tunnel and before DNS changes: a
    // device without configuration sends nothing, so nothing can leave in between. A kill
    // switch that was on before this connect stays on when it fails.
    using Ms = std::chrono::duration<double, std::milli>;
    struct Ahead {
      bool guarded_before = true;  // when nft cannot tell, taken as on: a failure leaves it be
      std::optional<Error> failed;
      std::string step;
      bool guard_on = false;  // read back from the kernel, which is what the answer reports
      Ms took{};
    };
    auto ahead_job = std::async(std::launch::async, [&, kill_switch = req.KillSwitch]() {
      // Until it is joined, only this thread touches nftables, the portal's addresses and DNS.
      Ahead a;
      const auto g0 = std::chrono::steady_clock::now();
      a.guarded_before = killswitch::Query(Nft()).value_or(true);
      ResolvePortal(a.guarded_before);
      if (kill_switch) {
        if (auto r = InstallKillSwitch(*cfg, *endpoint, lan, *control); !r)
          a.failed = r.error(), a.step = "could not turn on the kill switch";
      } else if (a.guarded_before) {
        if (auto r = RemoveKillSwitch("connect without it"); !r)
          a.failed = r.error(), a.step = "could not turn off the kill switch";
      }
      a.guard_on = killswitch::Installed(Nft());
      a.took = std::chrono::steady_clock::now() - g0;
      // A failure here is met again, and reported, by the Apply below.
      if (!a.failed) (void)dns.Prepare(servers, domains);
      return a;
    });
    // Every way out of here, and every step after the device's start, waits for it first.
    std::optional<Ahead> ahead;
    auto join_ahead = [&]() -> Ahead& {
      if (!ahead) ahead = ahead_job.get();
      return *ahead;
    };
    auto undo = [&](std::string_view code, std::string what, const Error& e) {
      const bool guarded_before = join_ahead().guarded_before;
      log::Error("connect failed", {{"iface", opts.iface}, {"step", what}, {"err", e.message()}});
      (void)TearDown();
      if (!guarded_before) (void)RemoveKillSwitch("the connect that turned it on failed");
      return Fail(CodedError(code, what + ": " + e.message()));
    };

    const auto t0 = std::chrono::steady_clock::now();
    auto proc = wgdevice::Process::Start(opts.wireguard_go, opts.iface,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::milliseconds(kStartTimeout)));
    if (!proc) return undo(kCodeDevice, "could not start WireGuard", proc.error());
    device = std::move(*proc);
    const auto t1 = std::chrono::steady_clock::now();
    if (Ahead& a = join_ahead(); a.failed) return undo(kCodeFirewall, a.step, *a.failed);
    const auto t1g = std::chrono::steady_clock::now();

    // The mark always: the kill switch lets the endpoint through by it, and policy routing
    // (a default route, or IPv6 made unreachable) keeps the device's own packets off the tunnel.
    std::string set = wgdevice::SetRequest(*cfg, endpoint->text, opts.table);
    auto answer = wgdevice::Exchange(opts.iface, set, kUapiTimeout);
    encoding::Wipe(set);
    if (!answer) return undo(kCodeDevice, "could not configure WireGuard", answer.error());
    auto code = wgdevice::ParseSetAnswer(*answer);
    if (!code || *code != 0) {
      Error e = code ? Error("the device answered errno " + std::to_string(*code)) : code.error();
      return undo(kCodeDevice, "could not configure WireGuard", e);
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (auto r = ApplyRouting(*nl, plan, *cfg); !r)
      return undo(kCodeRouting, "could not set up routing", r.error());
    const auto t3 = std::chrono::steady_clock::now();
    if (auto r = dns.Apply(servers, domains); !r)
      return undo(kCodeDns, "could not set the tunnel's DNS", r.error());
    const auto t4 = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return fmt::format("{:.3f}", Ms(d).count()); };

    SetPublished({true, netaddr::ToString(cfg->Addresses.front().addr), endpoint->text});
    StartWatch(*cfg, *endpoint);
    log::Info("tunnel up", {{"iface", opts.iface},
                            {"endpoint", endpoint->text},
                            {"address", netaddr::ToString(cfg->Addresses.front())},
                            {"psk", cfg->Peer.PresharedKey ? "yes" : "no"},
                            {"device_ms", ms(t1 - t0)},
                            {"configure_ms", ms(t2 - t1g)},
                            {"routing_ms", ms(t3 - t2)},
                            {"dns_ms", ms(t4 - t3)},
                            {"guard_ms", ms(ahead->took)},
                            {"ahead_wait_ms", ms(t1g - t1)},
                            {"before_device_ms", ms(t0 - start)},
                            {"total_ms", ms(std::chrono::steady_clock::now() - start)},
                            {"dns", dns.Applied().empty() ? "none" : dns.Applied()}});
    return svcapi::ConnectResponse{opts.iface, ahead->guard_on};
  }

  // A tunnel that could not be watched still carries traffic: it is kept, and said so.
  void StartWatch(const wgconf::Config& cfg, const Resolved& endpoint) {
    WatchedTunnel t;
    t.iface = opts.iface;
    t.ifindex = netlink::LinkIndex(opts.iface);
    t.routing = PlanRoutes(plan, cfg, t.ifindex);
    t.table = plan.table;
    t.addresses = cfg.Addresses;
    t.mtu = cfg.MTU;
    t.endpoint = endpoint.addr;
    t.fwmark = opts.table;
    t.peer = {cfg.Peer.PublicKey.Hex(), endpoint.text, cfg.Peer.PersistentKeepalive};
    if (auto r = watch.Start(std::move(t)); !r)
      log::Error("the tunnel is up but not watched", {{"err", r.error().message()}});
  }

  // The check host's addresses, while DNS still works: not once a kill switch is on (it lets
  // no lookup out), when those found before are kept.
  void ResolvePortal(bool guarded) {
    if (!portal_target) return;
    if (auto lit = netaddr::ParseAddr(portal_target->host)) {
      portal_addrs = {*lit};
      return;
    }
    if (guarded) {
      if (portal_addrs.empty())
        log::Warn("no captive-portal check for this tunnel: its host was never resolved",
                  {{"host", portal_target->host}});
      return;
    }
    auto found = netaddr::Lookup(portal_target->host, kMaxPortalAddresses);
    if (!found) {
      log::Warn("the captive-portal check's host could not be resolved; the last addresses kept",
                {{"host", portal_target->host}, {"err", found.error().message()}});
      return;
    }
    portal_addrs = std::move(*found);
  }

  // After each look of the watch: a tunnel whose underlay is up but whose handshakes do not
  // complete gets a portal check when one is due; one that completes them has no portal.
  void MaybeCheckPortal() {
    if (!portal_target || portal_addrs.empty()) return;
    const auto w = watch.Report();
    const bool waiting =
        device && w && w->underlay && (!w->handshake || w->health == Health::kStale);
    bool busy = false;
    uint64_t tunnel = 0;
    {
      std::lock_guard lock(portal->mu);
      if (!waiting) portal->portal = false;
      busy = portal->busy;
      tunnel = portal->tunnel;
    }
    if (!portal_schedule.Due(std::chrono::steady_clock::now(), waiting, busy)) return;
    {
      std::lock_guard lock(portal->mu);
      portal->busy = true;
    }
    const netaddr::Addr addr = portal_addrs.front();
    log::Info("the tunnel's handshakes do not complete; asking whether a captive portal holds it",
              {{"check", opts.portal_check}});
    std::thread([shared = portal, addr, t = *portal_target, mark = opts.table, tunnel] {
      const PortalAnswer answer = CheckPortal(addr, t, mark, kPortalLimit);
      bool changed = false, now = false;
      {
        std::lock_guard lock(shared->mu);
        shared->busy = false;
        if (shared->tunnel != tunnel) return;
        now = answer == PortalAnswer::kPortal;
        changed = shared->portal != now;
        shared->portal = now;
      }
      const char* what = answer == PortalAnswer::kPortal ? "portal"
                         : answer == PortalAnswer::kNone ? "none"
                                                         : "no answer";
      if (changed && now)
        log::Warn("a captive portal holds the network: its user must sign in", {{"check", what}});
      else
        log::Info("captive-portal check", {{"answer", what}});
    }).detach();
  }

  bool LinkPresent() { return netlink::LinkIndex(opts.iface) != 0; }

  // A link, a rule at our priorities or a route in our table.
  bool LeftoversPresent() {
    if (LinkPresent() || dns.BackupPresent()) return true;
    if (!EnsureNetlink()) return false;
    for (int fam : {4, 6}) {
      if (auto rules = nl->ListRules(fam)) {
        for (const auto& r : *rules)
          if (r.priority == plan.priority || r.priority == plan.priority + 1) return true;
      }
      if (auto routes = nl->ListRoutes(fam, plan.table); routes && !routes->empty()) return true;
    }
    return false;
  }
};

Controller::Controller(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
Controller::~Controller() = default;

const Options& Controller::options() const { return impl_->opts; }

Result<> Controller::RemoveLeftovers() {
  return impl_->Run<void>([this]() -> Result<> {
    const bool found = impl_->LeftoversPresent();
    auto r = impl_->TearDown();
    if (found) log::Info("removed a tunnel left by an earlier run", {{"iface", impl_->opts.iface}});
    if (killswitch::Installed(impl_->Nft()))
      log::Info("kept the kill switch an earlier run left on", {{"table", impl_->opts.nft_table}});
    return r.routing ? r.dns : r.routing;
  });
}

Result<svcapi::ConnectResponse> Controller::Connect(const svcapi::ConnectRequest& req,
                                                    uint32_t caller_uid) {
  return impl_->Run<svcapi::ConnectResponse>([&]() { return impl_->DoConnect(req, caller_uid); });
}

Result<> Controller::Disconnect(const svcapi::DisconnectRequest& req) {
  if (!req.AfterDisconnect.empty()) {
    return Fail(CodedError(kCodeAfterDisconnect,
                           "after_disconnect \"" + req.AfterDisconnect + "\" is not supported"));
  }
  return impl_->Run<void>([this]() -> Result<> {
    bool was_up = impl_->device != nullptr;
    auto r = impl_->TearDown();
    if (was_up) log::Info("tunnel down", {{"iface", impl_->opts.iface}});
    if (!r.routing)
      return Fail(
          CodedError(kCodeRouting, "could not remove the tunnel: " + r.routing.error().message()));
    // Only after the routes are gone: a clean disconnect is the one way the guard comes off.
    // DNS has no say in it: a resolver file that could not be put back must not keep the
    // machine offline.
    if (auto k = impl_->RemoveKillSwitch("disconnect"); !k)
      return Fail(
          CodedError(kCodeFirewall, "could not turn off the kill switch: " + k.error().message()));
    if (!r.dns)
      return Fail(CodedError(kCodeDns, "could not restore DNS: " + r.dns.error().message()));
    return {};
  });
}

svcapi::StatusResponse Controller::Status() {
  Impl::Published p;
  {
    std::lock_guard lock(impl_->pub_mu);
    p = impl_->pub;
  }
  svcapi::StatusResponse out;
  out.KillSwitchOn = killswitch::Installed(impl_->Nft());
  if (!p.up) return out;
  auto st = wgdevice::Get(impl_->opts.iface, kStatusUapiTimeout);
  if (!st) return out;  // the device is gone; the worker is already cleaning up
  out.Connected = true;
  out.AssignedIP = p.assigned_ip;
  out.Endpoint = p.endpoint;
  for (const auto& peer : st->Peers) {
    out.BytesRx += peer.RxBytes;
    out.BytesTx += peer.TxBytes;
    out.LastHandshake = std::max(out.LastHandshake, peer.LastHandshakeSec);
  }
  if (out.LastHandshake > 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    out.HandshakeAgeSeconds = std::max<int64_t>(0, now - out.LastHandshake);
  }
  if (auto w = impl_->watch.Report()) {
    out.Health = std::string(HealthName(w->health));
    out.DNSOverridden = w->dns_overridden;
    out.MTU = w->mtu;
  }
  {
    std::lock_guard lock(impl_->portal->mu);
    out.CaptivePortal = impl_->portal->portal;
  }
  return out;
}

void Controller::Shutdown() {
  // The teardown is queued and the door closed in one step, so no connect can slip in after it.
  auto task = std::make_shared<std::packaged_task<void()>>([this] {
    (void)impl_->TearDown();
    log::Info("tunnel service stopped; the tunnel removed, a kill switch kept",
              {{"iface", impl_->opts.iface}});
  });
  auto done = task->get_future();
  {
    std::lock_guard lock(impl_->q_mu);
    if (impl_->stopping) return;
    impl_->queue.push_back([task] { (*task)(); });
    impl_->stopping = true;
  }
  impl_->Wake();
  done.wait();
}

}  // namespace norvessa::tunneld
