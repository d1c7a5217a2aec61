// StartDetached, in the Linux core test and in the Windows one (under Wine in CI).
#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace norvessa {
namespace {

using namespace std::chrono_literals;

// Short tasks started back to back, each while the one before is still on its way out: the
// case in which a plainly detached thread was now and then never run on Windows (1 in a few
// hundred under Wine, more under load).
TEST(StartDetached, EveryTaskStartedBackToBackRuns) {
  constexpr int kTasks = 1500;
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int ran = 0;
  };
  auto count = std::make_shared<Count>();
  for (int i = 0; i < kTasks; ++i) {
    StartDetached([count] {
      std::lock_guard lock(count->mu);
      ++count->ran;
      count->cv.notify_all();
    });
    std::unique_lock lock(count->mu);
    ASSERT_TRUE(count->cv.wait_for(lock, 10s, [&] { return count->ran == i + 1; }))
        << "task " << i << " never ran";
  }
}

// The work is moved in (a move-only callable is fine) and runs once; what it captured is
// released on its thread after it ran.
TEST(StartDetached, MoveOnlyWorkRunsOnceAndIsReleased) {
  auto owned = std::make_unique<int>(7);
  std::atomic<int> seen{0};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  StartDetached([owned = std::move(owned), &seen, token = std::move(token)] { seen += *owned; });
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((seen.load() == 0 || !watch.expired()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(seen.load(), 7);
  EXPECT_TRUE(watch.expired()) << "the work's captures outlived it";
}

}  // namespace
}  // namespace norvessa
