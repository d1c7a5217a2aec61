// ConnectionCount with the connections ending on another thread.
#include "core/connection_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norvessa {
namespace {

using namespace std::chrono_literals;

// TryStart stops at the cap (Start does not), and WaitIdle returns only once the last
// connection is done and its callback has run, so a server may close what the callback uses.
TEST(ConnectionCount, CapsAndWaitsForTheLastOne) {
  std::atomic<int> callbacks = 0;
  ConnectionCount count([&] { ++callbacks; });
  EXPECT_TRUE(count.TryStart(2));
  EXPECT_TRUE(count.TryStart(2));
  EXPECT_FALSE(count.TryStart(2));
  count.Start();
  EXPECT_EQ(count.active(), 3);
  std::atomic<int> done = 0;
  std::thread ending([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      ++done;
      count.Done();
    }
  });
  count.WaitIdle();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(callbacks, 3);
  ending.join();
  EXPECT_EQ(count.active(), 0);
}

}  // namespace
}  // namespace norvessa
