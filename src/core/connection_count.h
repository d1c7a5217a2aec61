// File: core/connection_count.h
//
// ConnectionCount counts the connections a server is serving on threads of their own, so its
// accept loop can pause while it is full and its shutdown can wait until the last one is done.
// The optional callback given at construction runs at every Done(), after the count has gone
// down and before WaitIdle() can return, so it may wake the accept loop through a descriptor
// or event that the server closes once WaitIdle() has returned.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace norvessa {

class ConnectionCount {
 public:
  explicit ConnectionCount(std::function<void()> on_done = {}) : on_done_(std::move(on_done)) {}

  // Counts one more connection, unless `max` are already counted.
  bool TryStart(int max) {
    std::lock_guard lock(mu_);
    if (active_ >= max) return false;
    ++active_;
    return true;
  }
  // Counts one more connection, whatever the count.
  void Start() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
    if (on_done_) on_done_();
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  int active() {
    std::lock_guard lock(mu_);
    return active_;
  }

 private:
  const std::function<void()> on_done_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

}  // namespace norvessa
