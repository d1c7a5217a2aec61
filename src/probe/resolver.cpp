/*
 * Runs a probe's name lookups on detached threads and hands the answers back under one lock,
 * raising the wake on each delivery. Every thread drains the shared job queue, so a job may run on
 * any of them.
 */
#include "probe/resolver.h"

#include <system_error>
#include <utility>

#include "core/thread.h"

namespace norvessa::probe {

Inbox::Inbox() = default;

Inbox::~Inbox() = default;

std::vector<Inbox::Answer> Inbox::Take() {
  // Cleared before taking, so an answer delivered after the clear raises the wake again rather
  // than being left behind.
  wake_.Clear();
  std::lock_guard lock(mu_);
  return std::exchange(answers_, {});
}

void Inbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  answers_.clear();
  jobs_.clear();
}

void Inbox::Resolve(size_t index, std::string host, uint16_t port) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    jobs_.push_back(Job{index, std::move(host), port});
    ++threads_;
  }
  try {
    StartDetached([self = shared_from_this()] { self->work(); });
  } catch (const std::system_error&) {
    // Out of threads: the names go unresolved unless a thread of this inbox is still running.
    std::lock_guard lock(mu_);
    // A running thread still drains the queue; with none left, queued names are answered empty, as
    // failed lookups.
    if (--threads_ > 0) return;
    for (auto& job : jobs_) deliver(Answer{job.index, {}});
    jobs_.clear();
  }
}

void Inbox::work() {
  std::unique_lock lock(mu_);
  while (!closed_ && !jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Answer answer{job.index, {}};
    net::lookup(job.host, job.port, answer.addrs);
    lock.lock();
    deliver(std::move(answer));
  }
  --threads_;
}

void Inbox::deliver(Answer a) {
  if (closed_) return;
  answers_.push_back(std::move(a));
  wake_.Raise();
}

void resolveAsync(const std::shared_ptr<Inbox>& inbox, size_t index, std::string host,
                  uint16_t port) {
  inbox->Resolve(index, std::move(host), port);
}

}  // namespace norvessa::probe
