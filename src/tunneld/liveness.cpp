/*
 * Turns WireGuard's counters and handshake time into a health verdict, and readings of three
 * clocks into reports of a suspend or a wall-clock jump. Liveness keeps the last reading and when
 * it was taken. Each Observe compares the new reading with it, then clears or starts the
 * unanswered-data timer, and Judge weighs that timer and the handshake's age against the rules.
 * Forget wipes the readings and restarts the grace period; Start, Restart and SetUnderlay each
 * call it. ClockJumps compares each reading's clock differences with those of the one before.
 */
#include "tunneld/liveness.h"

#include <time.h>

#include <algorithm>
#include <fstream>

namespace norvessa::tunneld {

namespace {

using std::chrono::seconds;

// A keepalive is a header and a tag with nothing inside: 32 bytes on the wire.
constexpr int64_t kKeepaliveBytes = 32;

std::chrono::nanoseconds Read(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class System final : public Clock {
 public:
  ClockReading Now() override {
    return {Read(CLOCK_MONOTONIC), Read(CLOCK_BOOTTIME), Read(CLOCK_REALTIME)};
  }
};

class SleptFile final : public Clock {
 public:
  explicit SleptFile(std::string path) : path_(std::move(path)) {}
  ClockReading Now() override {
    ClockReading r = system_.Now();
    std::ifstream f(path_);
    long long slept = 0;
    // A missing file, text that is not a number, or a value of zero or less leaves the system's
    // reading as it is; 600 in the file puts boot 600 s ahead of monotonic, which Check reports as
    // a 600 s resume.
    if (f >> slept && slept > 0) r.boot += seconds(slept);
    return r;
  }

 private:
  System system_;
  std::string path_;
};

}  // namespace

std::string_view HealthName(Health h) {
  switch (h) {
    case Health::kOk:
      return "ok";
    case Health::kStale:
      return "stale";
    case Health::kOffline:
      return "offline";
  }
  // Reached only for a value outside the enum's three.
  return "ok";
}

void Liveness::Forget(Mono now) {
  started_ = now;
  asked_.reset();
  last_.reset();
  unanswered_since_.reset();
  // A start with the underlay down reads offline at once; otherwise ok until the next reading
  // judges.
  health_ = underlay_ ? Health::kOk : Health::kOffline;
}

void Liveness::Start(Mono now) {
  underlay_ = true;
  Forget(now);
}

void Liveness::Restart(Mono now) { Forget(now); }

void Liveness::SetUnderlay(bool up, Mono now) {
  const bool back = up && !underlay_;
  underlay_ = up;
  // An underlay that stays up changes nothing; going down or coming back both wipe what was seen.
  if (back || !up) Forget(now);
}

void Liveness::Asked(Mono now) { asked_ = now; }

Health Liveness::Judge(Mono now, int64_t wall_unix) const {
  if (!underlay_) return Health::kOffline;
  // Data unanswered for `unanswered` (15 s by default) is stale whatever the handshake's age.
  if (unanswered_since_ && now - *unanswered_since_ >= rules_.unanswered) return Health::kStale;
  // The handshake's age on the wall clock; without one yet, the time since the rules started.
  const auto age = last_ && last_->handshake_unix > 0
                       ? seconds(std::max<int64_t>(0, wall_unix - last_->handshake_unix))
                       : std::chrono::duration_cast<seconds>(now - started_);
  // The grace counts from the later of the last start and the last ask, so a handshake asked for
  // gets a full margin to arrive.
  const Mono grace_from = asked_ ? std::max(started_, *asked_) : started_;
  // With the defaults, a handshake 200 s old is past 195 s, but stale only once the ask (or start)
  // is at least 15 s back.
  if (age >= rules_.session + rules_.margin && now - grace_from >= rules_.margin)
    return Health::kStale;
  return Health::kOk;
}

Liveness::Verdict Liveness::Observe(Mono now, int64_t wall_unix, const Counters& c) {
  if (last_ && underlay_) {
    const bool reset = c.rx < last_->rx || c.tx < last_->tx;  // a new device: start again
    const bool heard =
        c.rx > last_->rx || (c.handshake_unix > 0 && c.handshake_unix != last_->handshake_unix);
    if (reset) {
      Forget(now);
    } else if (heard) {
      unanswered_since_.reset();
      asked_.reset();
    } else {
      // Keepalives of the configuration's own, and WireGuard's one after data it received,
      // are allowed for; anything more is data waiting for an answer since the last reading.
      const auto interval = std::chrono::duration_cast<seconds>(now - last_at_);
      int64_t allowed = kKeepaliveBytes;
      if (rules_.keepalive.count() > 0)
        allowed += kKeepaliveBytes * (interval.count() / rules_.keepalive.count());
      // The timer starts at the previous reading's time and is never moved later while it runs.
      if (c.tx - last_->tx > allowed && !unanswered_since_) unanswered_since_ = last_at_;
    }
  }
  last_ = c;
  last_at_ = now;
  if (!underlay_) unanswered_since_.reset();  // nothing sent while offline reached anyone
  health_ = Judge(now, wall_unix);
  Verdict v{health_, false};
  if (underlay_) {
    const auto age = c.handshake_unix > 0
                         ? seconds(std::max<int64_t>(0, wall_unix - c.handshake_unix))
                         : std::chrono::duration_cast<seconds>(now - started_);
    // A handshake is asked for once its age reaches `session`, and again only a full session after
    // the last ask.
    v.ask_handshake = age >= rules_.session && (!asked_ || now - *asked_ >= rules_.session);
  }
  return v;
}

std::optional<ClockJump> ClockJumps::Check(const ClockReading& r) {
  std::optional<ClockJump> out;
  if (last_) {
    // Growth of boot over monotonic since the last reading: a one-hour sleep gives 3600 s, past
    // kSlept; a resume wins over a wall jump seen in the same reading.
    const auto slept = (r.boot - r.monotonic) - (last_->boot - last_->monotonic);
    const auto moved = (r.wall - r.boot) - (last_->wall - last_->boot);
    if (slept >= kSlept)
      out = ClockJump{ClockJump::kResume, slept};
    else if (moved >= kWallJump || -moved >= kWallJump)
      out = ClockJump{ClockJump::kWallJump, moved};
  }
  // The baseline moves on even after a jump, so one jump is reported once.
  last_ = r;
  return out;
}

std::unique_ptr<Clock> SystemClock() { return std::make_unique<System>(); }

std::unique_ptr<Clock> SleptFileClock(std::string path) {
  return std::make_unique<SleptFile>(std::move(path));
}

}  // namespace norvessa::tunneld
