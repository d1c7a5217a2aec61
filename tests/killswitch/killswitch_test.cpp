#include "killswitch/killswitch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace norvessa::killswitch {
namespace {

const std::string kNft = "/usr/sbin/nft";

netaddr::Prefix P(std::string_view s) { return *netaddr::ParsePrefix(s); }
netaddr::Addr A(std::string_view s) { return *netaddr::ParseAddr(s); }

Plan Base() {
  Plan p;
  p.table = "norvessa";
  p.iface = "nvtest0";
  p.fwmark = 51870;
  p.endpoint = A("198.18.0.1");
  p.endpoint_port = 51820;
  p.addresses = {P("10.64.0.2/32"), P("fd00::2/128")};
  p.allowed = {P("0.0.0.0/0"), P("::/0")};
  p.dns = {A("10.64.0.1")};
  return p;
}

// Runs fn on a thread of its own inside a fresh, unnamed network namespace, which goes away
// with the thread: nothing to clean up, and the machine's own firewall is never touched.
std::string InFreshNamespace(const std::function<void()>& fn) {
  std::string err;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return err;
}

std::string Missing() {
  if (::geteuid() != 0) return "not root";
  if (::access(kNft.c_str(), X_OK) != 0) return kNft + " is missing (package nftables)";
  return "";
}

#define REQUIRE_NFT()                                                   \
  do {                                                                  \
    std::string why = Missing();                                        \
    if (!why.empty()) {                                                 \
      if (std::getenv("CI")) FAIL() << "nft tests cannot run: " << why; \
      GTEST_SKIP() << "nft tests skipped: " << why;                     \
    }                                                                   \
  } while (0)

size_t At(const std::string& text, std::string_view what) {
  size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << "missing: " << what << "\n" << text;
  return at;
}

struct Case {
  std::string name;
  std::function<void(Plan&)> edit;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"full_tunnel",
       [](Plan&) {},
       {"policy drop", "oifname \"lo\" accept",
        "oifname \"nvtest0\" ip daddr { 10.64.0.1 } meta l4proto { tcp, udp } th dport 53 accept",
        "meta mark 0x0000ca9e ip daddr 198.18.0.1 udp dport 51820 accept",
        "oifname \"nvtest0\" accept",
        "ip daddr 255.255.255.255 udp sport 68 udp dport 67 meta skuid 0 accept",
        "ip6 daddr ff02::1:2 udp sport 546 udp dport 547 meta skuid 0 accept",
        "nd-neighbor-solicit",
        "chain forward {\n    oifname \"nvtest0\" accept\n    iifname \"nvtest0\" accept\n  }"},
       {"daddr !=", "nfproto", "saddr {", "drop\n"}},
      {"split_tunnel_leaves_excluded_ranges_outside",
       [](Plan& p) {
         p.allowed = {P("0.0.0.0/1"), P("128.0.0.0/1"), P("10.0.0.0/8"), P("10.64.0.0/16"),
                      P("::/0")};
       },
       {"ip daddr != { 0.0.0.0/1, 128.0.0.0/1 } accept"},
       {"10.64.0.0/16", "ip6 daddr !="}},
      {"no_ipv6_address_means_no_ipv6_way_out",
       [](Plan& p) {
         p.addresses = {P("10.64.0.2/32")};
         p.allowed = {P("0.0.0.0/1"), P("128.0.0.0/1")};
       },
       {"ip daddr != { 0.0.0.0/1, 128.0.0.0/1 } accept"},
       {"ip6 daddr !=", "nfproto ipv6"}},
      {"family_not_in_allowed_ips_goes_outside",
       [](Plan& p) { p.allowed = {P("0.0.0.0/0")}; },
       {"meta nfproto ipv6 accept"},
       {"nfproto ipv4"}},
      {"lan_access",
       [](Plan& p) {
         p.lan = {P("192.168.1.0/24"), P("192.168.1.7/32"), P("fe80::/10")};
       },
       {"iifname != \"nvtest0\" ip daddr { 10.64.0.2 } drop",
        "iifname != \"nvtest0\" ip6 daddr { fd00::2 } drop", "ip daddr { 192.168.1.0/24 } accept",
        "ip6 daddr { fe80::/10 } accept", "ip saddr { 192.168.1.0/24 } accept",
        // Forwarded traffic reaches the LAN and comes back from it, and nothing else.
        "iifname \"nvtest0\" accept\n    ip daddr { 192.168.1.0/24 } accept\n    ip saddr { "
        "192.168.1.0/24 } accept\n    ip6 daddr { fe80::/10 } accept\n    ip6 saddr { fe80::/10 } "
        "accept\n  }\n}\n"},
       {"192.168.1.7"}},
      {"ipv6_endpoint_and_dns",
       [](Plan& p) {
         p.endpoint = A("2001:2::1");
         p.dns = {A("10.64.0.1"), A("fd00::1"), A("10.64.0.1")};
       },
       {"ip6 daddr 2001:2::1 udp dport 51820 accept", "ip daddr { 10.64.0.1 } meta",
        "ip6 daddr { fd00::1 } meta"},
       {}},
      {"account_service_for_the_calling_user_only",
       [](Plan& p) {
         p.control = {A("198.18.3.10"), A("2001:2:0:3::10"), A("198.18.3.11")};
         p.control_port = 8443;
         p.control_uid = 1000;
       },
       {"meta skuid 1000 ip daddr { 198.18.3.10, 198.18.3.11 } tcp dport 8443 accept",
        "meta skuid 1000 ip6 daddr { 2001:2:0:3::10 } tcp dport 8443 accept"},
       {}},
      {"portal_check_for_the_services_marked_sockets_only",
       [](Plan& p) {
         p.portal = {A("198.18.3.20"), A("2001:2:0:3::20")};
         p.portal_port = 80;
       },
       {"meta mark 0x0000ca9e meta skuid 0 ip daddr { 198.18.3.20 } tcp dport 80 accept",
        "meta mark 0x0000ca9e meta skuid 0 ip6 daddr { 2001:2:0:3::20 } tcp dport 80 accept"},
       {}},
      {"no_dns_servers_rejects_all_dns",
       [](Plan& p) { p.dns.clear(); },
       {"meta l4proto udp th dport 53 reject"},
       {"th dport 53 accept"}},
  };
  return cases;
}

