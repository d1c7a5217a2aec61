// Runs in a private network namespace whose DNS responder is described in testnet.h.
#include "leaktest/leaktest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace norvessa::leaktest {
namespace {

using namespace std::chrono_literals;

// Reason texts that CheckDNS must return word for word; each case row below names which one it
// expects.
constexpr const char* kBlocked = "Canary blocked at the resolver — DNS protection is working.";
constexpr const char* kLeaking =
    "Canary domain resolved despite filter being ON — DNS may be leaking outside the tunnel.";
constexpr const char* kFilterOff =
    "Filter is off — canary resolved as expected. Toggle filter on to verify blocking works.";

// One expected outcome: the canary name, the filter flag passed to CheckDNS, the expected Leak
// flag, whether addresses come back, and the expected Reason.
struct DNSCase {
  const char* canary;
  bool filter;
  bool leak;
  bool resolves;
  const char* reason;  // exact, or the beginning when it ends in ": "
};

// Traced against the responder: canary.test answers, so the filter being on makes it a leak and
// off gives kFilterOff; blocked.invalid gets NXDOMAIN and reads as blocked whatever the filter;
// servfail.test and timeout.test end in lookup errors whose tails vary, so only their prefix is
// fixed.
constexpr DNSCase kDNSCases[] = {
    {"canary.test", true, true, true, kLeaking},
    {"canary.test", false, false, true, kFilterOff},
    {"blocked.invalid", true, false, false, kBlocked},
    {"blocked.invalid", false, false, false, kBlocked},
    {"servfail.test", true, false, false, "DNS lookup failed: lookup servfail.test: "},
    {"timeout.test", false, false, false, "DNS lookup failed: lookup timeout.test: "},
};

TEST(CheckDNS, ReasonFollowsLookupAndFilter) {
  for (const auto& c : kDNSCases) {
    // Labels any failure with the name and filter state, since all rows share one loop.
    SCOPED_TRACE(std::string(c.canary) + (c.filter ? " filter on" : " filter off"));
    DNSLeakResult r = CheckDNS(Context::Background(), c.filter, c.canary);
    EXPECT_EQ(r.FilterEnabled, c.filter);
    EXPECT_EQ(r.Leak, c.leak);
    std::string want = c.reason;
    // A prefix row also needs text after the prefix, so a lookup error with an empty message still
    // fails.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(r.Reason.starts_with(want)) << r.Reason;
      EXPECT_GT(r.Reason.size(), want.size());
    } else {
      EXPECT_EQ(r.Reason, want);
    }
    if (c.resolves) {
      // Compared as sets: the A and AAAA answers may come back in either order.
      EXPECT_EQ(std::set<std::string>(r.ResolvedIPs.begin(), r.ResolvedIPs.end()),
                (std::set<std::string>{"127.0.0.1", "::1"}));
    } else {
      EXPECT_TRUE(r.ResolvedIPs.empty());
    }
  }
}

TEST(CheckDNS, JsonOmitsEmptyAddressList) {
  // NXDOMAIN for blocked.invalid leaves no addresses, so resolved_ips must be missing from the
  // JSON entirely.
  DNSLeakResult blocked = CheckDNS(Context::Background(), true, "blocked.invalid");
  EXPECT_EQ(json::Marshal(blocked),
            std::string(R"({"filter_enabled":true,"leak":false,"reason":")") + kBlocked + "\"}");
  // One address, so resolved_ips appears, between filter_enabled and leak.
  DNSLeakResult open{false, {"127.0.0.1"}, false, "r"};
  EXPECT_EQ(json::Marshal(open),
            R"({"filter_enabled":false,"resolved_ips":["127.0.0.1"],"leak":false,"reason":"r"})");
  // The empty address list is the only thing dropped: a default IPv6 result still writes leak
  // false and an empty reason.
  EXPECT_EQ(json::Marshal(IPv6LeakResult{}), R"({"leak":false,"reason":""})");
}

