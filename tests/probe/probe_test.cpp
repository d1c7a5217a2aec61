// Runs in a private network namespace whose DNS responder is described in testnet.h: every
// endpoint here is a loopback address or a name that only that responder answers.
#include "probe/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace norvessa::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int bound_socket(int family, const char* addr, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);  // fails harmlessly on IPv4
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listeners on 127.0.0.1 and ::1 sharing one port, and on 127.0.0.3 a listener whose accept
// queue is full, so connects to it hang. Other loopback addresses refuse that port.
class World {
 public:
  World() {
    for (uint16_t port = 20000; port < 30000 && fds_.empty(); port += 7) {
      int v4 = bound_socket(AF_INET, "127.0.0.1", port);
      int v6 = bound_socket(AF_INET6, "::1", port);
      int hole = bound_socket(AF_INET, "127.0.0.3", port);
      if (v4 >= 0 && v6 >= 0 && hole >= 0) {
        listen(v4, 1024);
        listen(v6, 1024);
        listen(hole, 0);
        fds_ = {v4, v6, hole};
        port_ = port;
      } else {
        for (int fd : {v4, v6, hole}) {
          if (fd >= 0) ::close(fd);
        }
      }
    }
    // Fill the queue of the hanging listener; further connects see their SYNs dropped.
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds_.push_back(c);
      std::this_thread::sleep_for(20ms);
    }
  }
  ~World() {
    for (int fd : fds_) ::close(fd);
  }
  uint16_t port() const { return port_; }

 private:
  std::vector<int> fds_;
  uint16_t port_ = 0;
};

api::ServerEntry server(std::string id, std::string endpoint) {
  api::ServerEntry s;
  s.ID = std::move(id);
  s.CountryCode = "DE";
  s.Hostname = s.ID + ".test";
  s.Endpoint = std::move(endpoint);
  s.LoadPct = 40;
  return s;
}

std::vector<std::string> ids(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Server.ID);
  return out;
}

