// One Connect + Disconnect of the tunnel manager on loopback, against the local account and
// tunnel services: the post-quantum exchange, two account round trips, one to release the
// peer and two socket exchanges. Reports wall time and the client's own CPU time.
#include <benchmark/benchmark.h>
#include <time.h>

#include "testutil/devstack.h"
#include "tunnel/tunnel.h"

namespace {

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_ConnectDisconnect(benchmark::State& state) {
  using namespace norvessa;
  testutil::Devstack stack;
  auto client = api::Client::New(stack.origin(), /*devMode=*/true, nullptr);
  auto ctx = Context::Background();
  if (!client->Login(ctx, "demo@norvessa.test", "norvessa-demo")) {
    state.SkipWithError("login failed");
    return;
  }
  auto m = tunnel::New(client, std::make_shared<svcclient::Client>(stack.socket()));
  double cpu = 0;
  for (auto _ : state) {
    double before = ThreadCPUSeconds();
    if (!m->Connect(ctx, "de-fra-1") || !m->Disconnect(ctx)) {
      state.SkipWithError("connect failed");
      return;
    }
    cpu += ThreadCPUSeconds() - before;
  }
  state.counters["client_cpu_us"] =
      benchmark::Counter(cpu * 1e6 / double(state.iterations()));
}
BENCHMARK(BM_ConnectDisconnect)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The pieces of a connect, to see where its time goes.
void BM_AccountGET(benchmark::State& state) {
  using namespace norvessa;
  testutil::Devstack stack;
  auto client = api::Client::New(stack.origin(), /*devMode=*/true, nullptr);
  auto ctx = Context::Background();
  (void)client->Login(ctx, "demo@norvessa.test", "norvessa-demo");
  for (auto _ : state) {
    if (!client->ListServers(ctx)) state.SkipWithError("list failed");
  }
}
BENCHMARK(BM_AccountGET)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TunnelServiceStatus(benchmark::State& state) {
  using namespace norvessa;
  testutil::Devstack stack;
  svcclient::Client svc(stack.socket());
  auto ctx = Context::Background();
  for (auto _ : state) {
    if (!svc.Status(ctx)) state.SkipWithError("status failed");
  }
}
BENCHMARK(BM_TunnelServiceStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
