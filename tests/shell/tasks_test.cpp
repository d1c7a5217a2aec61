// The shell's call tasks, kept apart from the tests that drive the HTTP library, whose own
// uninstrumented code the thread sanitizer cannot follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/internal.h"
#include "testutil/testutil.h"

namespace norvessa::shell {
namespace {

// Each job has a task of its own: 200 jobs that each wait for all 200 to have started finish.
// Past the limit jobs wait instead of failing, and Stop leaves a hanging job running.
TEST(CallTasks, OneTaskPerJobUpToTheLimit) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, done = 0, peak = 0, now = 0;
    bool open = false;
  };
  {
    auto g = std::make_shared<Gate>();
    internal::CallTasks tasks(internal::kMaxConcurrentCalls);
    for (int i = 0; i < 200; ++i) {
      tasks.Submit([g] {
        std::unique_lock lock(g->mu);
        ++g->started;
        g->cv.notify_all();
        g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->started == 200; });
        if (g->started == 200) ++g->done;
        g->cv.notify_all();
      });
    }
    std::unique_lock lock(g->mu);
    EXPECT_TRUE(g->cv.wait_for(lock, std::chrono::seconds(30), [&] { return g->done == 200; }))
        << g->started << " started, " << g->done << " saw all 200 running at once";
  }
  {
    auto g = std::make_shared<Gate>();
    internal::CallTasks tasks(3);
    for (int i = 0; i < 10; ++i) {
      tasks.Submit([g] {
        std::unique_lock lock(g->mu);
        g->peak = std::max(g->peak, ++g->now);
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
        --g->now;
        ++g->done;
        g->cv.notify_all();
      });
    }
    std::unique_lock lock(g->mu);
    EXPECT_TRUE(g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->done == 10; }));
    EXPECT_EQ(g->peak, 3);
  }
  {
    auto g = std::make_shared<Gate>();
    internal::CallTasks tasks(1);
    tasks.Submit([g] {
      std::unique_lock lock(g->mu);
      ++g->started;
      g->cv.notify_all();
      g->cv.wait(lock, [&] { return g->open; });
    });
    tasks.Submit([g] { ++g->done; });  // waits behind the first, then is dropped by Stop
    {
      std::unique_lock lock(g->mu);
      g->cv.wait(lock, [&] { return g->started == 1; });
    }
    auto t0 = std::chrono::steady_clock::now();
    tasks.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    tasks.Submit([g] { ++g->done; });
    {
      std::lock_guard lock(g->mu);
      g->open = true;
    }
    g->cv.notify_all();
    EXPECT_TRUE(testutil::WaitFor([&] { return tasks.running() == 0; }, std::chrono::seconds(5)));
    std::lock_guard lock(g->mu);
    EXPECT_EQ(g->done, 0) << "jobs waiting at Stop, or submitted after it, never run";
  }
}

}  // namespace
}  // namespace norvessa::shell
