#include "core/thread.h"
#include "shell/internal.h"

namespace norvessa::shell::internal {

CallTasks::CallTasks(size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

CallTasks::~CallTasks() { Stop(); }

void CallTasks::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    if (state_->running >= state_->limit) {
      state_->waiting.push_back(std::move(job));
      return;
    }
    ++state_->running;
  }
  StartDetached([state = state_, job = std::move(job)]() mutable { Work(state, std::move(job)); });
}

// A task that finishes takes the next waiting job, so the count of threads never passes the
// limit and a waiting call starts as soon as any earlier one ends.
void CallTasks::Work(std::shared_ptr<State> state, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;
    std::lock_guard lock(state->mu);
    if (state->stopping || state->waiting.empty()) {
      --state->running;
      return;
    }
    job = std::move(state->waiting.front());
    state->waiting.pop_front();
  }
}

void CallTasks::Stop() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  dropped.swap(state_->waiting);
}

size_t CallTasks::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace norvessa::shell::internal
