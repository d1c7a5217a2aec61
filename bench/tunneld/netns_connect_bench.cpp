// A real connect in network namespaces: the tunnel manager's Connect (what the bound Connect
// runs) against the account stand-in in real-exit mode and norvessa-tunneld, until the first
// echo answered through the tunnel. Needs root and /dev/net/tun; reports an error otherwise.
//
// Counters (median over the repetitions): connect_ms is Connect itself, first_echo_ms the
// time from its return to the first echo through the tunnel (the first handshake rides on
// it). The client's split (Manager::LastConnectTimes): keys_ms (the WireGuard and ML-KEM key
// pairs), account_ms (the account service's round trips), pqc_ms (the rest of the exchange)
// and service_exchange_ms (the tunnel service's request, as the client waited for it). The
// service's split, from its "tunnel up" line: service_total_ms (the whole connect inside the
// service), of it service_before_device_ms (the request checked, before anything changes),
// service_guard_ms (asking whether a kill switch is on, then turning it on;
// service_killswitch_on_ms of that is the install alone; both run while the device starts, and
// service_ahead_wait_ms is how long the device, once up, waited for them and for the resolver
// file's backup), service_device_ms (wireguard-go started until its UAPI answers),
// service_configure_ms (the UAPI set), service_routing_ms (netlink), service_dns_ms;
// service_killswitch_off_ms: removing the kill switch on disconnect. rss_idle_kib and
// rss_connected_kib are the service's resident memory. vs_target is Connect and the first echo
// together against the 25 ms a connect should take at most.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "api/api.h"
#include "svcclient/svcclient.h"
#include "tunnel/tunnel.h"
#include "world.h"

namespace {

using namespace norvessa;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
const std::string kBin = std::string(NORVESSA_BINARY_DIR) + "/bin/";

int64_t RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return 0;
}

// The timings of the service's last "tunnel up" line, in ms, in the order of kServiceKeys.
constexpr const char* kServiceKeys[] = {
    "total_ms",         "guard_ms",     "ahead_wait_ms", "device_ms",
    "before_device_ms", "configure_ms", "routing_ms",    "dns_ms"};
constexpr size_t kServiceParts = std::size(kServiceKeys);
std::array<double, kServiceParts> ServiceSplit(const std::string& log) {
  std::ifstream f(log);
  std::string line, last;
  while (std::getline(f, line))
    if (line.find("tunnel up") != std::string::npos) last = line;
  std::array<double, kServiceParts> out{};
  for (size_t i = 0; i < kServiceParts; ++i) {
    const std::string key = std::string(" ") + kServiceKeys[i] + "=";
    size_t at = last.find(key);
    if (at != std::string::npos) out[i] = std::atof(last.c_str() + at + key.size());
  }
  return out;
}

// The ms= of the service's last log line holding `msg` (the kill switch's install and removal).
double LastMs(const std::string& log, const std::string& msg) {
  std::ifstream f(log);
  std::string line, last;
  while (std::getline(f, line))
    if (line.find(msg) != std::string::npos) last = line;
  size_t at = last.find(" ms=");
  return at == std::string::npos ? 0 : std::atof(last.c_str() + at + 4);
}

// What a connect, bound Connect to the first echo, should take at most.
constexpr double kTargetMs = 25;

void BM_NetnsConnectToFirstEcho(benchmark::State& state) {
  if (std::string why = netns::Missing(); !why.empty()) {
    state.SkipWithError(("netns: " + why).c_str());
    return;
  }
  netns::World w;
  if (!w.ok()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  const std::string socket = w.dir() + "/tunnel.sock", log = w.dir() + "/tunneld.log";
  netns::Child account = w.Spawn(
      w.exit_ns(),
      {kBin + "norvessa-devstack", "account", "--listen",
       std::string(netns::World::kInternet) + ":8080", "--seed",
       std::string(NORVESSA_SOURCE_DIR) + "/tools/devstack/seed.json", "--real-exit", w.exit_link(),
       "--real-exit-endpoint", std::string(netns::World::kExitUnderlay) + ":51820"},
      w.dir() + "/account.log");
  netns::Child svc = w.Spawn(
      w.client_ns(),
      {kBin + "norvessa-tunneld", "--socket", socket, "--interface", w.client_link(), "--dns",
       "file", "--resolv-conf", w.client_resolv_conf(), "--state-dir", w.state_dir()},
      log);
  auto ctx = Context::Background();
  const std::string origin = std::string("http://") + netns::World::kInternet + ":8080";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t rss_idle = RssKiB(svc.pid());

  double connect = 0, echo = 0, keys = 0, account_ms = 0, pqc = 0, exchange = 0, killswitch_on = 0,
         killswitch_off = 0;
  std::array<double, kServiceParts> service{};
  int64_t rss_connected = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh account client each time: its pooled connections belong to the path they were
    // opened on.
    std::shared_ptr<tunnel::Manager> m;
    w.In(w.client_ns(), [&] {
      auto api = api::Client::New(origin, true, nullptr);
      if (api->Login(ctx, "demo@norvessa.test", "norvessa-demo"))
        m = tunnel::New(api, std::make_shared<svcclient::Client>(socket));
    });
    if (!m) {
      state.SkipWithError("login failed");
      return;
    }
    state.ResumeTiming();
    auto t0 = Clock::now();
    bool ok = false;
    w.In(w.client_ns(), [&] { ok = bool(m->Connect(ctx, "de-fra-1")); });
    auto t1 = Clock::now();
    std::string seen = ok ? w.EchoRetry(std::chrono::milliseconds(3000)) : "";
    auto t2 = Clock::now();
    state.PauseTiming();
    if (!ok || seen.empty() || seen == netns::World::kClientUnderlay) {
      state.SkipWithError("connect or first echo failed");
      return;
    }
    auto split = ServiceSplit(log);
    for (size_t i = 0; i < kServiceParts; ++i) service[i] += split[i];
    const tunnel::ConnectTimes times = m->LastConnectTimes();
    connect += Ms(t1 - t0).count();
    echo += Ms(t2 - t1).count();
    keys += Ms(times.keys).count();
    account_ms += Ms(times.account).count();
    pqc += Ms(times.pqc).count();
    exchange += Ms(times.service).count();
    killswitch_on += LastMs(log, "kill switch on");
    rss_connected = std::max(rss_connected, RssKiB(svc.pid()));
    ++n;
    // Down through the service alone; the exit keeps the old peer, which the next connect's
    // key replaces for the assigned address.
    svcclient::Client(socket).Disconnect(ctx, {});
    killswitch_off += LastMs(log, "kill switch off");
    state.ResumeTiming();
  }
  state.counters["connect_ms"] = connect / n;
  state.counters["first_echo_ms"] = echo / n;
  state.counters["vs_target"] = (connect + echo) / n / kTargetMs;
  state.counters["keys_ms"] = keys / n;
  state.counters["account_ms"] = account_ms / n;
  state.counters["pqc_ms"] = pqc / n;
  state.counters["service_exchange_ms"] = exchange / n;
  for (size_t i = 0; i < kServiceParts; ++i)
    state.counters[std::string("service_") + kServiceKeys[i]] = service[i] / n;
  state.counters["service_killswitch_on_ms"] = killswitch_on / n;
  state.counters["service_killswitch_off_ms"] = killswitch_off / n;
  state.counters["rss_idle_kib"] = double(rss_idle);
  state.counters["rss_connected_kib"] = double(rss_connected);
  svc.Kill(SIGTERM);
  account.Kill(SIGTERM);
}
BENCHMARK(BM_NetnsConnectToFirstEcho)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
