// The background tasks that keep the tray in step with the world: the status poller, the
// preferences poller and the country-list rebuilder, with their timers and stop signals.
#include <condition_variable>

#include "app/app.h"
#include "core/thread.h"

namespace norvessa::app {
namespace {

class Steady final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(time_point t, const StopSignal& stop) override {
    auto left = t - std::chrono::steady_clock::now();
    if (left > left.zero()) (void)stop.context().Sleep(left);
    return !stop.Raised();
  }
};

void PushState(const TraySide& side, tray::State s, const std::string& via) {
  side.tray ? side.tray->SetState(s, via) : tray::SetState(s, via);
}

void PushPrefs(const TraySide& side, bool dns, bool lan) {
  side.tray ? side.tray->SetPrefs(dns, lan) : tray::SetPrefs(dns, lan);
}

void PushCountries(const TraySide& side, const std::vector<tray::CountryEntry>& list) {
  side.tray ? side.tray->RebuildCountryList(list) : tray::RebuildCountryList(list);
}

void Rebuild(App& app, const TraySide& side) {
  std::vector<tray::CountryEntry> list;
  for (auto& e : app.BuildTrayCountryList()) list.push_back({e.ID, e.Label, e.Section});
  PushCountries(side, list);
}

// The tunnel's status, or nullopt when `stop` is raised first. The service client's reads
// wait out their own deadline rather than a cancelled context, so the call runs on a thread of
// its own; one that is left behind ends by its 2-second limit and drops its answer.
std::optional<tunnel::Status> StatusUnlessStopped(App& app, const StopSignal& stop) {
  struct Slot {
    std::mutex mu;
    std::optional<tunnel::Status> status;
  };
  auto slot = std::make_shared<Slot>();
  // Done when the answer is in (the thread cancels it) or when `stop` is raised (its parent).
  auto [waiting, answered] = WithCancel(stop.context());
  StartDetached([slot, answered, mgr = app.tunnelManager(), ctx = stop.context()] {
    auto st = mgr->Status(ctx);
    std::lock_guard lock(slot->mu);
    slot->status = std::move(st);
    answered();
  });
  while (!waiting.Done()) (void)waiting.Sleep(std::chrono::hours(1));
  if (stop.Raised()) return std::nullopt;
  std::lock_guard lock(slot->mu);
  return slot->status;
}

}  // namespace

StopSignal::StopSignal() : ctx_(WithCancel(Context::Background())) {}

void StopSignal::Raise() {
  std::map<uint64_t, CancelFunc> bound;
  {
    std::lock_guard lock(mu_);
    ctx_.second();
    bound.swap(bound_);
  }
  for (auto& [key, cancel] : bound) cancel();
}

std::unique_ptr<StopSignal::Bound> StopSignal::Bind(const Context& parent) const {
  auto [c, cancel] = WithCancel(parent);
  std::lock_guard lock(mu_);
  if (Raised()) cancel();
  uint64_t key = ++next_;
  bound_.emplace(key, cancel);
  return std::unique_ptr<Bound>(new Bound(this, key, c));
}

StopSignal::Bound::~Bound() {
  std::lock_guard lock(signal_->mu_);
  signal_->bound_.erase(key_);
}

std::shared_ptr<Clock> SteadyClock() {
  static auto clock = std::make_shared<Steady>();
  return clock;
}

Ticker::Ticker(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration period)
    : clock_(std::move(clock)), period_(period), start_(clock_->Now()) {}

bool Ticker::Wait(const StopSignal& stop) {
  if (stop.Raised()) return false;
  auto next = start_ + period_ * (served_ + 1);
  auto now = clock_->Now();
  if (now >= next) {
    // Ticks fell while the caller was busy: one is served now, the rest are dropped.
    served_ = (now - start_) / period_;
    return true;
  }
  if (!clock_->SleepUntil(next, stop)) return false;
  ++served_;
  return true;
}

