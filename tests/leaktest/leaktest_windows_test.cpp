// The leak tests' winsock backend, run as a Windows program (under Wine in CI). Only
// "localhost" and loopback literals are used: no name goes to a name server.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "leaktest/leaktest.h"

namespace norvessa::leaktest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLeaking =
    "Canary domain resolved despite filter being ON — DNS may be leaking outside the tunnel.";
constexpr const char* kFilterOff =
    "Filter is off — canary resolved as expected. Toggle filter on to verify blocking works.";
constexpr const char* kUnreachable = "IPv6 unreachable — IPv6 stack is not bypassing the tunnel.";
constexpr const char* kV6Open =
    "IPv6 connect succeeded — your IPv6 traffic is bypassing the tunnel.";

// localhost resolves from the local hosts data with no name server, so with the filter on any
// answer counts as a leak.
TEST(LeakTestWindows, LocalhostResolves) {
  auto addrs = LookupHost("localhost");
  ASSERT_TRUE(addrs) << addrs.error().message();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());

  // The filter is on, so resolving is reported as a leak with at least one address.
  DNSLeakResult on = CheckDNS(Context::Background(), true, "localhost");
  EXPECT_TRUE(on.Leak);
  EXPECT_EQ(on.Reason, kLeaking);
  EXPECT_FALSE(on.ResolvedIPs.empty());
  // The same resolution with the filter off is expected and reports no leak.
  DNSLeakResult off = CheckDNS(Context::Background(), false, "localhost");
  EXPECT_FALSE(off.Leak);
  EXPECT_EQ(off.Reason, kFilterOff);
}

// A listener on [::1]:port; `backlog_full` fills its queue so further connects hang.
class Listener6 {
 public:
  // Binding port zero lets the system choose the port; with backlog_full the listen queue gets
  // backlog 0 and two filler clients.
  explicit Listener6(bool listening, bool backlog_full = false) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    int len = sizeof a;
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    if (listening) listen(s_, backlog_full ? 0 : 16);
    for (int i = 0; backlog_full && i < 2; ++i) {
      SOCKET c = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
      u_long on = 1;
      // Non-blocking, so connect returns at once instead of waiting on the full queue.
      ioctlsocket(c, FIONBIO, &on);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
      // Gives each filler time to take its place in the queue before the next one.
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Listener6() {
    // Fillers close first, then the listener.
    for (SOCKET c : fillers_) closesocket(c);
    closesocket(s_);
  }
  uint16_t port() const { return port_; }

 private:
  SOCKET s_;
  uint16_t port_ = 0;
  std::vector<SOCKET> fillers_;
};

TEST(LeakTestWindows, LeakOnlyWhenAnIPv6ConnectOpens) {
  // open accepts, closed refuses, hanging takes a SYN but never completes it.
  Listener6 open(true), closed(false), hanging(true, true);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // The hanging port can only fail through this 200 ms deadline, so CheckIPv6 must heed the
  // context while connecting.
  auto [soon, stop] = WithTimeout(Context::Background(), 200ms);
  struct {
    const Context& ctx;
    std::string target;
    uint16_t port;
    IPv6LeakResult want;
  } cases[] = {
      {Context::Background(), "::1", open.port(), {true, kV6Open}},
      {Context::Background(), "::1", closed.port(), {false, kUnreachable}},
      {cancelled, "::1", open.port(), {false, kUnreachable}},
      {soon, "::1", hanging.port(), {false, kUnreachable}},
      {Context::Background(), "127.0.0.1", open.port(), {false, kUnreachable}},  // IPv6 only
      {Context::Background(), "localhost", open.port(), {false, kUnreachable}},  // no lookup
  };
  for (const auto& c : cases) {
    auto begin = std::chrono::steady_clock::now();
    IPv6LeakResult r = CheckIPv6(c.ctx, c.target, c.port);
    EXPECT_EQ(r.Leak, c.want.Leak) << c.target << " " << c.port;
    EXPECT_EQ(r.Reason, c.want.Reason) << c.target << " " << c.port;
    // Every case, the hanging one included, must return within 2 s rather than wait out the
    // system's connect timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << c.target << " " << c.port;
  }
}

}  // namespace
}  // namespace norvessa::leaktest