TEST(HostOf, SplitsLikeHostPort) {
  struct {
    const char* endpoint;
    const char* host;
  } cases[] = {
      {"203.0.113.7:51820", "203.0.113.7"},
      {"[2001:db8::1]:51820", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"exit-1.test:51820", "exit-1.test"},
      {"exit-1.test", "exit-1.test"},
      {":51820", ""},
      {"", ""},
      {"[::1]x", "[::1]x"},
      {"a:b:c", "a:b:c"},
      {"[a]b]:1", "[a]b]:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.endpoint), c.host) << c.endpoint;
}

TEST(Rank, ReachableByLatencyThenUnreachableInInputOrder) {
  std::vector<Result> results;
  int64_t latencies[] = {5, -1, 0, 5, 1, -1, 0, 3};
  for (size_t i = 0; i < std::size(latencies); ++i) {
    results.push_back(Result{server("s" + std::to_string(i), ""), latencies[i]});
  }
  rank(results);
  EXPECT_EQ(ids(results),
            (std::vector<std::string>{"s2", "s6", "s4", "s7", "s0", "s3", "s1", "s5"}));
}

TEST(Result, BothKeysAlwaysWritten) {
  api::ServerEntry s;
  s.ID = "x";
  EXPECT_EQ(json::Marshal(Result{s, 0}),
            R"({"server":{"id":"x","country_code":"","hostname":"","endpoint":"",)"
            R"("wg_public_key":""},"latency_ms":0})");
}

TEST(Probe, RanksLocalServers) {
  World w;
  std::vector<api::ServerEntry> servers = {
      server("v4", "127.0.0.1:51820"),
      server("refused", "127.0.0.2:51820"),
      server("v6", "[::1]:51820"),
      server("bare-v6", "::1"),
      server("nxdomain", "nope.invalid:51820"),
      server("name", "canary.test:51820"),
      server("no-port", "127.0.0.1"),
      server("no-host", ":51820"),
      server("bracketed", "[::1]"),
      server("hosts-file", "localhost:1"),
      server("same-name", "canary.test:1"),
  };
  auto results = Probe(Context::Background(), servers, 2s, w.port());
  ASSERT_EQ(results.size(), servers.size());
  std::vector<std::string> reachable, unreachable;
  for (size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    (r.LatencyMs >= 0 ? reachable : unreachable).push_back(r.Server.ID);
    if (i > 0 && r.LatencyMs >= 0) {
      EXPECT_LE(results[i - 1].LatencyMs, r.LatencyMs);
    }
    EXPECT_LT(r.LatencyMs, 2000);
    EXPECT_EQ(r.Server.Hostname, r.Server.ID + ".test");  // a full copy
  }
  std::sort(reachable.begin(), reachable.end());
  EXPECT_EQ(reachable, (std::vector<std::string>{"bare-v6", "bracketed", "hosts-file", "name",
                                                 "no-port", "same-name", "v4", "v6"}));
  EXPECT_EQ(unreachable, (std::vector<std::string>{"refused", "nxdomain", "no-host"}));

  EXPECT_GE(probeOne(Context::Background(), "[::1]:1", 2s, w.port()), 0);
  EXPECT_EQ(probeOne(Context::Background(), "[::1]:1", 2s, uint16_t(w.port() + 1)), -1);
}

TEST(Probe, EmptyListGivesEmptyResult) {
  EXPECT_TRUE(Probe(Context::Background(), {}, 3s).empty());
}

// Each server has its own limit, name resolution included; the others are not held up.
TEST(Probe, SlowServersFailAtTheirLimit) {
  World w;
  std::vector<api::ServerEntry> servers = {server("hangs", "127.0.0.3:1"),
                                           server("slow-dns", "timeout.test:1"),
                                           server("fast", "127.0.0.1:1")};
  auto begin = Clock::now();
  auto results = Probe(Context::Background(), servers, 150ms, w.port());
  auto took = Clock::now() - begin;
  EXPECT_EQ(ids(results), (std::vector<std::string>{"fast", "hangs", "slow-dns"}));
  EXPECT_GE(results[0].LatencyMs, 0);
  EXPECT_EQ(results[1].LatencyMs, -1);
  EXPECT_EQ(results[2].LatencyMs, -1);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 800ms) << "the resolver answers timeout.test only after 1 s";
}

TEST(Probe, ZeroTimeoutMeansThreeSeconds) {
  World w;
  auto begin = Clock::now();
  auto results = Probe(Context::Background(), {server("hangs", "127.0.0.3")}, 0ms, w.port());
  auto took = Clock::now() - begin;
  EXPECT_EQ(results[0].LatencyMs, -1);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);
}

TEST(Probe, CancellationFailsTheRemainingConnects) {
  World w;
  std::vector<api::ServerEntry> servers = {server("h1", "127.0.0.3"), server("h2", "127.0.0.3"),
                                           server("dns", "timeout.test")};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto begin = Clock::now();
  auto results = Probe(ctx, servers, 10s, w.port());
  EXPECT_LT(Clock::now() - begin, 5s);
  EXPECT_EQ(ids(results), (std::vector<std::string>{"h1", "h2", "dns"}));
  for (const auto& r : results) EXPECT_EQ(r.LatencyMs, -1);

  // The context's deadline ends a connect before the probe's own limit does.
  auto [short_ctx, stop] = WithTimeout(Context::Background(), 100ms);
  begin = Clock::now();
  results = Probe(short_ctx, {server("h", "127.0.0.3"), server("ok", "127.0.0.1")}, 10s, w.port());
  EXPECT_LT(Clock::now() - begin, 5s);
  EXPECT_EQ(ids(results), (std::vector<std::string>{"ok", "h"}));
  EXPECT_GE(results[0].LatencyMs, 0);
  EXPECT_EQ(results[1].LatencyMs, -1);

  // A context that is already done fails even a server that answers.
  EXPECT_EQ(Probe(ctx, {server("ok", "127.0.0.1")}, 1s, w.port())[0].LatencyMs, -1);
}