TEST(KillSwitchRuleset, TableOfPlans) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Plan p = Base();
    c.edit(p);
    const std::string text = Ruleset(p);
    EXPECT_EQ(text, Ruleset(p));  // pure
    for (const auto& s : c.present) At(text, s);
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    // All rules replaced in one script, the chains declared with their drop policy first and
    // never deleted (a re-created chain passes packets until its commit ends).
    EXPECT_EQ(text.rfind("table inet norvessa {\n  chain output {\n    type filter hook output "
                         "priority filter; policy drop;",
                         0),
              0u);
    EXPECT_LT(At(text, "hook input priority filter; policy drop;"),
              At(text, "flush table inet norvessa\n"));
    EXPECT_LT(At(text, "hook forward priority filter; policy drop;"),
              At(text, "flush table inet norvessa\n"));
    EXPECT_EQ(text.find("delete"), std::string::npos);
    // Every other DNS packet is rejected before any broader accept in the output chain.
    const size_t reject = At(text, "th dport 53 reject");
    for (std::string_view broader : {"meta mark", "oifname \"nvtest0\" accept", "udp sport 68",
                                     "daddr !=", "nfproto", "meta skuid 1000"}) {
      size_t at = text.find(broader);
      if (at != std::string::npos) {
        EXPECT_LT(reject, at) << broader;
      }
    }
    // The LAN → tunnel-address drop comes before the replies and LAN sources are let in.
    if (!p.lan.empty()) {
      EXPECT_LT(At(text, "drop\n"), At(text, "ct state established"));
    }
  }
}

// Both ways to nftables: its library in this process (the service's default) and the nft program.
const std::vector<std::string> kWays = {"", kNft};

TEST(KillSwitchRuleset, EveryRulesetPassesNftCheck) {
  REQUIRE_NFT();
  std::string err = InFreshNamespace([&] {
    for (const auto& via : kWays) {
      SCOPED_TRACE(via.empty() ? "libnftables" : via);
      for (const auto& c : Cases()) {
        Plan p = Base();
        c.edit(p);
        auto r = RunScript(via, Ruleset(p), true);
        EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message()) << "\n" << Ruleset(p);
      }
      auto bad = RunScript(via, "table inet x { chain c { nonsense; } }\n", true);
      ASSERT_FALSE(bad);
      EXPECT_NE(bad.error().message().find("nonsense"), std::string::npos) << bad.error().message();
    }
  });
  EXPECT_EQ(err, "");
}

