// The application side of the tray against the devstack: the country list, the checkbox flips,
// the hooks, and the three background tasks on a clock the test advances by hand.
#include <gtest/gtest.h>

#include <condition_variable>

#include "../tray/recording_facility.h"
#include "fixture.h"

namespace norvessa::app {
namespace {

using namespace testing;
using tray::RecordingFacility;

// A tray over a recording facility, running as the program runs its own.
struct TestTray {
  TestTray() {
    loop = std::thread([this] { tray.Run({}); });
    EXPECT_TRUE(fac->Built());
  }
  ~TestTray() {
    tray.Stop();
    loop.join();
  }
  std::string status() { return fac->Menu()[0].title; }
  bool checked(const std::string& label) { return fac->Find(label)->checked; }
  std::vector<std::string> countries() {
    std::vector<std::string> out;
    for (auto& r : fac->Menu(fac->Find("Connect to")->id)) out.push_back(r.title);
    return out;
  }
  std::shared_ptr<RecordingFacility> fac = std::make_shared<RecordingFacility>();
  tray::Tray tray{fac};
  std::thread loop;
};

class TrayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::ResetCacheForTest();
    places::ResetCacheForTest();
  }
  void TearDown() override {
    settings::ResetCacheForTest();
    places::ResetCacheForTest();
  }
};

TEST(TrayLabels, FlagAndLabel) {
  struct Case {
    std::string cc, city, label;
  };
  const Case cases[] = {
      {"DE", "Frankfurt", "\U0001F1E9\U0001F1EA DE · Frankfurt"},
      {"DE", "", "\U0001F1E9\U0001F1EA DE"},
      {"USA", "", " USA"},
      {"", "Nowhere", "  · Nowhere"},
      // Not upper-cased: each byte is shifted as it is.
      {"de", "", "\U0001F209\U0001F20A de"},
  };
  for (const auto& c : cases) {
    probe::Result r;
    r.Server.ID = "x-1";
    r.Server.CountryCode = c.cc;
    r.Server.City = c.city;
    auto e = formatTrayEntry("recent", r);
    EXPECT_EQ(e.Label, c.label) << c.cc;
    EXPECT_EQ(e.ID, "x-1");
    EXPECT_EQ(e.Section, "recent");
  }
  EXPECT_EQ(json::Marshal(formatTrayEntry("all", {})), R"({"id":"","label":" ","section":"all"})");
}

TEST_F(TrayLinkTest, CountryListFromCacheAndPlaces) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  EXPECT_TRUE(a.BuildTrayCountryList().empty());  // nothing probed yet
  SignIn(a);
  // Places name servers the cache does not hold, too.
  for (const char* id : {"nowhere-1", "jp-tyo-1", "de-fra-1"})
    ASSERT_TRUE(places::ToggleFavorite(id).result);
  for (const char* id : {"us-nyc-1", "gone-1", "de-fra-1", "se-sto-1"})
    ASSERT_TRUE(places::AddRecent(id).result);
  ASSERT_TRUE(a.ProbeServers().OK);
  auto cache = a.ProbeCache();
  ASSERT_EQ(cache->size(), 12u);

  std::vector<std::pair<std::string, std::string>> want = {{"jp-tyo-1", "favorites"},
                                                           {"de-fra-1", "favorites"},
                                                           {"se-sto-1", "recent"},
                                                           {"us-nyc-1", "recent"}};
  std::set<std::string> placed = {"nowhere-1", "jp-tyo-1", "de-fra-1",
                                  "us-nyc-1",  "gone-1",   "se-sto-1"};
  for (const auto& r : *cache) {
    if (!placed.contains(r.Server.ID) && want.size() < 4 + 8) want.push_back({r.Server.ID, "all"});
  }
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : a.BuildTrayCountryList()) got.push_back({e.ID, e.Section});
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.BuildTrayCountryList()[1].Label, "\U0001F1E9\U0001F1EA DE · Frankfurt");

  // With no places, the first eight of the cache, in its order.
  places::ResetCacheForTest();
  std::filesystem::remove_all(w.config.file("Norvessa"));
  places::ResetCacheForTest();
  got.clear();
  for (const auto& e : a.BuildTrayCountryList()) got.push_back({e.ID, e.Section});
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i].first, (*cache)[i].Server.ID);

  // Bound to the page as well.
  shell::Bindings b;
  a.BindTo(b);
  auto viaPage = b.Call("BuildTrayCountryList", json::Value::array());
  ASSERT_TRUE(viaPage);
  EXPECT_EQ(viaPage->size(), 8u);
}

