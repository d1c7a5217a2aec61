// The probe's winsock backend, run as a Windows program (under Wine in CI). Every endpoint is
// a loopback address or "localhost": no name goes to a name server. Under Wine the sockets are
// the host's, so a listener with a full accept queue makes connects hang as on Linux.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "probe/probe.h"

namespace norvessa::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns INVALID_SOCKET when creating or binding fails, so World can move on to the next port.
SOCKET bound_socket(int family, const char* addr, uint16_t port) {
  SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_storage ss{};
  int len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    DWORD one = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Listeners on 127.0.0.1 and ::1 sharing one port, whose connections are accepted and dropped
// as they come; on 127.0.0.3 a listener whose accept queue is full, so connects to it hang.
// Other loopback addresses refuse that port.
class World {
 public:
  World() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    // Tries ports 20000, 20007 and so on, stopping at the first where all three binds succeed; if
    // none does, socks_ stays empty and port_ stays 0.
    for (uint16_t port = 20000; port < 30000 && socks_.empty(); port += 7) {
      SOCKET v4 = bound_socket(AF_INET, "127.0.0.1", port);
      SOCKET v6 = bound_socket(AF_INET6, "::1", port);
      SOCKET hole = bound_socket(AF_INET, "127.0.0.3", port);
      if (v4 != INVALID_SOCKET && v6 != INVALID_SOCKET && hole != INVALID_SOCKET) {
        listen(v4, SOMAXCONN);
        listen(v6, SOMAXCONN);
        listen(hole, 0);
        socks_ = {v4, v6, hole};
        port_ = port;
      } else {
        for (SOCKET s : {v4, v6, hole}) {
          if (s != INVALID_SOCKET) closesocket(s);
        }
      }
    }
    // Non-blocking, so the constructor does not wait on the handshake; the pause lets each connect
    // land in the queue before the next.
    for (int i = 0; i < 2; ++i) {
      SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long on = 1;
      ioctlsocket(c, FIONBIO, &on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // Kept open until the destructor, so the hanging listener's queue stays full for the World's
      // whole life.
      socks_.push_back(c);
      std::this_thread::sleep_for(20ms);
    }
    // Started last: drain reads socks_[0] and socks_[1] from another thread, so socks_ must no
    // longer change.
    acceptor_ = std::thread([this] { drain(); });
  }
  ~World() {
    // drain sees stop_ within one 20 ms select wait; sockets close only after the join, so drain
    // never selects on a closed socket.
    stop_ = true;
    acceptor_.join();
    for (SOCKET s : socks_) closesocket(s);
  }
  uint16_t port() const { return port_; }

 private:
  void drain() {
    while (!stop_) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(socks_[0], &r);
      FD_SET(socks_[1], &r);
      timeval tv{0, 20000};
      if (select(0, &r, nullptr, nullptr, &tv) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (FD_ISSET(socks_[i], &r)) {
          SOCKET c = accept(socks_[i], nullptr, nullptr);
          if (c != INVALID_SOCKET) closesocket(c);
        }
      }
    }
  }

  std::vector<SOCKET> socks_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

api::ServerEntry server(std::string id, std::string endpoint) {
  api::ServerEntry s;
  s.ID = std::move(id);
  s.Hostname = s.ID + ".test";
  s.Endpoint = std::move(endpoint);
  return s;
}

std::vector<std::string> ids(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Server.ID);
  return out;
}

TEST(ProbeWindows, RanksLocalServers) {
  World w;
  std::vector<api::ServerEntry> servers = {
      server("v4", "127.0.0.1:51820"), server("refused", "127.0.0.2:51820"),
      server("v6", "[::1]:51820"),     server("bare-v6", "::1"),
      server("no-host", ":51820"),     server("hosts-file", "localhost:1"),
      server("hangs", "127.0.0.3:1"),
  };
  auto begin = Clock::now();
  // Each reachable server is reached at w.port() whatever port its endpoint names, as the
  // reachable hosts-file entry with ":1" shows.
  auto results = Probe(Context::Background(), servers, 1s, w.port());
  auto took = Clock::now() - begin;
  EXPECT_EQ(ids(results).size(), servers.size());
  std::vector<std::string> reachable, unreachable;
  // Reachable results must come first, in non-decreasing latency, checked pair by pair.
  for (size_t i = 0; i < results.size(); ++i) {
    (results[i].LatencyMs >= 0 ? reachable : unreachable).push_back(results[i].Server.ID);
    if (i > 0 && results[i].LatencyMs >= 0) {
      EXPECT_LE(results[i - 1].LatencyMs, results[i].LatencyMs);
    }
  }
  // Sorted because order among reachable servers depends on timing; the unreachable ones keep
  // their input order.
  std::sort(reachable.begin(), reachable.end());
  EXPECT_EQ(reachable, (std::vector<std::string>{"bare-v6", "hosts-file", "v4", "v6"}));
  EXPECT_EQ(unreachable, (std::vector<std::string>{"refused", "no-host", "hangs"}));
  // The hanging connect ends only at the 1 s limit, which bounds the run from below.
  EXPECT_GE(took, 1s) << "the hanging connect ends at its limit";
  EXPECT_LT(took, 3s);
}

TEST(ProbeWindows, CancellationFailsTheRemainingConnects) {
  World w;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // After 100 ms the cancel ends both 10 s connects, so the probe returns well under 3 s with
  // every result failed.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto begin = Clock::now();
  auto results = Probe(ctx, {server("h1", "127.0.0.3"), server("h2", "127.0.0.3")}, 10s, w.port());
  EXPECT_LT(Clock::now() - begin, 3s);
  for (const auto& r : results) EXPECT_EQ(r.LatencyMs, -1);
  // A context that is already done fails even a server that answers.
  EXPECT_EQ(Probe(ctx, {server("ok", "127.0.0.1")}, 1s, w.port())[0].LatencyMs, -1);
}

// More servers than one wait set holds: the rest start as earlier connects finish.
TEST(ProbeWindows, MoreServersThanOneWaitSetHolds) {
  World w;
  std::vector<api::ServerEntry> servers;
  for (int i = 0; i < 2500; ++i) servers.push_back(server("s" + std::to_string(i), "127.0.0.1"));
  auto results = Probe(Context::Background(), servers, 10s, w.port());
  int reachable = 0;
  for (const auto& r : results) reachable += r.LatencyMs >= 0;
  EXPECT_EQ(reachable, 2500);
}

TEST(ProbeWindows, ConcurrentProbesAreIndependent) {
  World w;
  std::vector<api::ServerEntry> servers = {
      server("name", "localhost"), server("refused", "127.0.0.2"), server("v4", "127.0.0.1")};
  std::vector<std::vector<Result>> got(4);
  {
    // The jthreads join when this block ends, so every result is complete before it is read.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      // Each thread writes only its own element of got.
      threads.emplace_back([&] { g = Probe(Context::Background(), servers, 2s, w.port()); });
    }
  }
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g.back().Server.ID, "refused");
    EXPECT_EQ(g.back().LatencyMs, -1);
    EXPECT_GE(g[0].LatencyMs, 0);
    EXPECT_GE(g[1].LatencyMs, 0);
  }
}

}  // namespace
}  // namespace norvessa::probe