struct BackgroundTask::State {
  StopSignal stop;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

BackgroundTask::BackgroundTask(std::function<void(const StopSignal&)> body)
    : state_(std::make_shared<State>()) {
  StartDetached([s = state_, body = std::move(body)] {
    struct Release {
      State& s;
      ~Release() {
        std::lock_guard lock(s.mu);
        s.done = true;
        s.cv.notify_all();
      }
    } release{*s};
    body(s->stop);
  });
}

void BackgroundTask::RaiseStop() { state_->stop.Raise(); }

bool BackgroundTask::StopRaised() const { return state_->stop.Raised(); }

void BackgroundTask::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool BackgroundTask::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

namespace {

// What the status poller remembers of the tunnel's health between polls, to tell when a tunnel
// that is up no longer carries anything: "stale" twice in a row, or an underlay that came back
// from "offline" with no handshake since.
class HealthWatch {
 public:
  // Whether the tunnel should be brought back.
  bool Dead(const tunnel::Status& st) {
    if (!st.Connected || !st.Error.empty()) {
      *this = {};
      return false;
    }
    bool dead = false;
    if (st.Health == "stale") {
      dead = ++stale_ >= 2;
    } else {
      stale_ = 0;
    }
    if (st.Health == "offline") {
      offline_ = true;
      sinceBack_ = 0;
      handshakeBefore_ = st.LastHandshake;
    } else if (offline_) {
      // Back from offline: a handshake within a few polls shows the tunnel works again.
      if (st.LastHandshake != handshakeBefore_) {
        offline_ = false;
      } else if (++sinceBack_ >= kPollsForHandshake) {
        offline_ = false;
        dead = true;
      }
    }
    if (dead) *this = {};
    return dead;
  }

 private:
  static constexpr int kPollsForHandshake = 3;
  int stale_ = 0;
  bool offline_ = false;
  int sinceBack_ = 0;  // polls since the underlay came back
  int64_t handshakeBefore_ = 0;
};

}  // namespace

void runStatusPoller(App& app, const StopSignal& stop, const TraySide& side) {
  Ticker ticker(side.clock, kStatusPeriod);
  tray::State prev = tray::StateDisconnected;
  HealthWatch health;
  PushState(side, tray::StateDisconnected, "");
  while (ticker.Wait(stop)) {
    // A connection this client already held before the poll asked: a drop of it is a drop
    // even when no poll saw it up (it dropped within a poll's period of coming up).
    const int64_t heldBefore = app.ConnectedAt();
    auto st = StatusUnlessStopped(app, stop);
    if (!st) return;  // a poll cut short says nothing about the tunnel
    const bool up = st->Connected && st->Error.empty();
    tray::State now = up ? tray::StateConnected : tray::StateDisconnected;
    const bool held = heldBefore != 0 && app.ConnectedAt() == heldBefore;
    if (app.Reconnecting()) {
      now = tray::StateReconnecting;
    } else if (!up && (prev == tray::StateConnected || held)) {
      // A user's own Disconnect has cleared connectedAt already: only a drop is announced,
      // and only a drop of this client's own connection is brought back.
      if (app.ClearConnectedAt()) {
        app.notifier()->Errorf("Tunnel dropped unexpectedly");
        if (app.BeginReconnect()) now = tray::StateReconnecting;
      }
    } else if (health.Dead(*st) && app.ConnectedAt() != 0 && app.BeginReconnect()) {
      (void)app.ClearConnectedAt();
      app.notifier()->Errorf("Tunnel dropped unexpectedly");
      now = tray::StateReconnecting;
    }
    if (now == prev) continue;
    std::string via = now == tray::StateConnected ? app.LastCountry() : "";
    PushState(side, now, via);
    prev = now;
  }
}

void runPrefsPoller(App& app, const StopSignal& stop, const TraySide& side) {
  Ticker ticker(side.clock, kPrefsPeriod);
  do {
    auto c = app.context();
    if (!c) continue;  // not started yet: skip this poll
    auto bound = stop.Bind(*c);
    auto prefs = app.api()->GetUserPrefs(bound->context());
    if (prefs && !stop.Raised()) PushPrefs(side, prefs->DNSFilterOn, prefs->LANAccessEnabled);
  } while (ticker.Wait(stop));
}

void runCountryRebuilder(App& app, const StopSignal& stop, const TraySide& side) {
  Ticker ticker(side.clock, kCountryPeriod);
  Rebuild(app, side);
  while (ticker.Wait(stop)) Rebuild(app, side);
}

}  // namespace norvessa::app
