#include "tunneld/routing.h"

#include <algorithm>

namespace norvessa::tunneld {

namespace {
constexpr int kDefaultMTU = 1420;
constexpr uint32_t kMainTable = 254;
}  // namespace

Routes PlanRoutes(const RoutingPlan& plan, const wgconf::Config& cfg, int ifindex) {
  Routes out;
  bool family_routed[2] = {false, false};
  auto add = [&](const netlink::Route& r) {
    // Entries equal once masked would collide in an exclusive create: one route each.
    for (const auto& have : out.routes)
      if (have.family == r.family && have.dst == r.dst) return;
    out.routes.push_back(r);
    family_routed[r.family == 6] = true;
  };
  for (const auto& p : cfg.Peer.AllowedIPs)
    add(netlink::Route{p.addr.family, p.Masked(), ifindex, plan.table, false});
  // Without an IPv6 address the tunnel cannot carry IPv6, and IPv6 must not leave beside it:
  // every unmarked IPv6 packet that main's specific routes do not claim meets an unreachable
  // default.
  const bool has_v6 = std::any_of(cfg.Addresses.begin(), cfg.Addresses.end(),
                                  [](const auto& a) { return a.addr.family == 6; });
  if (!has_v6) {
    out.routes.erase(std::remove_if(out.routes.begin(), out.routes.end(),
                                    [](const auto& r) { return r.family == 6 && r.dst.bits == 0; }),
                     out.routes.end());
    add(netlink::Route{6, netaddr::Prefix{netaddr::Addr{6, {}}, 0}, 0, plan.table, true});
  }
  for (int fam : {4, 6}) {
    if (!family_routed[fam == 6]) continue;
    out.rules.push_back(netlink::Rule{fam, plan.priority, kMainTable, 0, false, 0});
    out.rules.push_back(netlink::Rule{fam, plan.priority + 1, plan.table, plan.table, true, -1});
  }
  return out;
}

Result<> ApplyRouting(netlink::Socket& nl, const RoutingPlan& plan, const wgconf::Config& cfg) {
  const int idx = netlink::LinkIndex(plan.iface);
  if (idx == 0) return Fail("link " + plan.iface + " is gone");
  for (const auto& a : cfg.Addresses)
    if (auto r = nl.AddAddress(idx, a); !r) return Fail(r.error());
  if (auto r = nl.SetLink(idx, cfg.MTU > 0 ? cfg.MTU : kDefaultMTU, true); !r)
    return Fail(r.error());

  const Routes made = PlanRoutes(plan, cfg, idx);
  if (std::any_of(made.rules.begin(), made.rules.end(),
                  [](const auto& r) { return r.family == 4; })) {
    // Replies to marked packets must pass the reverse-path check with their mark.
    if (auto r = netlink::SetSysctl("/proc/sys/net/ipv4/conf/all/src_valid_mark", "1"); !r)
      return Fail(r.error());
  }
  // The routes before the rules that lead to them, so no packet meets a half-filled table.
  for (const auto& route : made.routes)
    if (auto r = nl.AddRoute(route); !r) return Fail(r.error());
  for (const auto& rule : made.rules)
    if (auto r = nl.AddRule(rule); !r) return Fail(r.error());
  return {};
}

Result<> RemoveRouting(netlink::Socket& nl, const RoutingPlan& plan) {
  Result<> first;
  auto keep = [&](Result<> r) {
    if (!r && first) first = r;
  };
  // Rules first, so unmarked traffic is back on main's routes before the table empties.
  for (int fam : {4, 6}) {
    keep(nl.DeleteRules(fam, plan.priority));
    keep(nl.DeleteRules(fam, plan.priority + 1));
  }
  keep(nl.DeleteLink(plan.iface));
  for (int fam : {4, 6}) keep(nl.FlushTable(fam, plan.table));
  return first;
}

}  // namespace norvessa::tunneld