TEST_F(TrayLinkTest, CheckboxFlipsOnTheAccount) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  a.flipLANFromTray(true);  // signed out
  SignIn(a);
  a.flipDNSFromTray(false);
  a.flipLANFromTray(false);
  auto p = a.GetPrivacyPrefs();
  EXPECT_FALSE(p.DNSFilterOn);
  EXPECT_FALSE(p.LANAccessEnabled);
  EXPECT_EQ(p.ExcludedCIDRs, std::vector<std::string>{"192.168.0.0/16"});  // sent back unchanged
  a.flipDNSFromTray(true);
  EXPECT_TRUE(a.GetPrivacyPrefs().DNSFilterOn);

  stack.AccountAdmin("POST", "/__admin/faults", {{"spec", "PUT /v1/account/prefs status=503"}});
  a.flipDNSFromTray(false);
  stack.AccountAdmin("POST", "/__admin/faults", {{"spec", "GET /v1/account/prefs status=503"}});
  a.flipLANFromTray(true);
  auto seen = w.notifier->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "error|Could not change LAN access: api: not logged in");
  EXPECT_TRUE(seen[1].starts_with("error|Could not change DNS protection: api 503")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with("error|Could not change LAN access: api 503")) << seen[2];
}

// A flip reads the whole record and writes it back. While a DNS flip's write is slow on its
// way, a LAN flip or a write from the page must wait for it, or the flip's stale copy lands
// last and silently undoes them.
TEST_F(TrayLinkTest, PreferenceWritesDoNotUndoEachOther) {
  enum Second { kLANFlip, kPageWrite };
  Devstack stack;
  for (Second second : {kLANFlip, kPageWrite}) {
    SCOPED_TRACE(second == kLANFlip ? "LAN flip" : "page write");
    World w(stack);
    App& a = w.Started();
    SignIn(a);
    a.flipDNSFromTray(false);
    a.flipLANFromTray(false);
    // The next write reaches the service's record only 400 ms after it arrived.
    stack.AccountAdmin("POST", "/__admin/faults",
                       {{"spec", "PUT /v1/account/prefs delay=400 times=1"}});
    std::jthread dns([&] { a.flipDNSFromTray(true); });
    // The fault is taken when the DNS flip's write arrives: its read is done by then.
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return stack.AccountAdmin("GET", "/__admin/faults")["faults"].empty(); }, 10s));
    PrivacyPrefs page{true, true, std::vector<std::string>{"10.0.0.0/8"}, true, ""};
    if (second == kLANFlip) {
      a.flipLANFromTray(true);
    } else {
      EXPECT_TRUE(a.SetPrivacyPrefs(page).OK);
    }
    dns.join();
    auto p = a.GetPrivacyPrefs();
    ASSERT_TRUE(p.OK) << p.Error;
    EXPECT_TRUE(p.DNSFilterOn);
    EXPECT_TRUE(p.LANAccessEnabled);
    if (second == kPageWrite) {
      EXPECT_EQ(p.ExcludedCIDRs, page.ExcludedCIDRs);
    }
    EXPECT_TRUE(w.notifier->seen().empty());
  }
}

TEST_F(TrayLinkTest, Hooks) {
  Devstack stack;
  World w(stack);
  auto app = std::make_shared<App>(w.deps);
  int exits = 0;
  auto h = TrayHooks(app, [&] { ++exits; });
  // Before the start-up hook: the window hooks do nothing, Quit ends the process at once.
  h.ShowWindow();
  h.ShowSettings();
  h.Quit();
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(w.runtime->calls().empty());

  app->startup(w.runtime);
  h.ShowWindow();
  h.ShowSettings();
  h.Quit();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(w.runtime->calls(),
            (std::vector<std::string>{"show", "unminimise", "show", "unminimise",
                                      "emit open-settings", "quit"}));

  // A failed connect from the tray is announced by Connect and again by the hook.
  h.ConnectTo("de-fra-1");
  auto seen = w.notifier->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "error|tunnel: /v1/connect: api: not logged in");
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_TRUE(h.CountryList().empty());
}

TEST(TrayLinkQuit, WithoutTheShellEndsTheProcessWithStatusZero) {
  auto h = TrayHooks(std::make_shared<App>(Deps{}));
  EXPECT_EXIT(h.Quit(), ::testing::ExitedWithCode(0), "");
}

