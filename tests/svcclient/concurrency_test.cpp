// Many threads share one Client against the devstack tunnel service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "svcclient/svcclient.h"

namespace norvessa::svctest {
namespace {

TEST(ClientConcurrency, ManyThreadsShareOneClient) {
  TunnelService svc;
  const svcclient::Client client(svc.socket());
  // 12 threads making 20 calls each give 240 requests, all of which must succeed and be counted by
  // the service.
  constexpr int kThreads = 12, kCalls = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread owns its 20-second context. cancel stays alive until the lambda returns.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      for (int i = 0; i < kCalls; ++i) {
        Result<> r;
        // (t + i) % 4 starts each thread at a different kind and rotates through the four, so
        // different kinds run at once.
        switch ((t + i) % 4) {
          case 0:
            r = client.IsServiceReachable(ctx);
            break;
          case 1:
            if (auto s = client.Status(ctx); !s) r = Fail(s.error());
            break;
          case 2:
            if (auto c = client.Connect(ctx, GoodRequest()); !c) r = Fail(c.error());
            break;
          case 3:
            if (auto d = client.Disconnect(ctx, {}); !d) r = Fail(d.error());
            break;
        }
        if (!r) {
          ADD_FAILURE() << r.error().message();
          // Atomic because all threads may bump it at the same time.
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = svc.Admin({{"cmd", "stats"}});
  int64_t total = 0;
  // Sums the service's per-kind request counters. The sum equals 240 only if no call was lost or
  // counted twice.
  for (const auto& [kind, n] : stats["requests"].items()) total += n.get<int64_t>();
  EXPECT_EQ(total, kThreads * kCalls);
}

}  // namespace
}  // namespace norvessa::svctest