// With few descriptors left, connects beyond them wait for earlier ones instead of failing.
TEST(Probe, ShortOfDescriptorsStillProbesEveryServer) {
  World w;
  // The first probe of a process raises the soft limit to the hard one; lower the soft limit
  // only after that, and only the soft one, so it can be restored.
  Probe(Context::Background(), {server("warm", "127.0.0.1")}, 1s, w.port());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open_now = 0;
  for (int fd = 0; fd < 4096; ++fd) open_now += fcntl(fd, F_GETFD) != -1;
  rlimit tight{rlim_t(open_now + 64 + 8), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<api::ServerEntry> servers;
  for (int i = 0; i < 300; ++i) servers.push_back(server("s" + std::to_string(i), "127.0.0.1"));
  auto results = Probe(Context::Background(), servers, 5s, w.port());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  int reachable = 0;
  for (const auto& r : results) reachable += r.LatencyMs >= 0;
  EXPECT_EQ(reachable, 300);
}

// Every name is looked up at once, and each server's time and limit start with its own lookup:
// with 400 ms lookups, 72 servers all read about one lookup plus a connect, none of them counts
// a wait behind other lookups, and none runs out of the callers' 3 s.
TEST(Probe, LookupsDoNotQueueBehindEachOther) {
  World w;
  std::vector<api::ServerEntry> servers;
  for (int i = 0; i < 72; ++i) {
    servers.push_back(server("s" + std::to_string(i), "slow-" + std::to_string(i) + ".test:1"));
  }
  auto results = Probe(Context::Background(), servers, 3s, w.port());
  ASSERT_EQ(results.size(), servers.size());
  for (const auto& r : results) {
    EXPECT_GE(r.LatencyMs, 400) << r.Server.ID << ": the lookup is part of the time";
    // Lookups queued a few at a time would have most servers read three lookups or more (or
    // run out of the 3 s); starting 72 lookup threads at once on a busy machine, under a thread
    // checker, can add most of a lookup's time by itself.
    EXPECT_LT(r.LatencyMs, 1200) << r.Server.ID;
  }
}

// Lookups that hang outlive the probe that gave up on them; the next probe's names are looked
// up at once all the same. The spellings of timeout.test all reach the responder as that name
// (it ignores case), while the probe counts them as separate names, each with its own lookup.
TEST(Probe, LaterProbeIsNotHeldUpByEarlierHangingLookups) {
  World w;
  std::vector<api::ServerEntry> hanging;
  for (unsigned bits = 0; bits < 24; ++bits) {
    std::string name = "timeout.test";
    for (unsigned i = 0; i < 7; ++i) {
      if (bits & (1u << i)) name[i] = char(std::toupper(static_cast<unsigned char>(name[i])));
    }
    hanging.push_back(server("h" + std::to_string(bits), name));
  }
  auto first = Probe(Context::Background(), hanging, 100ms, w.port());
  for (const auto& r : first) EXPECT_EQ(r.LatencyMs, -1);

  auto begin = Clock::now();
  auto later = Probe(Context::Background(), {server("name", "canary.test")}, 500ms, w.port());
  EXPECT_GE(later[0].LatencyMs, 0) << "the earlier probe's lookups held this one up";
  EXPECT_LT(Clock::now() - begin, 500ms);
}

// Probes may run at once from several threads; they share nothing.
TEST(Probe, ConcurrentProbesAreIndependent) {
  World w;
  std::vector<api::ServerEntry> servers = {server("name", "canary.test"), server("nx", "x.invalid"),
                                           server("v4", "127.0.0.1")};
  std::vector<std::vector<Result>> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&] { g = Probe(Context::Background(), servers, 2s, w.port()); });
    }
  }
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g.back().Server.ID, "nx");
    EXPECT_EQ(g.back().LatencyMs, -1);
    EXPECT_GE(g[0].LatencyMs, 0);
    EXPECT_GE(g[1].LatencyMs, 0);
  }
}

}  // namespace
}  // namespace norvessa::probe