TEST(KillSwitchInstall, ReplacesWholeReadsBackAndRemoves) {
  REQUIRE_NFT();
  std::string err = InFreshNamespace([&] {
    for (const auto& via : kWays) {
      SCOPED_TRACE(via.empty() ? "libnftables" : via);
      Nft nft{via, "nvtest"};
      EXPECT_EQ(Query(nft), false);
      EXPECT_TRUE(Remove(nft)) << "removing an absent table succeeds";
      Plan p = Base();
      p.table = "nvtest";
      ASSERT_TRUE(Install(nft, p));
      EXPECT_TRUE(Installed(nft));
      // A second install replaces the table rather than adding to it.
      p.dns = {A("10.64.0.9")};
      ASSERT_TRUE(Install(nft, p));
      std::string listing;
      ASSERT_EQ(RunCommand(kNft, {"list", "table", "inet", "nvtest"}, &listing).value_or(-1), 0);
      EXPECT_NE(listing.find("10.64.0.9"), std::string::npos) << listing;
      EXPECT_EQ(listing.find("10.64.0.1 "), std::string::npos) << listing;
      // A bad plan changes nothing: the installed table stays.
      Plan bad = p;
      bad.iface = "x\" accept #";
      EXPECT_FALSE(Install(nft, bad));
      EXPECT_TRUE(Installed(nft));
      ASSERT_TRUE(Remove(nft));
      EXPECT_EQ(Query(nft), false);
    }
  });
  EXPECT_EQ(err, "");
}

// Query tells a guarding table from one of the same name that guards nothing, both ways (in
// the process it asks the kernel for the output chain; through nft it reads a listing).
TEST(KillSwitchInstall, QueryTellsAGuardFromATableThatGuardsNothing) {
  REQUIRE_NFT();
  const std::string chain =
      "table inet nvtest {\n  chain %s {\n    type filter hook %s priority 0; "
      "policy %s;\n  }\n}\n";
  auto table = [&](const char* name, const char* hook, const char* policy) {
    char text[256];
    std::snprintf(text, sizeof text, chain.c_str(), name, hook, policy);
    return std::string(text);
  };
  const struct {
    const char* name;
    std::string script;  // "" for no table at all
    bool guards;
  } cases[] = {
      {"no table", "", false},
      {"output, policy drop", table("output", "output", "drop"), true},
      {"output, policy accept", table("output", "output", "accept"), false},
      {"only input, policy drop", table("input", "input", "drop"), false},
  };
  std::string err = InFreshNamespace([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      (void)RunScript(kNft, "add table inet nvtest\ndelete table inet nvtest\n");
      if (!c.script.empty()) ASSERT_TRUE(RunScript(kNft, c.script));
      for (const auto& via : kWays) {
        SCOPED_TRACE(via.empty() ? "libnftables" : via);
        EXPECT_EQ(Query(Nft{via, "nvtest"}), c.guards);
      }
    }
  });
  EXPECT_EQ(err, "");
}

// `ip ARGS...` in the calling thread's namespace; true when it succeeded.
bool Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  auto rc = RunProgram(std::move(args), "", nullptr);
  return rc && *rc == 0;
}

// The packets counted by the first counter of table inet `table`, or -1.
long Counted(const std::string& table) {
  std::string listing;
  auto rc = RunProgram({kNft, "list", "table", "inet", table}, "", &listing);
  size_t at = listing.find("counter packets ");
  if (!rc || *rc != 0 || at == std::string::npos) return -1;
  return std::atol(listing.c_str() + at + 16);
}

