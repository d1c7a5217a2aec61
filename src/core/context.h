// File: core/context.h
//
// Cancellation with an optional deadline and a parent, for every network, socket and sleep
// call. A context is done when it is cancelled, when its deadline passes, or when its parent is
// done; Err() then names why ("context canceled" or "context deadline exceeded", the shared
// values of core/error.h). Blocking code waits on the context's wait object, which is signalled
// the moment the context is done (deadlines are fired by one timer thread), so cancellation
// wakes a poll() or a WaitForMultipleObjects() within milliseconds. Contexts are cheap handles;
// copies share one state and are safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace norvessa {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background();

  // Why the context is done, or nullopt while it is not.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;

  // The wait object, owned by the context and made on first use. POSIX: fd(), an eventfd that
  // polls readable once the context is done. Windows: Event(), a manual-reset event HANDLE that
  // is signalled then. Each exists in its platform's build only.
  int fd() const;
  void* Event() const;

  // Sleeps for `d` or until the context is done. Returns the context's error if it ended the
  // wait, nothing if the full time passed.
  std::optional<Error> Sleep(Clock::duration d) const;

  // Milliseconds to pass to poll(): up to the deadline, capped at `cap` (-1: no cap).
  int PollTimeoutMs(int cap = -1) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // The platform handle of the wait object, made on first use.
  intptr_t waitHandle() const;
  std::shared_ptr<State> state_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Context::Clock::time_point deadline);
};

// Cancels its context; calling it again does nothing. Destroying it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::weak_ptr<Context::State> s) : state_(std::move(s)) {}
  std::weak_ptr<Context::State> state_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Context::Clock::time_point deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d);

}  // namespace norvessa
