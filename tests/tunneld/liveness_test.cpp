// The liveness and resume rules on a made-up clock: each case is a timeline of readings of the
// device, resumes and underlay changes, with the health (and whether a handshake is asked for)
// that must follow each step.
#include "tunneld/liveness.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kWall = 1'800'000'000;  // the wall clock at second 0 of every case

// One event of a timeline; only kObserve uses c, ask and wall_shift, and want is checked after
// every op but kAsked.
struct Step {
  enum Op { kObserve, kRestart, kOffline, kOnline, kAsked } op = kObserve;
  int at = 0;    // seconds on the monotonic clock
  Counters c{};  // for kObserve
  const char* want = "ok";
  bool ask = false;        // whether the reading asks for a handshake
  int64_t wall_shift = 0;  // the wall clock set forward (or back) by this much
};

// rules defaults to LivenessRules{} unless a case gives its own.
struct Case {
  const char* name;
  std::vector<Step> steps;
  LivenessRules rules{};
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Counters as {handshake wall time, rx, tx}; the handshake sits handshake_ago_at_zero seconds
// before second 0. For example C(100, 100, 170) read at second 10 has a handshake 180 s old.
Counters C(int64_t rx, int64_t tx, int64_t handshake_ago_at_zero = 5) {
  return {kWall - handshake_ago_at_zero, rx, tx};
}

// Short name so the case table stays readable.
const Step::Op O = Step::kObserve;

// Worked numbers: the keepalive cases send 32 bytes (132 - 100), or 32 per second (64 at 2 s, 320
// at 10 s, 960 at 30 s), while 80 bytes (180 - 100) count as data and go stale at 25, 15 s after
// 10. In the handshake case the ask comes at 10, stale holds at 26 but not 24, and a handshake at
// kWall + 27 clears it at 28.
const Case kCases[] = {
    {"traffic that is answered stays ok",
     {{O, 0, C(100, 100)}, {O, 2, C(400, 300)}, {O, 16, C(500, 900)}, {O, 30, C(900, 1200)}}},
    {"data unanswered for 15 s is stale, and anything received clears it",
     {{O, 0, C(100, 100)},
      {O, 2, C(100, 300)},  // sent since second 0, nothing back
      {O, 14, C(100, 600)},
      {O, 16, C(100, 700), "stale"},
      {O, 18, C(132, 700)}}},
    {"a lone keepalive is not data: the peer never answers one",
     {{O, 0, C(100, 100)}, {O, 10, C(100, 132)}, {O, 30, C(100, 132)}}},
    {"the configuration's own keepalives are not data either",
     {{O, 0, C(100, 100)}, {O, 2, C(100, 164)}, {O, 10, C(100, 420)}, {O, 30, C(100, 1060)}},
     {180s, 15s, 15s, 1s}},
    {"more than keepalives is data",
     {{O, 0, C(100, 100)}, {O, 10, C(100, 180)}, {O, 25, C(100, 180), "stale"}}},
    {"an old handshake is asked for first; stale only when none comes within the margin",
     {{O, 0, C(100, 100, 170)},
      {O, 10, C(100, 100, 170), "ok", true},
      {Step::kAsked, 10},
      {O, 20, C(100, 100, 170)},
      {O, 24, C(100, 100, 170)},
      {O, 26, C(100, 100, 170), "stale"},
      {O, 28, {kWall + 27, 192, 248}}}},
    {"a handshake asked for that comes is ok, and not asked again",
     {{O, 0, C(100, 100, 185), "ok", true},
      {Step::kAsked, 0},
      {O, 2, {kWall + 1, 192, 248}},
      {O, 60, {kWall + 1, 192, 248}}}},
    {"without any handshake the age counts from the start",
     {{O, 0, {0, 0, 0}},
      {O, 178, {0, 0, 0}},
      {O, 180, {0, 0, 0}, "ok", true},
      {Step::kAsked, 180},
      {O, 196, {0, 0, 0}, "stale"}}},
    {"a pause longer than the limit with data in flight is no dead tunnel after a resume",
     {{O, 0, C(100, 100)},
      {O, 2, C(100, 600)},
      {Step::kRestart, 23},
      {O, 23, C(100, 600)},
      {O, 25, C(100, 600)},
      {O, 27, C(200, 700)}}},
    {"after a long sleep the handshake asked for at the resume has its margin",
     {{O, 0, C(100, 100)},
      {Step::kRestart, 3},
      {Step::kAsked, 3},
      {O, 4, C(100, 100), "ok", false, 3600},
      {O, 17, C(100, 100), "ok", false, 3600},
      {O, 19, C(100, 100), "stale", false, 3600},
      {O, 20, {kWall + 3619, 192, 248}, "ok", false, 3600}}},
    {"offline is offline, and what was sent meanwhile does not count once back",
     {{O, 0, C(100, 100)},
      {Step::kOffline, 1, {}, "offline"},
      {O, 2, C(100, 600), "offline"},
      {O, 30, C(100, 900), "offline"},
      {Step::kOnline, 31},
      {O, 32, C(100, 900)},
      {O, 44, C(100, 900)}}},
    {"a stale tunnel that goes offline is offline",
     {{O, 0, C(100, 100)},
      {O, 2, C(100, 300)},
      {O, 18, C(100, 400), "stale"},
      {Step::kOffline, 19, {}, "offline"}}},
    {"a wall clock set back makes no handshake old",
     {{O, 0, C(100, 100)}, {O, 2, C(200, 200), "ok", false, -7200}}},
    {"counters that start again (a new device) start the rules again",
     {{O, 0, C(5000, 5000)}, {O, 2, C(0, 500)}, {O, 16, C(0, 500)}}},
};

class LivenessTable : public ::testing::TestWithParam<Case> {};

// Replays a case's steps in order on one Liveness started at monotonic zero, checking the health
// after each step and the handshake request after each reading.
TEST_P(LivenessTable, Timeline) {
  const Case& tc = GetParam();
  Liveness l(tc.rules);
  const Mono zero{};
  l.Start(zero);
  for (size_t i = 0; i < tc.steps.size(); ++i) {
    const Step& s = tc.steps[i];
    const Mono now = zero + std::chrono::seconds(s.at);
    bool asked = false;
    switch (s.op) {
      case Step::kObserve: {
        // The wall reading is kWall plus the step's seconds plus wall_shift; in the long sleep
        // case, second 20 reads kWall + 3620, so a handshake at kWall + 3619 is 1 s old.
        auto v = l.Observe(now, kWall + s.at + s.wall_shift, s.c);
        asked = v.ask_handshake;
        // The verdict an Observe returns must agree with the health the object then reports.
        EXPECT_EQ(HealthName(v.health), HealthName(l.health()));
        break;
      }
      case Step::kRestart:
        l.Restart(now);
        break;
      case Step::kOffline:
        l.SetUnderlay(false, now);
        break;
      case Step::kOnline:
        l.SetUnderlay(true, now);
        break;
      case Step::kAsked:
        l.Asked(now);
        break;
    }
    // kAsked only tells Liveness that a handshake was requested; its health is not checked.
    if (s.op == Step::kAsked) continue;
    EXPECT_EQ(HealthName(l.health()), s.want)
        << tc.name << ", step " << i << " at " << s.at << " s";
    if (s.op == Step::kObserve) {
      EXPECT_EQ(asked, s.ask) << tc.name << ", step " << i << " at " << s.at << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, LivenessTable, ::testing::ValuesIn(kCases));

// One pair of readings of the three clocks and the jump that must be told, if any, with its size.
struct JumpCase {
  const char* name;
  std::chrono::seconds mono, boot, wall;  // how far each clock moved since the last reading
  std::optional<ClockJump::Kind> want;
  std::chrono::seconds by{0};
};

// Sizes follow the clock differences: a resume is told by how much the boot clock ran past the
// monotonic one (40 - 20 = 20 s), a wall jump by how far the wall clock moved past the monotonic
// one (3602 - 2 = 3600 s, -38 - 2 = -40 s).
TEST(ClockJumps, SuspendsAndWallClockJumpsAreTold) {
  const JumpCase cases[] = {
      {"all clocks on together", 2s, 2s, 2s, std::nullopt},
      {"a suspend: the monotonic clock stood still", 0s, 600s, 600s, ClockJump::kResume, 600s},
      {"a pause as tests make it, reported through the seam", 20s, 40s, 20s, ClockJump::kResume,
       20s},
      {"a few seconds of drift are no suspend", 2s, 5s, 5s, std::nullopt},
      {"the wall clock set forward", 2s, 2s, 3602s, ClockJump::kWallJump, 3600s},
      {"the wall clock set back", 2s, 2s, -38s, ClockJump::kWallJump, -40s},
      {"a small correction of the wall clock is none", 2s, 2s, 12s, std::nullopt},
  };
  for (const auto& c : cases) {
    ClockJumps j;
    // Each case gets a fresh ClockJumps and the same starting readings, so cases cannot affect one
    // another.
    ClockReading r{1000s, 1200s, 1'800'000'000s};
    EXPECT_FALSE(j.Check(r)) << c.name << ": the first reading is the baseline";
    r.monotonic += c.mono;
    r.boot += c.boot;
    r.wall += c.wall;
    auto got = j.Check(r);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->kind, *c.want) << c.name;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->by), c.by) << c.name;
    }
    // All three clocks moving together by 2 s after the jump must report nothing, so a jump is not
    // told twice.
    r.monotonic += 2s, r.boot += 2s, r.wall += 2s;
    EXPECT_FALSE(j.Check(r)) << c.name << ": a jump is told once";
  }
}

}  // namespace
}  // namespace norvessa::tunneld