TEST(Ticks, FixedPeriodWithOneHeldBack) {
  auto clock = std::make_shared<ManualClock>();
  StopSignal stop;
  std::atomic<int> ticks{0};
  std::atomic<bool> busy{false};
  std::thread t([&] {
    Ticker ticker(clock, 2s);
    while (ticker.Wait(stop)) {
      ++ticks;
      while (busy) std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(clock->AsleepUntil(2s));
  busy = true;
  clock->Advance(2s);  // tick 1, and the caller stays busy
  ASSERT_TRUE(testutil::WaitFor([&] { return ticks == 1; }, 5s));
  clock->Advance(5s);  // t = 7 s: ticks at 4 and 6 fall while busy
  busy = false;
  // One of them is served at once; the next wait is for the tick at 8 s, not 9 s.
  ASSERT_TRUE(clock->AsleepUntil(8s));
  EXPECT_EQ(ticks, 2);
  clock->Advance(1s);
  ASSERT_TRUE(clock->AsleepUntil(10s));
  EXPECT_EQ(ticks, 3);
  stop.Raise();
  t.join();
  EXPECT_EQ(ticks, 3);
}

TEST_F(TrayLinkTest, StatusPollerDropAndUserDisconnect) {
  Devstack stack;
  World w(stack);
  Listener open;
  w.deps.probe_port = open.port();
  App& a = w.Started();
  SignIn(a);
  ASSERT_TRUE(a.SetAutoReconnect(false).OK);  // a drop stays a drop here
  ASSERT_TRUE(a.ProbeServers().OK);
  TestTray t;
  t.tray.SetState(tray::StateError, "");  // the poller starts by showing disconnected
  auto clock = std::make_shared<ManualClock>();
  BackgroundTask task([&](const StopSignal& s) { runStatusPoller(a, s, {clock, &t.tray}); });
  ASSERT_TRUE(clock->AsleepUntil(2s));
  EXPECT_EQ(t.status(), "Norvessa — disconnected");

  ASSERT_TRUE(a.Connect("de-fra-1").OK);
  EXPECT_EQ(t.status(), "Norvessa — disconnected");  // not before the next tick
  clock->Advance(2s);
  ASSERT_TRUE(clock->AsleepUntil(4s));
  EXPECT_EQ(t.status(), "Norvessa — connected via DE");
  EXPECT_EQ(t.fac->Menu()[2].title, "Disconnect");

  stack.TunnelAdmin({{"cmd", "drop"}});
  for (auto next : {6s, 8s}) {
    clock->Advance(2s);
    ASSERT_TRUE(clock->AsleepUntil(next));
  }
  EXPECT_EQ(t.status(), "Norvessa — disconnected");
  EXPECT_EQ(a.ConnectedAt(), 0);
  EXPECT_EQ(a.LastCountry(), "DE");  // a drop leaves it
  auto drops = [&] {
    auto seen = w.notifier->seen();
    return std::count(seen.begin(), seen.end(), "error|Tunnel dropped unexpectedly");
  };
  EXPECT_EQ(drops(), 1);

  // Connected again, then a user's own disconnect: no drop is announced.
  ASSERT_TRUE(a.Connect("de-fra-1").OK);
  clock->Advance(2s);
  ASSERT_TRUE(clock->AsleepUntil(10s));
  EXPECT_EQ(t.status(), "Norvessa — connected via DE");
  a.Disconnect();
  clock->Advance(2s);
  ASSERT_TRUE(clock->AsleepUntil(12s));
  EXPECT_EQ(t.status(), "Norvessa — disconnected");
  EXPECT_EQ(drops(), 1);

  task.RaiseStop();
  EXPECT_TRUE(task.WaitFor(5s));
}

// A connection that drops before any poll saw it up is a drop all the same.
TEST_F(TrayLinkTest, ADropWithinAPollOfConnectingIsADrop) {
  Devstack stack;
  World w(stack);
  Listener open;
  w.deps.probe_port = open.port();
  App& a = w.Started();
  SignIn(a);
  ASSERT_TRUE(a.SetAutoReconnect(false).OK);
  ASSERT_TRUE(a.ProbeServers().OK);
  TestTray t;
  auto clock = std::make_shared<ManualClock>();
  BackgroundTask task([&](const StopSignal& s) { runStatusPoller(a, s, {clock, &t.tray}); });
  ASSERT_TRUE(clock->AsleepUntil(2s));
  ASSERT_TRUE(a.Connect("de-fra-1").OK);
  stack.TunnelAdmin({{"cmd", "drop"}});
  clock->Advance(2s);
  ASSERT_TRUE(clock->AsleepUntil(4s));
  EXPECT_EQ(t.status(), "Norvessa — disconnected");
  EXPECT_EQ(a.ConnectedAt(), 0);
  auto seen = w.notifier->seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error|Tunnel dropped unexpectedly"), 1);
  task.RaiseStop();
  EXPECT_TRUE(task.WaitFor(5s));
}

TEST_F(TrayLinkTest, TunnelUpBeforeThisClientDropsQuietly) {
  Devstack stack;
  World other(stack);
  App& before = other.Started();
  SignIn(before);
  ASSERT_TRUE(before.Connect("de-fra-1").OK);

  World w(stack);
  App& a = w.Started();
  TestTray t;
  auto clock = std::make_shared<ManualClock>();
  BackgroundTask task([&](const StopSignal& s) { runStatusPoller(a, s, {clock, &t.tray}); });
  ASSERT_TRUE(clock->AsleepUntil(2s));
  clock->Advance(2s);
  ASSERT_TRUE(clock->AsleepUntil(4s));
  EXPECT_EQ(t.status(), "Norvessa — connected");  // no country known to this client
  EXPECT_EQ(a.ConnectedAt(), 0);
  stack.TunnelAdmin({{"cmd", "drop"}});
  clock->Advance(2s);
  ASSERT_TRUE(clock->AsleepUntil(6s));
  EXPECT_EQ(t.status(), "Norvessa — disconnected");
  EXPECT_TRUE(w.notifier->seen().empty());
  task.RaiseStop();
  EXPECT_TRUE(task.WaitFor(5s));
}

// A connection of this client with the status poller and the tray running, the poller and the
// reconnect each on a clock of their own.
struct Reconnects {
  explicit Reconnects(Devstack& s) : stack(s), w(s) {
    w.deps.clock = retry;
    w.deps.probe_port = open.port();
    App& a = w.Started();
    SignIn(a);
    EXPECT_TRUE(a.ProbeServers().OK);
    EXPECT_TRUE(a.Connect("de-fra-1").OK);
    poller.emplace([&](const StopSignal& s) { runStatusPoller(a, s, {poll, &t.tray}); });
    EXPECT_TRUE(poll->AsleepUntil(2s));
    Poll();
    EXPECT_EQ(t.status(), "Norvessa — connected via DE");
  }
  ~Reconnects() {
    poller->RaiseStop();
    EXPECT_TRUE(poller->WaitFor(5s));
  }
  App& app() { return *w.app; }
  void Poll() {
    polled += 2s;
    poll->Advance(2s);
    EXPECT_TRUE(poll->AsleepUntil(polled));
  }
  int Connects() { return stack.TunnelAdmin({{"cmd", "stats"}})["requests"].value("connect", 0); }
  void Health(const std::string& h) {
    ASSERT_TRUE(stack.TunnelAdmin({{"cmd", "health"}, {"health", h}})["ok"]);
  }
  Devstack& stack;
  Listener open;
  World w;
  TestTray t;
  std::shared_ptr<ManualClock> poll = std::make_shared<ManualClock>();
  std::shared_ptr<ManualClock> retry = std::make_shared<ManualClock>();
  std::chrono::steady_clock::duration polled = 2s;
  std::optional<BackgroundTask> poller;
};

const std::string kDrop = "error|Tunnel dropped unexpectedly";
const std::string kBack = "connected|Exit: DE";

TEST_F(TrayLinkTest, ReconnectAfterADropWithGrowingPauses) {
  Devstack stack;
  Reconnects r(stack);
  App& a = r.app();
  stack.TunnelAdmin(
      {{"cmd", "fault"}, {"mode", "refuse"}, {"message", "no device"}, {"kinds", {"connect"}}});
  stack.TunnelAdmin({{"cmd", "drop"}});
  r.Poll();
  EXPECT_EQ(r.t.status(), "Norvessa — Reconnecting…");
  EXPECT_EQ(r.t.fac->Menu()[2].title, "Disconnect");
  EXPECT_TRUE(a.GetTunnelStatus().Reconnecting);
  EXPECT_EQ(r.w.notifier->seen(), (std::vector<std::string>{kBack, kDrop}));

  int tries = r.Connects();
  std::chrono::seconds at{0};
  for (auto pause : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    at += pause;
    ASSERT_TRUE(r.retry->AsleepUntil(at)) << at.count();
    EXPECT_EQ(r.Connects(), tries) << "a try before its pause ended, at " << at.count();
    r.retry->Advance(pause);
    ASSERT_TRUE(testutil::WaitFor([&] { return r.Connects() == tries + 1; }, 5s));
    ++tries;
  }
  stack.TunnelAdmin({{"cmd", "fault"}, {"mode", "none"}});
  ASSERT_TRUE(r.retry->AsleepUntil(at + 30s));
  r.retry->Advance(30s);
  ASSERT_TRUE(testutil::WaitFor([&] { return !a.Reconnecting(); }, 5s));
  r.Poll();
  EXPECT_EQ(r.t.status(), "Norvessa — connected via DE");
  EXPECT_NE(a.ConnectedAt(), 0);
  // One word for the loss and one for the way back; the failed tries said nothing.
  EXPECT_EQ(r.w.notifier->seen(), (std::vector<std::string>{kBack, kDrop, kBack}));
  a.Disconnect();
}

TEST_F(TrayLinkTest, DisconnectEndsAReconnectInItsPause) {
  Devstack stack;
  Reconnects r(stack);
  App& a = r.app();
  stack.TunnelAdmin({{"cmd", "drop"}});
  r.Poll();
  ASSERT_TRUE(a.Reconnecting());
  ASSERT_TRUE(r.retry->AsleepUntil(1s));
  int tries = r.Connects();
  a.Disconnect();
  EXPECT_FALSE(a.Reconnecting());
  r.retry->Advance(60s);
  r.Poll();
  EXPECT_EQ(r.t.status(), "Norvessa — disconnected");
  EXPECT_EQ(r.Connects(), tries);
  EXPECT_FALSE(a.GetTunnelStatus().Connected);
  EXPECT_EQ(r.w.notifier->seen(), (std::vector<std::string>{kBack, kDrop, "disconnected"}));
}

TEST_F(TrayLinkTest, NoTriesWhileOfflineAndAStaleTunnelIsReplaced) {
  Devstack stack;
  Reconnects r(stack);
  App& a = r.app();
  // Offline is no drop by itself; back from it, three polls without a handshake are.
  r.Health("offline");
  for (int i = 0; i < 3; ++i) r.Poll();
  EXPECT_FALSE(a.Reconnecting());
  r.Health("ok");
  r.Poll();
  r.Poll();
  EXPECT_FALSE(a.Reconnecting());
  r.Poll();
  EXPECT_TRUE(a.Reconnecting());
  EXPECT_EQ(r.t.status(), "Norvessa — Reconnecting…");
  EXPECT_EQ(r.w.notifier->seen(), (std::vector<std::string>{kBack, kDrop}));

  // The underlay goes again before the first try: none while it is gone.
  r.Health("offline");
  int tries = r.Connects();
  std::chrono::seconds at{1};
  for (int i = 0; i < 4; ++i, at += 1s) {
    ASSERT_TRUE(r.retry->AsleepUntil(at));
    r.retry->Advance(1s);
  }
  ASSERT_TRUE(r.retry->AsleepUntil(at));
  EXPECT_EQ(r.Connects(), tries);
  r.Health("ok");
  r.retry->Advance(1s);  // the look that finds it back tries at once
  ASSERT_TRUE(testutil::WaitFor([&] { return !a.Reconnecting(); }, 5s));
  EXPECT_EQ(r.Connects(), tries + 1);
  EXPECT_EQ(r.w.notifier->seen(), (std::vector<std::string>{kBack, kDrop, kBack}));

  // A tunnel stale twice in a row is replaced in place, without a disconnect in between.
  r.Poll();
  int disconnects = stack.TunnelAdmin({{"cmd", "stats"}})["requests"].value("disconnect", 0);
  r.Health("stale");
  r.Poll();
  EXPECT_FALSE(a.Reconnecting());
  r.Poll();
  EXPECT_TRUE(a.Reconnecting());
  ASSERT_TRUE(r.retry->AsleepUntil(at + 1s));
  r.retry->Advance(1s);
  ASSERT_TRUE(testutil::WaitFor([&] { return !a.Reconnecting(); }, 5s));
  EXPECT_EQ(stack.TunnelAdmin({{"cmd", "stats"}})["requests"].value("disconnect", 0), disconnects);
  EXPECT_EQ(a.GetTunnelStatus().Health, "ok");
  a.Disconnect();
}

TEST_F(TrayLinkTest, SignOutSettingOffAndQuitStartNoReconnect) {
  for (std::string how : {"sign-out", "setting off", "quit"}) {
    SCOPED_TRACE(how);
    settings::ResetCacheForTest();
    Devstack stack;
    Reconnects r(stack);
    App& a = r.app();
    if (how == "sign-out") a.Logout();
    if (how == "setting off") ASSERT_TRUE(a.SetAutoReconnect(false).OK);
    if (how == "quit") a.EndReconnecting();
    stack.TunnelAdmin({{"cmd", "drop"}});
    r.Poll();
    EXPECT_FALSE(a.Reconnecting());
    EXPECT_EQ(r.t.status(), "Norvessa — disconnected");
    r.retry->Advance(60s);
    EXPECT_FALSE(a.GetTunnelStatus().Connected);
    EXPECT_EQ(a.GetSettings().AutoReconnect, how != "setting off");
  }
}

TEST_F(TrayLinkTest, StopEndsAPollInFlight) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  TestTray t;
  stack.TunnelAdmin({{"cmd", "fault"}, {"mode", "hang"}});
  auto clock = std::make_shared<ManualClock>();
  BackgroundTask status([&](const StopSignal& s) { runStatusPoller(a, s, {clock, &t.tray}); });
  ASSERT_TRUE(clock->AsleepUntil(2s));
  clock->Advance(2s);
  // The status request has reached the hung service.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return stack.TunnelAdmin({{"cmd", "stats"}})["requests"].value("status", 0) >= 1;
      },
      5s));
  auto raised = std::chrono::steady_clock::now();
  status.RaiseStop();
  ASSERT_TRUE(status.WaitFor(5s));
  auto took = std::chrono::steady_clock::now() - raised;
  // Well under the 2 s that the status call would otherwise wait.
  EXPECT_LT(took, 1s);

  // And a task that waits for its next tick returns too.
  BackgroundTask prefs([&](const StopSignal& s) { runPrefsPoller(a, s, {clock, &t.tray}); });
  ASSERT_TRUE(clock->AsleepUntil(2s + 5s));
  prefs.RaiseStop();
  EXPECT_TRUE(prefs.WaitFor(5s));
}

