// The service's cost while a tunnel is up and idle: norvessa-tunneld and its wireguard-go in
// network namespaces, a tunnel made straight through the service to a real exit, then nothing
// sent for the benchmark's argument in seconds (60). Needs root and /dev/net/tun.
//
// Counters: service_cpu_pct and wireguard_go_cpu_pct are the CPU time of each process over the
// idle span, as a share of one core (from every thread's schedstat, in nanoseconds);
// service_wakeups_per_s is the service's context switches per second, its threads summed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/context.h"
#include "svcclient/svcclient.h"
#include "world.h"

namespace {

using namespace norvessa;
using Clock = std::chrono::steady_clock;
const std::string kBin = std::string(NORVESSA_BINARY_DIR) + "/bin/";

struct Usage {
  int64_t cpu_ns = 0;
  int64_t switches = 0;
};

// Every thread of `pid`, summed.
Usage UsageOf(pid_t pid) {
  Usage u;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = tasks + "/" + e->d_name;
    int64_t on_cpu = 0;
    if (std::ifstream(dir + "/schedstat") >> on_cpu) u.cpu_ns += on_cpu;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        u.switches += std::atoll(line.c_str() + line.find(':') + 1);
  }
  if (d) ::closedir(d);
  return u;
}

void BM_NetnsIdleTunnel(benchmark::State& state) {
  if (std::string why = netns::Missing(); !why.empty()) {
    state.SkipWithError(("netns: " + why).c_str());
    return;
  }
  netns::World w;
  if (!w.ok()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  const std::string socket = w.dir() + "/tunnel.sock";
  netns::Child svc = w.Spawn(
      w.client_ns(),
      {kBin + "norvessa-tunneld", "--socket", socket, "--interface", w.client_link(), "--dns",
       "file", "--resolv-conf", w.client_resolv_conf(), "--state-dir", w.state_dir()},
      w.dir() + "/tunneld.log");
  svcclient::Client client(socket);
  const auto ctx = Context::Background();
  for (int i = 0; i < 100 && !client.IsServiceReachable(ctx); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto keys = netns::NewKeyPair();
  w.SetExitPeer(keys.PubHex(), std::string(netns::World::kClientTunnel) + "/32");
  svcapi::ConnectRequest req;
  req.WGConf = w.ClientConf(keys);
  req.PrivateKey = keys.PrivB64();
  req.EndpointIP = netns::World::kExitUnderlay;
  req.TunnelName = "Norvessa";
  req.KillSwitch = true;
  if (!client.Connect(ctx, req) || w.EchoRetry() != netns::World::kClientTunnel) {
    state.SkipWithError("the tunnel did not come up");
    return;
  }
  const pid_t wg = netns::ChildNamed(svc.pid(), "wireguard-go");
  const auto span = std::chrono::seconds(state.range(0));
  double service = 0, device = 0, wakeups = 0;
  for (auto _ : state) {
    const Usage s0 = UsageOf(svc.pid()), d0 = UsageOf(wg);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(span);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const Usage s1 = UsageOf(svc.pid()), d1 = UsageOf(wg);
    service = 100.0 * double(s1.cpu_ns - s0.cpu_ns) / (secs * 1e9);
    device = 100.0 * double(d1.cpu_ns - d0.cpu_ns) / (secs * 1e9);
    wakeups = double(s1.switches - s0.switches) / secs;
  }
  state.counters["service_cpu_pct"] = service;
  state.counters["wireguard_go_cpu_pct"] = device;
  state.counters["service_wakeups_per_s"] = wakeups;
  client.Disconnect(ctx, {});
  svc.Kill(SIGTERM);
}
BENCHMARK(BM_NetnsIdleTunnel)->Arg(60)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
