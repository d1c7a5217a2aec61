// File: core/context.h
//
// Cancellation with an optional deadline and a parent, for every network, socket and sleep
// call. A context is done when it is cancelled, when its deadline passes, or when its parent is
// done; Err() then names why ("context canceled" or "context deadline exceeded", the shared
// values of core/error.h). Blocking code waits on fd(), an eventfd that becomes readable the
// moment the context is done (deadlines are fired by one timer thread), so cancellation wakes
// a poll() within milliseconds. Contexts are cheap handles; copies share one state and are
// safe to use from any thread.
#pragma once

#include <chrono>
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

  // A file descriptor that polls readable once the context is done. Owned by the context.
  int fd() const;

  // Sleeps for `d` or until the context is done. Returns the context's error if it ended the
  // wait, nothing if the full time passed.
  std::optional<Error> Sleep(Clock::duration d) const;

  // Milliseconds to pass to poll(): up to the deadline, capped at `cap` (-1: no cap).
  int PollTimeoutMs(int cap = -1) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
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
