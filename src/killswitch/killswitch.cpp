// The ruleset text. Pure: the same plan always gives the same text, so it can be checked with
// `nft -c` and compared in tests.
#include "killswitch/killswitch.h"

#include <fmt/format.h>

#include <algorithm>

namespace norvessa::killswitch {

namespace {

bool Contains(const netaddr::Prefix& outer, const netaddr::Prefix& inner) {
  if (outer.addr.family != inner.addr.family || outer.bits > inner.bits) return false;
  netaddr::Prefix cut{inner.addr, outer.bits};
  return cut.Masked().addr == outer.Masked().addr;
}

// One family's prefixes, masked, without duplicates or ranges inside others: nft refuses
// overlapping intervals in one set.
std::vector<netaddr::Prefix> Normalised(const std::vector<netaddr::Prefix>& in, int family) {
  std::vector<netaddr::Prefix> fam;
  for (const auto& p : in)
    if (p.addr.family == family) fam.push_back(p.Masked());
  std::vector<netaddr::Prefix> out;
  for (size_t i = 0; i < fam.size(); ++i) {
    bool inside = false;
    for (size_t j = 0; j < fam.size() && !inside; ++j) {
      if (i == j) continue;
      // Of two equal prefixes the first is kept.
      inside = Contains(fam[j], fam[i]) && (fam[j] != fam[i] || j < i);
    }
    if (!inside) out.push_back(fam[i]);
  }
  return out;
}

std::string Set(const std::vector<netaddr::Prefix>& ps) {
  std::string s = "{ ";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) s += ", ";
    s += ps[i].bits == (ps[i].addr.family == 4 ? 32 : 128) ? netaddr::ToString(ps[i].addr)
                                                           : netaddr::ToString(ps[i]);
  }
  return s + " }";
}

std::string AddrSet(const std::vector<netaddr::Addr>& as, int family) {
  std::vector<netaddr::Prefix> ps;
  for (const auto& a : as)
    if (a.family == family) ps.push_back({a, family == 4 ? 32 : 128});
  return ps.empty() ? "" : Set(Normalised(ps, family));
}

const char* Ip(int family) { return family == 4 ? "ip" : "ip6"; }

}  // namespace

