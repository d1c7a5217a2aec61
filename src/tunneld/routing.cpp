#include "tunneld/routing.h"

#include <algorithm>

namespace norvessa::tunneld {

namespace {
constexpr int kDefaultMTU = 1420;
constexpr uint32_t kMainTable = 254;
}  // namespace

bool HasDefaultRoute(const wgconf::Config& cfg) {
  for (const auto& p : cfg.Peer.AllowedIPs)
    if (p.IsDefault()) return true;
  return false;
}

Result<> ApplyRouting(netlink::Socket& nl, const RoutingPlan& plan, const wgconf::Config& cfg) {
  const int idx = netlink::LinkIndex(plan.iface);
  if (idx == 0) return Fail("link " + plan.iface + " is gone");
  for (const auto& a : cfg.Addresses)
    if (auto r = nl.AddAddress(idx, a); !r) return Fail(r.error());
  if (auto r = nl.SetLink(idx, cfg.MTU > 0 ? cfg.MTU : kDefaultMTU, true); !r)
    return Fail(r.error());

  bool default_family[2] = {false, false};
  for (const auto& p : cfg.Peer.AllowedIPs) {
    const int fam = p.addr.family;
    if (p.IsDefault()) {
      default_family[fam == 6] = true;
      continue;
    }
    netlink::Route r{fam, p.Masked(), idx, kMainTable, false};
    if (auto res = nl.AddRoute(r); !res) return Fail(res.error());
  }
  // Without an IPv6 address the tunnel cannot carry IPv6, and IPv6 must not leave beside it:
  // every unmarked IPv6 packet that main's specific routes do not claim meets an unreachable
  // default.
  const bool has_v6 = std::any_of(cfg.Addresses.begin(), cfg.Addresses.end(),
                                  [](const auto& a) { return a.addr.family == 6; });
  const bool v6_unreachable = !has_v6;
  if (v6_unreachable) default_family[1] = true;
  for (int fam : {4, 6}) {
    if (!default_family[fam == 6]) continue;
    if (fam == 4) {
      // Replies to marked packets must pass the reverse-path check with their mark.
      if (auto r = netlink::SetSysctl("/proc/sys/net/ipv4/conf/all/src_valid_mark", "1"); !r)
        return Fail(r.error());
    }
    const bool unreachable = fam == 6 && v6_unreachable;
    netlink::Route def{fam, netaddr::Prefix{netaddr::Addr{fam, {}}, 0}, unreachable ? 0 : idx,
                       plan.table, unreachable};
    if (auto r = nl.AddRoute(def); !r) return Fail(r.error());
    netlink::Rule suppress{fam, plan.priority, kMainTable, 0, false, 0};
    if (auto r = nl.AddRule(suppress); !r) return Fail(r.error());
    netlink::Rule marked{fam, plan.priority + 1, plan.table, plan.table, true, -1};
    if (auto r = nl.AddRule(marked); !r) return Fail(r.error());
  }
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
