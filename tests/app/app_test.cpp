/*
 * Runs App end to end against a Devstack through the World fixture. Each test builds a World,
 * starts App with Started(), or only Make() where start-up must not run, and signs in where the
 * account service is needed. It then drives App's public calls and checks the JSON results, the
 * recording notifier and the token store. Faults come from the devstack admin calls or from local
 * httplib servers. Exits are made reachable by pointing probes at a Listener, and unreachable by
 * leaving them on a closed port. Threads hold a call in flight while Quit or Disconnect is issued.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "../api/server.h"
#include "autostart/autostart.h"
#include "core/buildinfo.h"
#include "fixture.h"
#include "places/places.h"
#include "settings/settings.h"
#include "testutil/devstack.h"
#include "testutil/testutil.h"

namespace norvessa::app {
namespace {

using namespace std::chrono_literals;
using namespace app::testing;
using testutil::Devstack;

// Clears the settings and places caches before and after every test, so each test reads them
// afresh under its own World's XDG_CONFIG_HOME rather than a previous test's.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::ResetCacheForTest();
    places::ResetCacheForTest();
  }
  void TearDown() override {
    settings::ResetCacheForTest();
    places::ResetCacheForTest();
  }
  // Inside TEST_F bodies this member hides the namespace-level SignIn. The ASSERT only returns
  // from this helper, so a failed sign-in does not stop the calling test.
  static void SignIn(App& a) {
    ASSERT_EQ(json::Marshal(a.Login("demo@norvessa.test", "norvessa-demo")), R"({"ok":true})");
  }
};

// Only the service's refusal ends a stored session at start-up; a check without an answer
// (offline at log-on) or with a fault of the service keeps it, and nothing is announced.
TEST_F(AppTest, StoredSessionEndsOnlyWhenTheServiceRefusesIt) {
  Devstack stack;
  struct Case {
    const char* name;
    int status;  // of the stand-in below; 0: the devstack, -1: no service at all
    bool kept;
  } cases[] = {{"devstack refuses the token", 0, false},
               {"offline", -1, true},
               {"401", 401, false},
               {"403", 403, false},
               {"service fault 503", 503, true},
               {"rate limited 429", 429, true}};
  // Each case builds its own server, store and World, so nothing carries over between cases.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    api::testing::RecordingServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = tc.status;
      res.set_content(R"({"error":"e","message":"m"})", "application/json");
    });
    // Status 0 leaves the origin empty, and World then uses the devstack. Status -1 picks a closed
    // loopback port, so the check gets no answer. Any other status uses the local server, which
    // answers every request with that status.
    std::string origin = tc.status == 0    ? ""
                         : tc.status == -1 ? "http://127.0.0.1:" + std::to_string(ClosedPort())
                                           : srv.URL();
    auto store = std::make_shared<MemoryStore>("not-a-valid-token", "r");
    World w(stack, origin, store);
    ASSERT_TRUE(w.api->IsLoggedIn());
    App& a = w.Started();
    EXPECT_EQ(a.IsLoggedIn(), tc.kept);
    // A refused session is expected to clear the store, so the access token reads back empty; a
    // kept one is left untouched.
    EXPECT_EQ(store->access(), tc.kept ? "not-a-valid-token" : "");
    EXPECT_TRUE(w.notifier->seen().empty());
  }
}

// Quitting while the start-up check waits for its answer cancels the application's context;
// the cancelled check keeps the session.
TEST_F(AppTest, QuitDuringTheStartUpCheckKeepsTheSession) {
  Devstack stack;
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  // The handler blocks until `release`, so the start-up check stays in flight for as long as the
  // test needs.
  api::testing::RecordingServer srv([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.status = 401;
  });
  auto store = std::make_shared<MemoryStore>("tok", "r");
  World w(stack, srv.URL(), store);
  // Started runs on its own thread because start-up waits on the blocked server; the main thread
  // has to stay free to call Quit.
  std::thread hook([&] { w.Started(); });
  {
    std::unique_lock lock(mu);
    // Waits until the request has really reached the server, so Quit lands during the check and
    // not before it.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
  }
  // FakeRuntime::Quit cancels the context App was started with; join then returns only if start-up
  // gave up on the still-held request.
  w.runtime->Quit();
  hook.join();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(w.app->IsLoggedIn());
  EXPECT_EQ(store->access(), "tok");
  // The refresh token must survive as well, not just the access token.
  EXPECT_EQ(store->Load()->Refresh, "r");
}

TEST_F(AppTest, LoginCodes) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  auto bad = a.Login("demo@norvessa.test", "wrong");
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Code, "invalid_credentials");
  EXPECT_FALSE(bad.Message.empty());
  EXPECT_EQ(a.Login("unverified@norvessa.test", "unverified-pass").Code, "email_unverified");
  EXPECT_FALSE(a.IsLoggedIn());

  // A closed port makes the login fail before any answer, which App reports with the code
  // "network".
  World offline(stack, "http://127.0.0.1:" + std::to_string(ClosedPort()));
  auto net = offline.Started().Login("demo@norvessa.test", "norvessa-demo");
  EXPECT_EQ(net.Code, "network");
  EXPECT_TRUE(net.Message.starts_with("api: POST /v1/auth/login: ")) << net.Message;

  World early(stack);
  // Make without startup: Login is answered locally with "app: not started" and the code
  // "network".
  auto before = early.Make().Login("demo@norvessa.test", "norvessa-demo");
  EXPECT_EQ(json::Marshal(before), R"({"ok":false,"code":"network","message":"app: not started"})");
}

TEST_F(AppTest, ConnectToUnprobedServerAndDisconnect) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  SignIn(a);
  EXPECT_EQ(json::Marshal(a.Connect("de-fra-1")), R"({"ok":true})");
  // No probe has run, so the country is empty both in the notification text and in LastCountry.
  EXPECT_EQ(w.notifier->seen(), std::vector<std::string>{"connected|Exit: "});
  EXPECT_EQ(a.LastCountry(), "");
  // World pins d.now to kPinnedNow, so ConnectedAt is that value in milliseconds.
  EXPECT_EQ(a.ConnectedAt(), 1765771656123);
  EXPECT_EQ(a.GetPlaces().Recents, std::vector<std::string>{"de-fra-1"});
  auto st = a.GetTunnelStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_TRUE(st.KillSwitchOn);
  EXPECT_TRUE(a.IsWireGuardInstalled());

  a.Disconnect();
  EXPECT_EQ(a.ConnectedAt(), 0);
  EXPECT_FALSE(a.GetTunnelStatus().Connected);
  EXPECT_EQ(w.notifier->seen().back(), "disconnected");
  // With nothing up, the user still hears that traffic is no longer protected.
  a.Disconnect();
  EXPECT_EQ(w.notifier->seen().size(), 3u);
}

TEST_F(AppTest, FailedConnectNotifiesWithTheSameText) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  SignIn(a);
  // The tunnel admin call makes the service refuse connects with this message. The test expects
  // the same text in the result and in the error notification, and no entry in recents.
  stack.TunnelAdmin({{"cmd", "fault"}, {"mode", "refuse"}, {"message", "driver not installed"}});
  auto r = a.Connect("de-fra-1");
  EXPECT_EQ(json::Marshal(r), R"({"ok":false,"error":"driver not installed"})");
  EXPECT_EQ(w.notifier->seen(), std::vector<std::string>{"error|driver not installed"});
  EXPECT_EQ(a.ConnectedAt(), 0);
  EXPECT_TRUE(a.GetPlaces().Recents.empty());
}

TEST_F(AppTest, QuickConnectUsesTheCacheAndTriesOneExit) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  SignIn(a);
  // Every exit refuses on the probe port: all unreachable, kept in input order.
  auto probed = a.ProbeServers();
  ASSERT_TRUE(probed.OK);
  ASSERT_FALSE(probed.Results.empty());
  for (const auto& r : probed.Results) EXPECT_EQ(r.LatencyMs, -1);
  // Counting list requests before QuickConnect shows it reused the cache filled by ProbeServers
  // instead of fetching again.
  int lists = stack.CountRequests("GET", "/v1/servers");
  EXPECT_EQ(json::Marshal(a.QuickConnect()), R"({"ok":false,"error":"no reachable exits"})");
  EXPECT_EQ(stack.CountRequests("GET", "/v1/servers"), lists);  // the old cache was used
  EXPECT_TRUE(w.notifier->seen().empty());

  // An empty cache is probed afresh; the fastest reachable exit is connected to.
  Listener open;
  // A second World whose probes hit an open Listener, so exits are reachable. Its App has not
  // probed yet, so its cache starts empty.
  World w2(stack);
  w2.deps.probe_port = open.port();
  App& b = w2.Started();
  SignIn(b);
  ASSERT_TRUE(b.ProbeCache()->empty());
  EXPECT_EQ(json::Marshal(b.QuickConnect()), R"({"ok":true})");
  auto cache = b.ProbeCache();
  ASSERT_FALSE(cache->empty());
  // The cache front is taken as the fastest reachable exit. Its country must match both
  // LastCountry and the notification.
  const auto& first = cache->front();
  EXPECT_GE(first.LatencyMs, 0);
  EXPECT_EQ(b.LastCountry(), first.Server.CountryCode);
  EXPECT_EQ(w2.notifier->seen(),
            std::vector<std::string>{"connected|Exit: " + first.Server.CountryCode});
  b.Disconnect();
}

TEST_F(AppTest, NoServersAtAll) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  SignIn(a);
  // The fault makes GET /v1/servers return a null list, which ListServers and ProbeServers accept
  // as empty.
  stack.AccountAdmin(
      "POST", "/__admin/faults",
      {{"spec", R"(GET /v1/servers status=200 type=application/json body={"servers":null})"}});
  EXPECT_EQ(json::Marshal(a.ListServers()), R"({"ok":true})");
  EXPECT_EQ(json::Marshal(a.ProbeServers()), R"({"ok":true})");
  EXPECT_TRUE(a.ProbeCache()->empty());
  int lists = stack.CountRequests("GET", "/v1/servers");
  EXPECT_EQ(a.QuickConnect().Error, "no reachable exits");
  EXPECT_EQ(stack.CountRequests("GET", "/v1/servers"), lists + 1);  // an empty cache asks again
}

TEST_F(AppTest, VerifyConnection) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  SignIn(a);
  // Before any connect, every local check and "connected" report false with no error.
  EXPECT_EQ(
      json::Marshal(a.VerifyConnection()),
      R"({"ok":true,"kill_switch_active":false,"dns_inside_tunnel":false,"ipv6_disabled":false,"connected":false})");
  ASSERT_TRUE(a.Connect("se-sto-1").OK);
  auto up = a.VerifyConnection();
  EXPECT_TRUE(up.OK && up.Connected && up.KillSwitchActive && up.DNSInsideTunnel &&
              up.IPv6Disabled);
  EXPECT_EQ(up.ExitIP, "127.0.0.1");
  EXPECT_TRUE(up.Error.empty()) << up.Error;

  // Dropping whatismyip leaves VerifyConnection ok and the local checks true, but puts the failed
  // call in Error and leaves ExitIP empty.
  stack.AccountAdmin("POST", "/__admin/faults", {{"spec", "GET /v1/whatismyip drop"}});
  auto down = a.VerifyConnection();
  EXPECT_TRUE(down.OK);
  EXPECT_TRUE(down.Connected && down.DNSInsideTunnel && down.IPv6Disabled);
  EXPECT_TRUE(down.Error.starts_with("api: GET /v1/whatismyip: ")) << down.Error;
  EXPECT_TRUE(down.ExitIP.empty());

  auto t = a.CurrentThroughput();
  EXPECT_TRUE(t.Connected);
  // SampledAt also comes from the pinned d.now.
  EXPECT_EQ(t.SampledAt, 1765771656123);
  a.Disconnect();
}

TEST_F(AppTest, DisconnectDuringAConnectIsNotLost) {
  // The connect is held in its account-service call, or in its tunnel-service call (which the
  // tunnel manager cannot be interrupted in: the connect is undone when it ends).
  for (std::string held : {"account", "service", "quick connect"}) {
    SCOPED_TRACE(held);
    Devstack stack;
    Listener open;
    World w(stack);
    w.deps.probe_port = open.port();
    App& a = w.Started();
    SignIn(a);
    // "service" delays the tunnel service's connect by 1500 ms. The other two cases delay the
    // account service's POST /v1/connect by 10 s, far beyond the 5 s bound checked below.
    if (held == "service")
      stack.TunnelAdmin({{"cmd", "fault"}, {"delay_ms", 1500}, {"kinds", {"connect"}}});
    else
      stack.AccountAdmin("POST", "/__admin/faults", {{"spec", "POST /v1/connect delay=10000"}});
    ConnectResult got;
    std::thread connecting(
        [&] { got = held == "quick connect" ? a.QuickConnect() : a.Connect("de-fra-1"); });
    // The account stand-in logs a request when it has answered it; the tunnel stand-in counts
    // it when it arrives.
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          // For "service", waits until the tunnel service has counted at least one connect
          // request.
          if (held == "service")
            return stack.TunnelAdmin({{"cmd", "stats"}})["requests"].value("connect", 0) >= 1;
          return w.deps.tunnel->State() == 1;
        },
        10s));
    // Taken just before Disconnect, so the bound below covers only the time the interrupted
    // connect needs to return.
    auto pressed = std::chrono::steady_clock::now();
    a.Disconnect();
    connecting.join();
    if (held != "service") {
      // The account-service call was cut short, not waited out.
      EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
    }
    EXPECT_FALSE(got.OK);
    EXPECT_FALSE(a.GetTunnelStatus().Connected);
    EXPECT_EQ(a.ConnectedAt(), 0);
    // Only "disconnected" is expected: the interrupted connect must announce neither a connection
    // nor an error.
    EXPECT_EQ(w.notifier->seen(), std::vector<std::string>{"disconnected"});
  }
}

TEST_F(AppTest, SignOutKeepsTunnelAndProbeCache) {
  Devstack stack;
  Listener open;
  World w(stack);
  w.deps.probe_port = open.port();
  App& a = w.Started();
  SignIn(a);
  ASSERT_TRUE(a.ProbeServers().OK);
  ASSERT_TRUE(a.Connect("de-fra-1").OK);
  EXPECT_EQ(a.LastCountry(), "DE");
  // Logout is expected to end only the session; tunnel, probe cache, ConnectedAt and LastCountry
  // stay as they were.
  a.Logout();
  EXPECT_FALSE(a.IsLoggedIn());
  EXPECT_TRUE(a.GetTunnelStatus().Connected);
  EXPECT_FALSE(a.ProbeCache()->empty());
  EXPECT_NE(a.ConnectedAt(), 0);
  EXPECT_EQ(a.LastCountry(), "DE");
}

TEST_F(AppTest, SettingsThemeAndAutoLaunch) {
  Devstack stack(Devstack::Options{false, false, {}});
  World w(stack, "http://127.0.0.1:1");
  App& a = w.Started();
  autostart::SetExecutableLocatorForTest(
      [] { return Result<std::string>("/opt/norvessa/norvessa"); });
  EXPECT_EQ(json::Marshal(a.GetSettings()),
            R"({"auto_launch":false,"theme":"dark","minimize_to_tray_on_close":true,)"
            R"("auto_reconnect":true})");
  // The theme check is exact: case, a trailing space, empty and unknown names are all refused with
  // the same error.
  for (const char* bad : {"Dark", "light ", "", "blue"}) {
    EXPECT_EQ(json::Marshal(a.SetTheme(bad)),
              R"({"ok":false,"error":"theme must be dark|light|system"})")
        << bad;
  }
  EXPECT_TRUE(a.SetTheme("light").OK);
  EXPECT_EQ(a.GetSettings().Theme, "light");

  // The registration succeeds but the settings file cannot be written: still ok, and the
  // registration is what GetSettings reports.
  std::filesystem::create_directories(w.config.file("Norvessa/settings.json.tmp/blocker"));
  // SetAutoLaunch reports ok here even though the settings file cannot be written (see the comment
  // above).
  EXPECT_EQ(json::Marshal(a.SetAutoLaunch(true)), R"({"ok":true})");
  EXPECT_TRUE(a.GetSettings().AutoLaunch);
  // The registration file lives under the World's config directory, because XDG_CONFIG_HOME points
  // there.
  std::filesystem::remove(w.config.file("autostart/norvessa.desktop"));
  EXPECT_FALSE(a.GetSettings().AutoLaunch);  // removed outside the program
  autostart::SetExecutableLocatorForTest(nullptr);
}

TEST_F(AppTest, FavoritesFull) {
  Devstack stack(Devstack::Options{false, false, {}});
  World w(stack, "http://127.0.0.1:1");
  App& a = w.Started();
  // Ten favorites fill the list; the eleventh toggle is refused and the list stays at ten.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.ToggleFavorite("srv-" + std::to_string(i)).OK);
  auto full = a.ToggleFavorite("srv-new");
  EXPECT_FALSE(full.OK);
  EXPECT_EQ(full.Error, "favorites full; remove one first");
  EXPECT_EQ(full.Places.Favorites.size(), 10u);
  auto removed = a.ToggleFavorite("srv-3");
  EXPECT_TRUE(removed.OK);
  // Toggling an empty id is expected to succeed without change, returning the same places
  // GetPlaces reports.
  EXPECT_EQ(json::Marshal(a.ToggleFavorite("")),
            json::Marshal(PlacesResult{true, a.GetPlaces(), ""}));
}

TEST_F(AppTest, PrivacyPrefsAndAllowlist) {
  Devstack stack;
  World w(stack);
  App& a = w.Started();
  // Before sign-in, both calls fail with "api: not logged in" and report null lists.
  EXPECT_EQ(
      json::Marshal(a.GetPrivacyPrefs()),
      R"({"ok":false,"dns_filter_on":false,"excluded_cidrs":null,"lan_access_enabled":false,"error":"api: not logged in"})");
  EXPECT_EQ(json::Marshal(a.GetAllowlist()),
            R"({"ok":false,"domains":null,"error":"api: not logged in"})");
  SignIn(a);
  PrivacyPrefs want;
  want.DNSFilterOn = true;
  want.LANAccessEnabled = true;  // no list: sent as []
  auto set = a.SetPrivacyPrefs(want);
  ASSERT_TRUE(set.OK) << set.Error;
  EXPECT_EQ(json::Marshal(set),
            R"({"ok":true,"dns_filter_on":true,"excluded_cidrs":[],"lan_access_enabled":true})");
  // A read after the write must return exactly what the write returned.
  EXPECT_EQ(json::Marshal(a.GetPrivacyPrefs()), json::Marshal(set));

  auto added = a.AddAllowlistDomain("example.test");
  ASSERT_TRUE(added.OK) << added.Error;
  ASSERT_TRUE(added.Domains);
  EXPECT_NE(std::find(added.Domains->begin(), added.Domains->end(), "example.test"),
            added.Domains->end());
  auto removed = a.RemoveAllowlistDomain("example.test");
  ASSERT_TRUE(removed.OK);
  EXPECT_EQ(std::find(removed.Domains->begin(), removed.Domains->end(), "example.test"),
            removed.Domains->end());
  // An empty domain is refused with an error instead of being sent.
  EXPECT_EQ(a.RemoveAllowlistDomain("").Error, "api: empty domain");

  auto bw = a.GetBandwidthToday();
  EXPECT_TRUE(bw.OK);
  EXPECT_GT(bw.HardLimitBytes, 0);
}

TEST_F(AppTest, LeakTestsTakeTheFilterAsOnWhenPrefsAreUnknown) {
  Devstack stack(Devstack::Options{false, false, {}});
  // The closed port leaves privacy prefs unknown. The test expects the DNS leak test then to treat
  // the filter as on.
  World w(stack, "http://127.0.0.1:" + std::to_string(ClosedPort()));
  App& a = w.Started();
  auto r = a.RunLeakTests();
  EXPECT_TRUE(r.DNS.FilterEnabled);
  EXPECT_TRUE(r.DNS.Leak);  // "localhost" resolves from the hosts file
  EXPECT_FALSE(r.DNS.ResolvedIPs.empty());
  EXPECT_FALSE(r.IPv6.Leak);
  EXPECT_EQ(r.IPv6.Reason, "IPv6 unreachable — IPv6 stack is not bypassing the tunnel.");
}

TEST_F(AppTest, BoundCallsFromManyThreads) {
  Devstack stack;
  Listener open;
  World w(stack);
  w.deps.probe_port = open.port();
  App& a = w.Started();
  SignIn(a);
  shell::Bindings b;
  a.BindTo(b);
  // Ten operations that change or read tunnel, places and settings state, so concurrent calls
  // overlap on it.
  const std::vector<std::pair<std::string, json::Value>> calls = {
      {"Connect", json::Value::array({"de-fra-1"})},
      {"Disconnect", json::Value::array()},
      {"GetTunnelStatus", json::Value::array()},
      {"ProbeServers", json::Value::array()},
      {"ToggleFavorite", json::Value::array({"se-sto-1"})},
      {"QuickConnect", json::Value::array()},
      {"ConnectedAt", json::Value::array()},
      {"GetPlaces", json::Value::array()},
      {"CurrentThroughput", json::Value::array()},
      {"SetTheme", json::Value::array({"light"})},
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // Thread t starts at index t*3, so threads begin on different calls. For example, thread 2
        // runs indices 6, 7, 8, 9, 0, 1, 2, 3.
        const auto& [name, args] = calls[size_t(t * 3 + i) % calls.size()];
        if (!b.Call(name, args)) failures++;  // an operation never fails as a call
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The interleaving leaves the tunnel in an unknown state, so a final Disconnect is needed to
  // check a defined end state.
  a.Disconnect();
  EXPECT_EQ(a.ConnectedAt(), 0);
  EXPECT_FALSE(a.GetTunnelStatus().Connected);
}

TEST(Entry, AboutReportsTheBuild) {
  Devstack stack(Devstack::Options{false, false, {}});
  // The trailing slashes are expected to be trimmed from APIBase.
  World w(stack, "http://127.0.0.1:8080///");
  w.deps.build_settings = std::vector<std::pair<std::string, std::string>>{
      {"vcs.revision", "0123456789abcdef0123"}, {"vcs.time", "2026-12-15T04:00:00Z"}};
  auto about = w.Make().About();
  // The commit is cut to its first 12 characters.
  EXPECT_EQ(about.Commit, "0123456789ab");
  EXPECT_EQ(about.BuildTime, "2026-12-15T04:00:00Z");
  EXPECT_EQ(about.APIBase, "http://127.0.0.1:8080");
  EXPECT_EQ(about.PrivacyURL, std::string(kHomeURL) + "/privacy");
  EXPECT_EQ(about.TOSURL, std::string(kHomeURL) + "/terms");
  w.deps.build_settings = std::vector<std::pair<std::string, std::string>>{};
  // With no build settings, commit and build_time are still present in the JSON, as empty strings.
  EXPECT_EQ(
      json::Marshal(w.Make().About()).find(R"("commit":"","build_time":"")") != std::string::npos,
      true);
  // A revision shorter than 12 characters is kept whole, and a missing time gives an empty string.
  EXPECT_EQ(buildVCSInfo({{"vcs.revision", "abc"}}),
            std::make_pair(std::string("abc"), std::string()));
}

TEST(Entry, ContainsArgAndDevTLS) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"--a", "--b", "--silent"}, true},
      {{"--silent=false"}, true},
      {{"--silent="}, true},
      {{"-silent"}, false},
      {{"--Silent"}, false},
      {{"--silently"}, false},
      {{}, false},
  };
  // Matches only the exact flag or the flag followed by "="; a single dash, another case or a
  // longer name does not match.
  for (const auto& c : cases) EXPECT_EQ(containsArg(c.args, "--silent"), c.want);
  // Only the value "1" turns development TLS on, and only in a development build.
  for (auto [value, want] : {std::pair{"1", true}, {"true", false}, {"", false}, {"11", false}}) {
    testutil::ScopedEnv env("NORVESSA_DEV", std::string(value));
    EXPECT_EQ(devTLSFromEnv(), want && buildinfo::IsDev()) << value;
  }
}

}  // namespace
}  // namespace norvessa::app
