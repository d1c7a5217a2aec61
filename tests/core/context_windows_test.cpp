// The Windows wait object of a Context, run as a Windows program (under Wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/context.h"

namespace norvessa {
namespace {

using namespace std::chrono_literals;

TEST(ContextWindows, EventSignalledOnCancelAndDeadline) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Event() hands back an opaque pointer that is a waitable HANDLE here; it must be non-null and
  // unsignalled while the context is live.
  HANDLE ev = static_cast<HANDLE>(ctx.Event());
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(::WaitForSingleObject(ev, 0), DWORD(WAIT_TIMEOUT));
  std::jthread t([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Up to five seconds of waiting; the cancel from the other thread after about 50 ms should
  // signal the event long before.
  EXPECT_EQ(::WaitForSingleObject(ev, 5000), DWORD(WAIT_OBJECT_0));
  EXPECT_EQ(ctx.Err()->message(), "context canceled");

  auto [timed, release] = WithTimeout(Context::Background(), 50ms);
  EXPECT_EQ(::WaitForSingleObject(static_cast<HANDLE>(timed.Event()), 5000), DWORD(WAIT_OBJECT_0));
  EXPECT_EQ(timed.Err()->message(), "context deadline exceeded");
  // A context already done hands out a signalled event.
  auto [child, c2] = WithCancel(ctx);
  // ctx was canceled above, so its child is done at creation and a zero timeout already finds the
  // event signalled.
  EXPECT_EQ(::WaitForSingleObject(static_cast<HANDLE>(child.Event()), 0), DWORD(WAIT_OBJECT_0));
}

TEST(ContextWindows, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = ctx.Sleep(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "context canceled");
  // Sleep ends soon after the 50 ms cancel rather than after 10 s; a background context never
  // ends, so its short sleep returns no error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(Context::Background().Sleep(20ms));
}

}  // namespace
}  // namespace norvessa