TEST(LookupHost, ErrorsCarryTheirKind) {
  auto missing = LookupHost("nothing.invalid");
  ASSERT_FALSE(missing.has_value());
  // The responder answers NXDOMAIN here, which must read as "no such host" with IsNotFound set.
  EXPECT_EQ(missing.error().message(), "lookup nothing.invalid: no such host");
  ASSERT_NE(missing.error().as<DNSError>(), nullptr);
  EXPECT_TRUE(missing.error().as<DNSError>()->IsNotFound);

  auto broken = LookupHost("servfail.test");
  ASSERT_FALSE(broken.has_value());
  ASSERT_NE(broken.error().as<DNSError>(), nullptr);
  // SERVFAIL also carries a DNSError, but with IsNotFound false and without the not-found text.
  EXPECT_FALSE(broken.error().as<DNSError>()->IsNotFound);
  EXPECT_TRUE(broken.error().message().starts_with("lookup servfail.test: "));
  EXPECT_EQ(broken.error().message().find("no such host"), std::string::npos);
}

// Wrapping keeps the DNSError reachable, its IsNotFound flag decides even against its text, and
// only errors with no record fall back to matching "NXDOMAIN" or "no such host".
TEST(IsNXDomain, RecordFlagFirstThenText) {
  Error not_found = LookupHost("gone.invalid").error();
  Error servfail = LookupHost("servfail.test").error();
  // A record's flag wins over its text.
  Error odd = Error::WithPayload("lookup x: no such host", DNSError{"x", "no such host", false});
  struct {
    Error err;
    bool want;
  } cases[] = {
      {not_found, true},
      {Error::Wrap("leaktest: canary", not_found), true},
      {servfail, false},
      {Error::Wrap("leaktest: canary", servfail), false},
      {odd, false},
      {Error("read udp 127.0.0.1:53: NXDOMAIN"), true},
      {Error("dial tcp: lookup x: no such host"), true},
      {Error("i/o timeout"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNXDomain(c.err), c.want) << c.err.message();
}

// A listener on ::1, or nothing (that port refused).
class Listener6 {
 public:
  // The port is left zero so the kernel picks a free one, read back by getsockname; without listen
  // the socket stays bound but not listening, so connects to that port are refused.
  explicit Listener6(bool listen_too) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    if (listen_too) {
      EXPECT_EQ(listen(fd_, 8), 0);
    }
  }
  ~Listener6() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(CheckIPv6, LeakOnlyWhenAnIPv6ConnectOpens) {
  constexpr const char* kUnreachable = "IPv6 unreachable — IPv6 stack is not bypassing the tunnel.";
  Listener6 open(true), closed(false);
  // Cancelled before use: even the open port must then report no leak.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  struct {
    const Context& ctx;
    std::string target;
    uint16_t port;
    IPv6LeakResult want;
  } cases[] = {
      {Context::Background(),
       "::1",
       open.port(),
       {true, "IPv6 connect succeeded — your IPv6 traffic is bypassing the tunnel."}},
      {Context::Background(), "::1", closed.port(), {false, kUnreachable}},
      {cancelled, "::1", open.port(), {false, kUnreachable}},
      {Context::Background(), "127.0.0.1", open.port(), {false, kUnreachable}},  // IPv6 only
      {Context::Background(), "::ffff:127.0.0.1", open.port(), {false, kUnreachable}},
      {Context::Background(), "canary.test", open.port(), {false, kUnreachable}},  // no lookup
  };
  for (const auto& c : cases) {
    // Each row must give both the Leak flag and the exact Reason.
    IPv6LeakResult r = CheckIPv6(c.ctx, c.target, c.port);
    EXPECT_EQ(r.Leak, c.want.Leak) << c.target;
    EXPECT_EQ(r.Reason, c.want.Reason) << c.target;
  }
}

}  // namespace
}  // namespace norvessa::leaktest
