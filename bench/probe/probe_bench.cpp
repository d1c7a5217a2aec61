// Probes 2,000 loopback endpoints: 1,000 with a listener (100 of them named "localhost"),
// 1,000 refused. Reports the wall time beyond the slowest single connect, the peak memory the
// first probe added and the threads of the process. Runs in a private network namespace
// (tests/leaktest/testnet.h), so not even a stray lookup leaves the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "probe/probe.h"
#include "testnet.h"

namespace {

using namespace norvessa;
using Clock = std::chrono::steady_clock;

// The probe is given kPort, so every listener binds kPort, not the 51820 written in the endpoints.
constexpr int kListening = 1000;
constexpr int kRefused = 1000;
constexpr int kNamed = 100;
constexpr uint16_t kPort = 8443;

// The block picks the second octet and i spreads over the last two, with the fourth kept in
// 1..250; for example block 1 and i = 749 give 127.1.2.250. Block 1 gets listeners and block 2
// never does.
std::string address(int block, int i) {
  return "127." + std::to_string(block) + "." + std::to_string(i / 250) + "." +
         std::to_string(i % 250 + 1);
}

int listen_on(const std::string& addr) {
  // Non-blocking, so the accept4 drain below returns -1 once the queue is empty instead of
  // waiting. Any bind or listen failure ends the whole process.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror(addr.c_str());
    std::exit(1);
  }
  return fd;
}

// ru_maxrss is a peak in KiB that never falls, so a difference shows only growth beyond the
// earlier peak.
long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoi skips the blanks after the "Threads:" prefix. The result is -1 if the line is absent.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

void BM_ProbeTwoThousand(benchmark::State& state) {
  std::vector<int> listeners{listen_on("127.0.0.1")};
  std::vector<api::ServerEntry> servers;
  for (int i = 0; i < kListening; ++i) {
    api::ServerEntry s;
    s.ID = "up-" + std::to_string(i);
    if (i < kNamed) {
      s.Endpoint = "localhost:51820";
    } else {
      s.Endpoint = address(1, i) + ":51820";
      listeners.push_back(listen_on(address(1, i)));
    }
    servers.push_back(std::move(s));
  }
  for (int i = 0; i < kRefused; ++i) {
    api::ServerEntry s;
    s.ID = "down-" + std::to_string(i);
    s.Endpoint = address(2, i) + ":51820";
    servers.push_back(std::move(s));
  }

  double beyond_ms = 0;
  // -1 marks "not yet measured", so only the first probe's added peak is kept.
  long rss_added = -1;
  int iterations = 0;
  int probe_threads = 0;
  for (auto _ : state) {
    long rss_before = max_rss_kib();
    auto begin = Clock::now();
    auto results = probe::Probe(Context::Background(), servers, std::chrono::seconds(3), kPort);
    auto wall = Clock::now() - begin;
    if (rss_added < 0) rss_added = max_rss_kib() - rss_before;
    probe_threads = threads();
    state.SetIterationTime(std::chrono::duration<double>(wall).count());

    int64_t slowest = 0;
    int reachable = 0;
    for (const auto& r : results) {
      slowest = std::max(slowest, r.LatencyMs);
      // A negative LatencyMs counts as unreachable.
      reachable += r.LatencyMs >= 0;
    }
    if (reachable != kListening) state.SkipWithError("a listening endpoint read unreachable");
    // This is time spent beyond the slowest single connect; for example, a 45 ms wall time with a
    // 12 ms slowest adds 33.
    beyond_ms += std::chrono::duration<double, std::milli>(wall).count() - double(slowest);
    ++iterations;
    // Accepting and closing each queued connection keeps the backlogs from filling over the 20
    // iterations.
    for (int fd : listeners) {
      while (true) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        ::close(c);
      }
    }
  }
  // max(iterations, 1) avoids dividing by zero when no iteration ran.
  state.counters["beyond_slowest_ms"] = beyond_ms / std::max(iterations, 1);
  state.counters["peak_added_KiB"] = double(rss_added);
  state.counters["threads"] = probe_threads;
  for (int fd : listeners) ::close(fd);
}
// Manual time makes each iteration's time the probe call alone, excluding the accept drain.
BENCHMARK(BM_ProbeTwoThousand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  std::string err;
  // The namespace is entered before any benchmark opens a socket, so all listeners and probes live
  // inside it.
  if (!testnet::EnterPrivateNetwork(&err)) {
    std::fprintf(stderr, "cannot make the private network: %s\n", err.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
