// The netlink queries and the monitor the tunnel service's watch stands on, in a network
// namespace of the test's own (made by the test thread and gone with it; `ip` runs in it as
// that thread's child). Needs root; skips with one line elsewhere, fails when skipped under CI.
#include "netlink/netlink.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

namespace norvessa::netlink {
namespace {

int Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `fn` on a thread in a network namespace of its own, with a veth pair "nv0"/"nv1" up.
void InOwnNamespace(const std::function<void()>& fn) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(Ip({"link", "add", "nv0", "type", "veth", "peer", "name", "nv1"}), 0);
    for (const char* l : {"lo", "nv0", "nv1"}) ASSERT_EQ(Ip({"link", "set", l, "up"}), 0);
    ASSERT_EQ(Ip({"addr", "add", "198.18.5.1/24", "dev", "nv0"}), 0);
    fn();
  });
  t.join();
}

#define NV_REQUIRE_ROOT()                                                         \
  do {                                                                            \
    if (::geteuid() != 0) {                                                       \
      if (std::getenv("CI")) FAIL() << "netlink tests need root";                 \
      GTEST_SKIP() << "netlink tests skipped: need root for a network namespace"; \
    }                                                                             \
  } while (0)

netaddr::Addr A(const char* text) { return *netaddr::ParseAddr(text); }

TEST(Netlink, RouteLookupsAnswerTheWayOrNone) {
  NV_REQUIRE_ROOT();
  InOwnNamespace([] {
    auto nl = Socket::Open();
    ASSERT_TRUE(nl);
    Socket& s = **nl;
    const int nv0 = LinkIndex("nv0");
    ASSERT_EQ(Ip({"route", "add", "198.18.9.0/24", "via", "198.18.5.2", "mtu", "1300"}), 0);
    ASSERT_EQ(Ip({"route", "add", "blackhole", "198.18.7.0/24"}), 0);
    ASSERT_EQ(Ip({"route", "add", "prohibit", "198.18.8.0/24"}), 0);
    ASSERT_EQ(Ip({"route", "add", "unreachable", "198.18.6.0/24"}), 0);
    // Packets with mark 0x10 look up a table of their own, with another gateway.
    ASSERT_EQ(Ip({"route", "add", "default", "via", "198.18.5.3", "table", "100"}), 0);
    ASSERT_EQ(Ip({"rule", "add", "fwmark", "0x10", "lookup", "100"}), 0);
    struct Case {
      const char* dst;
      uint32_t mark;
      std::optional<Path> want;
    } cases[] = {
        {"198.18.5.9", 0, Path{nv0, {}, A("198.18.5.1"), 0}},
        {"198.18.9.1", 0, Path{nv0, A("198.18.5.2"), A("198.18.5.1"), 1300}},
        {"198.18.4.1", 0, std::nullopt},  // no default route in main
        {"198.18.4.1", 0x10, Path{nv0, A("198.18.5.3"), A("198.18.5.1"), 0}},
        {"198.18.7.1", 0, std::nullopt},
        {"198.18.8.1", 0, std::nullopt},
        {"198.18.6.1", 0, std::nullopt},
        {"2001:2::1", 0, std::nullopt},
    };
    for (const auto& c : cases) {
      auto got = s.RouteTo(A(c.dst), c.mark);
      ASSERT_TRUE(got) << c.dst << ": " << got.error().message();
      EXPECT_EQ(got->has_value(), c.want.has_value()) << c.dst;
      if (*got && c.want) {
        EXPECT_EQ(**got, *c.want) << c.dst << " mark " << c.mark;
      }
    }
  });
}

TEST(Netlink, LinksAddressesAndTheMonitor) {
  NV_REQUIRE_ROOT();
  InOwnNamespace([] {
    auto nl = Socket::Open();
    auto mon = Monitor::Open();
    ASSERT_TRUE(nl && mon);
    Socket& s = **nl;
    const int nv0 = LinkIndex("nv0");
    auto link = s.GetLink(nv0);
    ASSERT_TRUE(link && *link);
    EXPECT_TRUE((*link)->up);
    EXPECT_EQ((*link)->mtu, 1500);
    auto gone = s.GetLink(99999);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    auto addrs = s.ListAddresses(nv0);
    ASSERT_TRUE(addrs);
    const auto own = *netaddr::ParsePrefix("198.18.5.1/24");
    EXPECT_EQ(std::count(addrs->begin(), addrs->end(), own), 1);  // beside its IPv6 link-local

    // Nothing pending, then news of a change; several changes read as one look.
    while (*(*mon)->Receive()) {
    }
    EXPECT_FALSE(*(*mon)->Receive());
    ASSERT_TRUE(s.SetLink(nv0, 1400, false));
    ASSERT_EQ(Ip({"addr", "add", "198.18.15.1/24", "dev", "nv1"}), 0);
    pollfd p{(*mon)->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(*(*mon)->Receive());
    EXPECT_FALSE(*(*mon)->Receive());
    link = s.GetLink(nv0);
    ASSERT_TRUE(link && *link);
    EXPECT_FALSE((*link)->up);
    EXPECT_EQ((*link)->mtu, 1400);
  });
}

}  // namespace
}  // namespace norvessa::netlink