std::string Ruleset(const Plan& p) {
  const std::string dev = "\"" + p.iface + "\"";
  // The table and its two chains are declared first (a no-op when they exist), then every rule
  // of the table is flushed and the new ones added, all in one transaction. Deleting and
  // re-creating the table instead would open a gap: the kernel registers a new base chain with
  // policy accept and sets its drop policy only while the commit runs, after the old chains'
  // hooks are gone, so a packet sent in between passes. Kept chains keep policy drop throughout.
  std::string out = fmt::format(
      "table inet {0} {{\n"
      "  chain output {{\n    type filter hook output priority filter; policy drop;\n  }}\n"
      "  chain input {{\n    type filter hook input priority filter; policy drop;\n  }}\n"
      "  chain forward {{\n    type filter hook forward priority filter; policy drop;\n  }}\n"
      "}}\n"
      "flush table inet {0}\n"
      "table inet {0} {{\n",
      p.table);
  auto has_address = [&](int fam) {
    return std::any_of(p.addresses.begin(), p.addresses.end(),
                       [&](const auto& a) { return a.addr.family == fam; });
  };

  out += "  chain output {\n";
  out += "    oifname \"lo\" accept\n";
  for (int fam : {4, 6}) {
    std::string servers = AddrSet(p.dns, fam);
    if (servers.empty()) continue;
    out +=
        fmt::format("    oifname {} {} daddr {} meta l4proto {{ tcp, udp }} th dport 53 accept\n",
                    dev, Ip(fam), servers);
  }
  out += "    meta l4proto udp th dport 53 reject\n";
  out += "    meta l4proto tcp th dport 53 reject with tcp reset\n";
  if (p.control_port != 0) {
    for (int fam : {4, 6}) {
      std::string set = AddrSet(p.control, fam);
      if (set.empty()) continue;
      out += fmt::format("    meta skuid {} {} daddr {} tcp dport {} accept\n", p.control_uid,
                         Ip(fam), set, p.control_port);
    }
  }
  if (p.portal_port != 0) {
    for (int fam : {4, 6}) {
      std::string set = AddrSet(p.portal, fam);
      if (set.empty()) continue;
      out += fmt::format("    meta mark {:#010x} meta skuid 0 {} daddr {} tcp dport {} accept\n",
                         p.fwmark, Ip(fam), set, p.portal_port);
    }
  }
  out += fmt::format("    meta mark {:#010x} {} daddr {} udp dport {} accept\n", p.fwmark,
                     Ip(p.endpoint.family), netaddr::ToString(p.endpoint), p.endpoint_port);
  out += fmt::format("    oifname {} accept\n", dev);
  // DHCP from root's sockets to the servers' multicast and broadcast addresses only: a
  // process that can bind the client port (where unprivileged ports start low) must not reach
  // any host through this way out. A lease renews by broadcast once its server stops answering.
  out += "    ip daddr 255.255.255.255 udp sport 68 udp dport 67 meta skuid 0 accept\n";
  out += "    ip6 daddr ff02::1:2 udp sport 546 udp dport 547 meta skuid 0 accept\n";
  out +=
      "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
      "ip6 hoplimit 255 accept\n";
  for (int fam : {4, 6}) {
    if (!has_address(fam)) continue;  // no address of this family: it has no way out at all
    auto allowed = Normalised(p.allowed, fam);
    const bool whole =
        std::any_of(allowed.begin(), allowed.end(), [](const auto& a) { return a.IsDefault(); });
    if (whole) continue;
    if (allowed.empty())
      out += fmt::format("    meta nfproto {} accept\n", fam == 4 ? "ipv4" : "ipv6");
    else
      out += fmt::format("    {} daddr != {} accept\n", Ip(fam), Set(allowed));
  }
  for (int fam : {4, 6}) {
    auto lan = Normalised(p.lan, fam);
    if (!lan.empty()) out += fmt::format("    {} daddr {} accept\n", Ip(fam), Set(lan));
  }
  out += "  }\n";

  out += "  chain input {\n";
  out += "    iifname \"lo\" accept\n";
  if (!p.lan.empty()) {
    for (int fam : {4, 6}) {
      std::vector<netaddr::Addr> own;
      for (const auto& a : p.addresses)
        if (a.addr.family == fam) own.push_back(a.addr);
      std::string set = AddrSet(own, fam);
      if (!set.empty())
        out += fmt::format("    iifname != {} {} daddr {} drop\n", dev, Ip(fam), set);
    }
  }
  out += fmt::format("    iifname {} accept\n", dev);
  out += "    ct state established,related accept\n";
  out += "    udp sport 67 udp dport 68 accept\n";
  out += "    udp sport 547 udp dport 546 accept\n";
  out +=
      "    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
      "nd-redirect } ip6 hoplimit 255 accept\n";
  for (int fam : {4, 6}) {
    auto lan = Normalised(p.lan, fam);
    if (!lan.empty()) out += fmt::format("    {} saddr {} accept\n", Ip(fam), Set(lan));
  }
  out += "  }\n";

  // What this machine routes for others (containers, VMs, namespaces) passes only in or out
  // of the tunnel, and to and from the LAN with LAN access; with the tunnel gone it has no
  // way out at all. No established-connection accept: a flow that began before the switch
  // went on must not keep its way beside the tunnel.
  out += "  chain forward {\n";
  out += fmt::format("    oifname {} accept\n", dev);
  out += fmt::format("    iifname {} accept\n", dev);
  if (!p.lan.empty()) {
    for (int fam : {4, 6}) {
      auto lan = Normalised(p.lan, fam);
      if (lan.empty()) continue;
      out += fmt::format("    {} daddr {} accept\n", Ip(fam), Set(lan));
      out += fmt::format("    {} saddr {} accept\n", Ip(fam), Set(lan));
    }
  }
  out += "  }\n}\n";
  return out;
}

std::string RemoveScript(const std::string& table) {
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
}

}  // namespace norvessa::killswitch
