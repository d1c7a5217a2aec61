// Internal to tunneld: what the service installs in the kernel's routing for one tunnel, and
// removing it again. A default route (an AllowedIPs entry of /0) gets policy routing: the
// device marks its own packets with `table`, rule `priority` sends everything to main with
// suppress_prefixlength 0 (so main's own default is ignored), rule `priority + 1` sends
// unmarked packets to `table`, which holds the default via the tunnel. Other AllowedIPs are
// routed in main as given. A configuration without an IPv6 address gets the two IPv6 rules
// and an unreachable IPv6 default in `table`, so IPv6 finds no way out beside the tunnel.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "netlink/netlink.h"
#include "wgconf/wgconf.h"

namespace norvessa::tunneld {

struct RoutingPlan {
  std::string iface;
  uint32_t table = 0;
  uint32_t priority = 0;
};

// Whether the configuration routes a whole family through the tunnel (needs the fwmark).
bool HasDefaultRoute(const wgconf::Config& cfg);

// Addresses, MTU, link up, routes and rules for a device that exists.
Result<> ApplyRouting(netlink::Socket& nl, const RoutingPlan& plan, const wgconf::Config& cfg);

// Deletes the link, both families' rules at the plan's priorities and every route of its table.
// Carries on past failures and reports the first.
Result<> RemoveRouting(netlink::Socket& nl, const RoutingPlan& plan);

}  // namespace norvessa::tunneld
