/*
 * Implements Context as a tree of shared State nodes. WithCancel links each new State under its
 * parent. cancel() records the first error, raises the wait signal and passes the error down to
 * every live child. One timer thread cancels each State when its deadline arrives. The signal is
 * made only when first asked for, so a context nobody waits on never opens an eventfd or event.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/done_signal.h"

namespace norvessa {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline only

  mutable std::mutex mu;
  std::optional<Error> err;
  // Weak pointers let a child that nobody holds be freed. WithCancel drops expired ones, and
  // cancel() takes the whole list.
  std::vector<std::weak_ptr<State>> children;
  mutable std::unique_ptr<detail::DoneSignal> signal;  // made on first use

  std::optional<Error> error() const {
    std::lock_guard lock(mu);
    return err;
  }

  // Only the first call sets err; later calls return at once. Children are swapped out under this
  // lock but cancelled after it is released, so a child's lock is never taken while its parent's
  // is held.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      if (signal) signal->Raise();
      kids.swap(children);
    }
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel(why);
    }
  }
};

namespace {

// One thread fires every deadline, so a context past its deadline is done (and its fd
// readable) without anyone having to look at the clock.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }

  // The thread starts on the first deadline. The notify wakes the loop so it can wait for a new
  // entry that comes before the current head.
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    queue_.emplace(when, std::move(s));
    cv_.notify_one();
  }

 private:
  // Waits for the earliest entry in the time-ordered map and re-checks the head after each wakeup.
  // The lock is dropped around cancel() so Add can run meanwhile. Entries whose State has been
  // freed are erased without effect.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto s = first->second.lock();
      queue_.erase(first);
      lock.unlock();
      if (s) s->cancel(errors::DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
};

}  // namespace

Context Context::Background() {
  // One State with no parent and no deadline; no CancelFunc ever refers to it, so it is never
  // cancelled.
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::optional<Error> Context::Err() const {
  if (auto e = state_->error()) return e;
  // The timer fires deadlines promptly; this makes Err() exact even before it has.
  if (auto d = Deadline(); d && Clock::now() >= *d) return errors::DeadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  // Takes the earliest deadline along the chain; an own deadline of 5s under a parent's 2s gives
  // 2s.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

intptr_t Context::waitHandle() const {
  std::lock_guard lock(state_->mu);
  // If cancel() already ran, it found no signal to raise, so the new signal is raised here.
  if (!state_->signal) {
    state_->signal = std::make_unique<detail::DoneSignal>();
    if (state_->err) state_->signal->Raise();
  }
  return state_->signal->handle();
}

int Context::PollTimeoutMs(int cap) const {
  auto d = Deadline();
  if (!d) return cap;
  // Rounds up, so a deadline 0.2 ms away gives 1 rather than 0; a passed deadline gives 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left < 0) left = 0;
  if (cap >= 0 && left > cap) left = cap;
  return int(std::min<long long>(left, 1 << 30));
}

std::optional<Error> Context::Sleep(Clock::duration d) const {
  const auto until = Clock::now() + d;
  for (;;) {
    if (auto e = Err()) return e;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // Once made, the signal is never replaced, so the pointer read under the lock stays valid
    // after it is released.
    waitHandle();  // makes the signal, so cancel() raises it
    detail::DoneSignal* sig;
    {
      std::lock_guard lock(state_->mu);
      sig = state_->signal.get();
    }
    // The loop goes around again after each wait so Err() and the time left are checked afresh.
    sig->Wait(int(std::min<long long>(left, 1 << 30)));
  }
}

void CancelFunc::operator()() const {
  if (auto s = state_.lock()) s->cancel(errors::Canceled());
}

// A parent that is already done passes its error to the child at once. The second check under the
// parent's lock covers a cancel that lands between the two checks, because cancel() empties
// children under that same lock.
std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state_;
  if (auto e = parent.state_->error()) {
    s->err = *e;
  } else {
    std::lock_guard lock(parent.state_->mu);
    if (parent.state_->err) {
      s->err = parent.state_->err;
    } else {
      auto& kids = parent.state_->children;
      // Drop children that are gone so a long-lived parent does not grow without bound.
      std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->deadline = deadline;
  // A deadline that has already passed cancels at once rather than going through the timer.
  if (Context::Clock::now() >= deadline) {
    ctx.state_->cancel(errors::DeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace norvessa
