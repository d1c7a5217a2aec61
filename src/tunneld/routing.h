// Internal to tunneld: what the service installs in the kernel's routing for one tunnel, and
// removing it again. Every route of the tunnel lives in the service's own table `table`, never
// in main, so no route of the machine's (a kernel prefix route, a container bridge) is ever
// replaced, and all the service made is that table plus two rules per family:
// - `priority`: lookup main with suppress_prefixlength 0, so the machine's own specific routes
//   keep their precedence and only main's default is passed over;
// - `priority + 1`: packets without the device's mark `table` look up `table`, which holds the
//   AllowedIPs routes via the tunnel. The device's own packets carry the mark and so reach the
//   endpoint through main even where the endpoint lies inside AllowedIPs.
// A configuration without an IPv6 address gets an unreachable IPv6 default in `table` (and the
// IPv6 rules), so IPv6 finds no way out beside the tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "netlink/netlink.h"
#include "wgconf/wgconf.h"

namespace norvessa::tunneld {

struct RoutingPlan {
  std::string iface;
  uint32_t table = 0;
  uint32_t priority = 0;
};

// The routes and rules ApplyRouting makes for `cfg` on link `ifindex`: the whole of what the
// service adds to the kernel's routing besides the link and its addresses.
struct Routes {
  std::vector<netlink::Route> routes;
  std::vector<netlink::Rule> rules;
};
Routes PlanRoutes(const RoutingPlan& plan, const wgconf::Config& cfg, int ifindex);

// Addresses, MTU, link up, routes and rules for a device that exists. Routes are created
// exclusively: one that exists already fails the call rather than being replaced.
Result<> ApplyRouting(netlink::Socket& nl, const RoutingPlan& plan, const wgconf::Config& cfg);

// Deletes the link, both families' rules at the plan's priorities and every route of its table.
// Carries on past failures and reports the first.
Result<> RemoveRouting(netlink::Socket& nl, const RoutingPlan& plan);

}  // namespace norvessa::tunneld