// One datagram from the DHCP client port of `family` to `to` on `dev`, sent by a thread that
// runs as `uid` (the thread alone: a raw setresuid, not the process-wide one). True when sent.
bool SendDhcp(uid_t uid, int family, const char* to, const char* dev) {
  bool sent = false;
  std::thread t([&] {
    if (uid != 0 && ::syscall(SYS_setresuid, uid, uid, uid) != 0) return;
    int fd = ::socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, socklen_t(std::strlen(dev)));
    if (family == 4) {
      sockaddr_in from{}, dst{};
      from.sin_family = dst.sin_family = AF_INET;
      from.sin_port = htons(68);
      dst.sin_port = htons(67);
      ::inet_pton(AF_INET, to, &dst.sin_addr);
      sent = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
             ::sendto(fd, "d", 1, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 1;
    } else {
      sockaddr_in6 from{}, dst{};
      from.sin6_family = dst.sin6_family = AF_INET6;
      from.sin6_port = htons(546);
      dst.sin6_port = htons(547);
      dst.sin6_scope_id = ::if_nametoindex(dev);
      ::inet_pton(AF_INET6, to, &dst.sin6_addr);
      sent = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
             ::sendto(fd, "d", 1, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 1;
    }
    ::close(fd);
  });
  t.join();
  return sent;
}

// The DHCP way out serves a DHCP client and nothing else: root's broadcast (and DHCPv6
// multicast) to the servers' port passes; the same port towards a host, or from a process
// that could bind the client port without being root, meets the drop policy.
TEST(KillSwitchInstall, DhcpPassesOnlyRootsBroadcastToTheServers) {
  REQUIRE_NFT();
  std::string err = InFreshNamespace([&] {
    ASSERT_TRUE(Ip({"link", "add", "nvdh0", "type", "veth", "peer", "name", "nvdh1"}));
    ASSERT_TRUE(Ip({"addr", "add", "198.18.9.1/24", "dev", "nvdh0"}));
    ASSERT_TRUE(Ip({"addr", "add", "2001:2:9::1/64", "dev", "nvdh0", "nodad"}));
    ASSERT_TRUE(Ip({"link", "set", "nvdh0", "up"}));
    ASSERT_TRUE(Ip({"link", "set", "nvdh1", "up"}));
    // As where ip_unprivileged_port_start is set low: anyone may bind the client ports. The
    // setting belongs to this namespace alone.
    {
      std::ofstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
      ASSERT_TRUE(f << "0" << std::flush);
    }
    // Hooked after the kill switch: counts what got past it.
    ASSERT_TRUE(
        RunScript(kNft,
                  "table inet nvcount {\n  chain out {\n    type filter hook output "
                  "priority 100; policy accept;\n    udp dport { 67, 547 } counter\n  }\n}\n",
                  false));
    Nft nft{kNft, "nvtest"};
    Plan p = Base();
    p.table = "nvtest";
    ASSERT_TRUE(Install(nft, p));
    struct Send {
      const char* name;
      uid_t uid;
      int family;
      const char* to;
      bool passes;
    };
    constexpr uid_t kNobody = 65534;
    constexpr Send kSends[] = {
        {"root's broadcast", 0, 4, "255.255.255.255", true},
        {"root's datagram to a host", 0, 4, "198.18.9.2", false},
        {"an unprivileged broadcast", kNobody, 4, "255.255.255.255", false},
        {"root's DHCPv6 multicast", 0, 6, "ff02::1:2", true},
        {"root's DHCPv6 datagram to a host", 0, 6, "2001:2:9::2", false},
        {"an unprivileged DHCPv6 multicast", kNobody, 6, "ff02::1:2", false},
    };
    for (const Send& s : kSends) {
      SCOPED_TRACE(s.name);
      const long before = Counted("nvcount");
      ASSERT_GE(before, 0);
      // A datagram the kill switch drops fails to send (EPERM); either way the counter tells.
      const bool sent = SendDhcp(s.uid, s.family, s.to, "nvdh0");
      EXPECT_EQ(Counted("nvcount") - before, s.passes ? 1 : 0);
      if (s.passes) {
        EXPECT_TRUE(sent);
      }
    }
  });
  EXPECT_EQ(err, "");
}

// Replacing the rules again and again while a sender keeps sending must never let one packet
// past the drop policy. A second table's chain, hooked after ours, counts what got through.
TEST(KillSwitchInstall, ReplacingTheRulesNeverOpensAGap) {
  REQUIRE_NFT();
  std::string err = InFreshNamespace([&] {
    auto run = [](std::vector<std::string> argv) {
      auto rc = RunProgram(std::move(argv), "", nullptr);
      return rc && *rc == 0;
    };
    // A way out that is not loopback: one end of a veth pair, the other end left without an
    // address. The pair goes away with the namespace.
    ASSERT_TRUE(
        run({"/usr/sbin/ip", "link", "add", "nvgap0", "type", "veth", "peer", "name", "nvgap1"}));
    ASSERT_TRUE(run({"/usr/sbin/ip", "addr", "add", "198.18.9.1/24", "dev", "nvgap0"}));
    ASSERT_TRUE(run({"/usr/sbin/ip", "link", "set", "nvgap0", "up"}));
    ASSERT_TRUE(run({"/usr/sbin/ip", "link", "set", "nvgap1", "up"}));
    ASSERT_TRUE(RunScript(kNft,
                          "table inet nvcount {\n  chain out {\n    type filter hook output "
                          "priority 100; policy accept;\n    udp dport 9999 counter\n  }\n}\n",
                          false));
    Nft nft{kNft, "nvtest"};
    Plan p = Base();
    p.table = "nvtest";
    ASSERT_TRUE(Install(nft, p));
    // The socket belongs to this namespace; the sender thread only uses it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, "198.18.9.2", &to.sin_addr);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
      while (!stop) {
        (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++sent;
      }
    });
    bool all = true;
    for (int i = 0; i < 150 && all; ++i) {
      p.dns = {A(i % 2 ? "10.64.0.1" : "10.64.0.9")};
      all = static_cast<bool>(Install(nft, p));
    }
    stop = true;
    sender.join();
    ::close(fd);
    EXPECT_TRUE(all);
    EXPECT_GT(sent.load(), 1000u);
    std::string listing;
    ASSERT_TRUE(RunProgram({kNft, "list", "table", "inet", "nvcount"}, "", &listing));
    EXPECT_NE(listing.find("counter packets 0 "), std::string::npos) << listing;
  });
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace norvessa::killswitch
