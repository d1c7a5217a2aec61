#include "notify/notify.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/log.h"
#include "core/thread.h"
#include "notify/notify_backend.h"

namespace norvessa::notify {
namespace {

// Enough for any burst the client produces; beyond it a stuck notification server would only
// grow memory.
constexpr size_t kQueueCapacity = 32;

void warn(const Notification& n, const Error& err) {
  log::Warn("toast push failed", {{"title", n.Title}, {"err", err.message()}});
}

// One background thread shows the queued notifications in order. A D-Bus call can take as
// long as the bus's own time limit, so callers never wait for it.
class Sender {
 public:
  Sender() {
    StartDetached([this] { run(); });
  }

  void enqueue(const Notification& n) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() < kQueueCapacity) {
        queue_.push_back(n);
        ++queued_;
        wake_.notify_one();
        return;
      }
    }
    warn(n, Error("notify: queue full"));
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    uint64_t target = queued_;
    return idle_.wait_for(lock, timeout, [&] { return finished_ >= target; });
  }

 private:
  void run() {
    for (;;) {
      Notification n;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        n = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto shown = showOnDesktop(n); !shown) warn(n, shown.error());
      std::lock_guard lock(mu_);
      ++finished_;
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Notification> queue_;
  uint64_t queued_ = 0;
  uint64_t finished_ = 0;
};

// Never destroyed: the thread may sit in a D-Bus call when the process exits.
Sender& sender() {
  static Sender* s = new Sender();
  return *s;
}

class DesktopNotifier final : public Notifier {
 public:
  void Connected(std::string_view exit) override { push(ConnectedNotification(exit)); }
  void Disconnected() override { push(DisconnectedNotification()); }
  void Errorf(std::string_view message) override { push(ErrorNotification(message)); }
};

}  // namespace

Notification ConnectedNotification(std::string_view exit) {
  return {std::string(kAppName), "Norvessa connected", "Exit: " + std::string(exit)};
}

Notification DisconnectedNotification() {
  return {std::string(kAppName), "Norvessa disconnected", "Your traffic is no longer protected."};
}

Notification ErrorNotification(std::string_view message) {
  return {std::string(kAppName), "Norvessa error", std::string(message)};
}

std::shared_ptr<Notifier> Desktop() {
  static const std::shared_ptr<Notifier> d = std::make_shared<DesktopNotifier>();
  return d;
}

void push(const Notification& n) { sender().enqueue(n); }

bool Flush(std::chrono::milliseconds timeout) { return sender().flush(timeout); }

}  // namespace norvessa::notify