TEST_F(TrayLinkTest, PrefsPollerAndRebuilderFeedTheTray) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  TestTray t;
  auto prefsClock = std::make_shared<ManualClock>();
  auto listClock = std::make_shared<ManualClock>();
  BackgroundTask prefs([&](const StopSignal& s) { runPrefsPoller(a, s, {prefsClock, &t.tray}); });
  BackgroundTask list([&](const StopSignal& s) {
    runCountryRebuilder(a, s, {listClock, &t.tray});
  });
  // Signed out: the first poll fails and the toggles keep their values.
  ASSERT_TRUE(prefsClock->AsleepUntil(5s));
  ASSERT_TRUE(listClock->AsleepUntil(30s));
  EXPECT_FALSE(t.checked("DNS protection"));
  EXPECT_EQ(t.countries(), std::vector<std::string>{"⚡ Fastest"});

  SignIn(a);
  prefsClock->Advance(5s);
  ASSERT_TRUE(prefsClock->AsleepUntil(10s));
  EXPECT_TRUE(t.checked("DNS protection"));  // the seed account has both on
  EXPECT_TRUE(t.checked("LAN access"));
  PrivacyPrefs off;
  off.ExcludedCIDRs = std::vector<std::string>{};
  ASSERT_TRUE(a.SetPrivacyPrefs(off).OK);
  prefsClock->Advance(5s);
  ASSERT_TRUE(prefsClock->AsleepUntil(15s));
  EXPECT_FALSE(t.checked("DNS protection"));
  EXPECT_FALSE(t.checked("LAN access"));

  ASSERT_TRUE(a.ProbeServers().OK);
  listClock->Advance(30s);
  ASSERT_TRUE(listClock->AsleepUntil(60s));
  auto c = t.countries();
  ASSERT_EQ(c.size(), 2u + 8u);
  EXPECT_EQ(c[1], "🌍 ALL COUNTRIES");

  prefs.RaiseStop();
  list.RaiseStop();
  EXPECT_TRUE(prefs.WaitFor(5s));
  EXPECT_TRUE(list.WaitFor(5s));
}

}  // namespace
}  // namespace norvessa::app
