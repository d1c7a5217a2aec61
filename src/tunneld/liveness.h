// Internal to tunneld: whether a tunnel that is up still carries anything, from WireGuard's own
// counters and handshake time, and whether the machine has just slept. Pure rules over the
// readings they are given, so they are tested on a made-up clock.
//
// A tunnel is
// - "offline" while no route to the endpoint exists outside the tunnel;
// - "stale" when data was sent and nothing at all came back for `unanswered` (WireGuard's own
//   limit before it starts a new handshake: a live peer answers data within 10 s, with a
//   keepalive at least), or when its last handshake is older than `session` plus `margin`.
//   WireGuard makes no handshake while nothing is sent, so a handshake older than `session` is
//   first asked for (`ask_handshake`); only one that does not come within `margin` is stale;
// - "ok" otherwise. A fresh handshake or anything received clears "stale".
// Keepalives are not data: the peer never answers them, so a lone keepalive sent is no sign
// of a dead peer. After the tunnel comes up, the underlay comes back, the machine resumes or
// the wall clock jumps, what was seen before says nothing: the rules start again from the next
// reading, and a resume is never itself reported as a dead tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvessa::tunneld {

enum class Health { kOk, kStale, kOffline };
// "ok", "stale", "offline": the status answer's `health`.
std::string_view HealthName(Health h);

using Mono = std::chrono::steady_clock::time_point;

struct LivenessRules {
  std::chrono::seconds session{180};    // WireGuard rejects a session this old
  std::chrono::seconds margin{15};      // for a handshake asked for to come
  std::chrono::seconds unanswered{15};  // data sent with nothing received
  std::chrono::seconds keepalive{0};    // the configuration's persistent keepalive, 0: none
};

// What the device reports of its peer.
struct Counters {
  int64_t handshake_unix = 0;  // 0: never
  int64_t rx = 0;
  int64_t tx = 0;
};

class Liveness {
 public:
  explicit Liveness(LivenessRules rules = {}) : rules_(rules) {}

  // The tunnel came up (or was taken over) at `now`.
  void Start(Mono now);
  // The machine resumed, or the wall clock jumped: the readings before say nothing any more.
  void Restart(Mono now);
  // Whether a route to the endpoint exists outside the tunnel. Coming back starts the rules
  // again, as a resume does.
  void SetUnderlay(bool up, Mono now);
  // A fresh handshake was asked for at `now`.
  void Asked(Mono now);

  struct Verdict {
    Health health = Health::kOk;
    bool ask_handshake = false;
  };
  // One reading of the device at `now`; `wall_unix` is the wall clock in seconds, against
  // which the handshake time is measured.
  Verdict Observe(Mono now, int64_t wall_unix, const Counters& c);
  Health health() const { return health_; }

 private:
  Health Judge(Mono now, int64_t wall_unix) const;
  void Forget(Mono now);

  LivenessRules rules_;
  bool underlay_ = true;
  Health health_ = Health::kOk;
  Mono started_{};  // the last start, restart or return of the underlay: the grace's start
  std::optional<Mono> asked_;
  std::optional<Counters> last_;
  Mono last_at_{};
  std::optional<Mono> unanswered_since_;
};

// A suspend shows as the boot clock running ahead of the monotonic one (which stops while the
// machine sleeps); a jump of the wall clock against the boot clock is someone setting the time.
struct ClockReading {
  std::chrono::nanoseconds monotonic{0};
  std::chrono::nanoseconds boot{0};
  std::chrono::nanoseconds wall{0};  // since 1970
};

struct ClockJump {
  enum Kind { kResume, kWallJump } kind = kResume;
  std::chrono::nanoseconds by{0};  // time slept, or how far the wall clock moved
};

class ClockJumps {
 public:
  static constexpr std::chrono::seconds kSlept{5};
  static constexpr std::chrono::seconds kWallJump{30};
  // The first reading only sets the baseline.
  std::optional<ClockJump> Check(const ClockReading& r);
  void Reset() { last_.reset(); }

 private:
  std::optional<ClockReading> last_;
};

// The service's clocks, behind a seam so that tests can report a suspend.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading Now() = 0;
};
std::unique_ptr<Clock> SystemClock();
// The system's clocks with the number of seconds written in `path` (read at every reading; an
// absent or unreadable file counts 0) added to the boot clock: what a suspend of that long
// would show. For tests of development builds only.
std::unique_ptr<Clock> SleptFileClock(std::string path);

}  // namespace norvessa::tunneld
