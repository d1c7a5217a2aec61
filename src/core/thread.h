// File: core/thread.h
//
// StartDetached runs a piece of work on a thread of its own that nobody joins, and promises
// that the work runs, on every platform. Use it instead of `std::thread(...).detach()`.
//
// Why not that one-liner: the Windows build's thread library (mingw-w64's winpthreads, under
// std::thread) recycles a thread's record when the thread is detached after its function has
// returned but before the thread has fully exited. The exiting thread still points at the
// record and, when its exit callback runs, tears down whatever new thread was given the record
// meanwhile, so that thread never calls its function (or detach() throws). A short task
// detached just after it started hits this now and then, more often under load. Here the work
// waits, after it is done, until the starting thread has detached it, so the record is always
// released by the thread's own exit path, which is safe.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace norvessa {

// Runs `work` (a callable taking no arguments) on a new detached thread. Throws what
// std::thread throws when no thread can be started.
template <class F>
void StartDetached(F&& work) {
  auto detached = std::make_shared<std::mutex>();
  std::unique_lock starting(*detached);
  std::thread([work = std::forward<F>(work), detached]() mutable {
    work();
    std::lock_guard wait(*detached);  // held by the starting thread until detach() is done
  }).detach();
}

}  // namespace norvessa
