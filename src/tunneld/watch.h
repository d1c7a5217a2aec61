// Internal to tunneld: the watch over a tunnel that is up, from its start to its end. It hears
// the kernel's news of links, addresses, routes and rules (both families), waits `debounce`
// after the first of a burst, then looks at the whole state and acts on what differs from what
// the tunnel needs:
// - the tunnel link down, an address of it, a route of the service's table or a rule at its
//   priorities gone (a network manager does this after a resume): put back, and logged;
// - no route to the endpoint outside the tunnel (a lookup carrying the device's mark): the
//   tunnel is offline; when a route comes back, or the way to the endpoint changes (another
//   uplink, another source address), a fresh handshake is asked for at once, on the same
//   wireguard-go;
// - unless the configuration sets an MTU, the link's MTU follows the route to the endpoint: its
//   MTU (or its link's) minus 80, 1420 when nothing is known, never below 1280.
// Every `tick` it reads the device's counters for the liveness rules, and the clocks: a suspend
// or a jump of the wall clock makes it look at everything again (the resolver file too) and ask
// for a fresh handshake. With a rewritten resolver file it watches the file's folder and puts
// the tunnel's file back when someone else writes it, until more than `rewrites` within
// `rewrite_window` make it give up (logged once, reported as `dns_overridden`); under
// systemd-resolved a resolved that starts again gets the link's settings again.
//
// Everything runs on the caller's thread: `fd` becomes readable when there is work, and
// `Handle` does it without blocking on anything but the kernel, the device and the resolver.
// The kill switch is never touched. Only `Report` and `Inject` may be called from other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "netaddr/netaddr.h"
#include "tunneld/dns.h"
#include "tunneld/liveness.h"
#include "tunneld/routing.h"
#include "wgdevice/wgdevice.h"

namespace norvessa::tunneld {

// What the watch keeps in place; nothing of it is secret.
struct WatchedTunnel {
  std::string iface;
  int ifindex = 0;
  Routes routing;                          // the service's routes and rules (PlanRoutes)
  uint32_t table = 0;                      // the service's table, which holds those routes
  std::vector<netaddr::Prefix> addresses;  // the link's own
  int mtu = 0;                             // the configuration's; 0: follow the path
  netaddr::Addr endpoint;
  uint32_t fwmark = 0;
  wgdevice::HandshakeTarget peer;
};

struct WatchOptions {
  std::chrono::milliseconds debounce{1000};
  std::chrono::milliseconds tick{2000};
  int rewrites = 10;
  std::chrono::milliseconds rewrite_window{5000};
  LivenessRules liveness;
};

// What the status answer reports of the watch.
struct WatchReport {
  Health health = Health::kOk;
  bool dns_overridden = false;
  int mtu = 0;
  bool underlay = true;    // a way to the endpoint outside the tunnel
  bool handshake = false;  // the device has completed a handshake
};

class Watch {
 public:
  Watch(WatchOptions opts, Dns& dns, Clock& clock);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Pollable for as long as the watch lives, whether or not a tunnel is watched.
  int fd() const;
  // Starts watching: subscribes, looks once (without asking for a handshake) and fixes the MTU.
  Result<> Start(WatchedTunnel t);
  // Stops watching and closes the subscriptions; harmless when not watching.
  void Stop();
  bool watching() const;
  // Does what is due. Call when `fd` is readable.
  void Handle();
  // Asks for a look at everything as soon as the owner's thread gets to it.
  void Inject();
  // nullopt while nothing is watched.
  std::optional<WatchReport> Report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The tunnel's MTU for the way to its endpoint: the route's own MTU, else its link's, minus 80;
// 1420 when neither is known; never below 1280 (IPv6 needs that much).
int TunnelMtu(int route_mtu, int link_mtu);

}  // namespace norvessa::tunneld
