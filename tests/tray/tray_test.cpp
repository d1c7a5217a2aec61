// The tray's menu model against a recording facility that keeps the menu as a list of rows.
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "hook_calls.h"
#include "recording_facility.h"
#include "testutil/testutil.h"

namespace norvessa::tray {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::Recording;

// A tray running on a thread of its own, as the program runs it.
struct Running {
  // beforeRun acts on the tray before the loop thread exists, so anything it sets reaches a tray
  // whose menu is not built yet. The thread takes the hooks by move and stays inside Run until
  // Stop or a Quit click. Only after Run returns does it set returned.
  explicit Running(Hooks h, std::function<void(Tray&)> beforeRun = nullptr) {
    if (beforeRun) beforeRun(tray);
    loop = std::thread([this, h = std::move(h)] {
      tray.Run(h);
      returned = true;
    });
    EXPECT_TRUE(fac->Built());
  }
  // Stop has to come before join. Until Stop is called or Quit is clicked, the loop thread is
  // still inside Run, and join would wait on it forever.
  ~Running() {
    tray.Stop();
    loop.join();
  }
  // Declared before tray because members are built in declaration order, and tray is built from
  // fac.
  std::shared_ptr<RecordingFacility> fac = std::make_shared<RecordingFacility>();
  Tray tray{fac};
  std::thread loop;
  // Atomic because the loop thread writes it and the test thread polls it.
  std::atomic<bool> returned{false};
};

// Nothing set in beforeRun shows in the built menu. The rows keep their defaults: status reads
// disconnected, no box is checked, and "Connect to" has no children.
TEST(TrayMenu, TwelveRowsAsBuilt) {
  Calls calls;
  // Told before the menu exists: not shown later.
  Running t(Recording(calls), [](Tray& tray) {
    tray.SetState(StateConnected, "DE");
    tray.SetPrefs(true, true);
    tray.RebuildCountryList({{"de-fra-1", "DE", "all"}});
  });
  struct Want {
    std::string title, tooltip;
    bool checkbox, enabled;
  };
  // Twelve rows. Separators appear as rows with no title or tooltip and count toward the indices
  // used elsewhere: row 0 is status, row 2 is the quick action, rows 5 and 6 are the two
  // checkboxes. Only the status row is disabled.
  const Want want[] = {
      {"Norvessa — disconnected", "", false, false},
      {"", "", false, true},
      {"Quick Connect", "Connect to the fastest available exit", false, true},
      {"Connect to", "Choose a specific country", false, true},
      {"", "", false, true},
      {"DNS protection", "Block malware + ads (Pellorin DNS Blocklists)", true, true},
      {"LAN access", "Allow printers, NAS, IoT on your local network", true, true},
      {"", "", false, true},
      {"Show window", "Bring Norvessa to the front", false, true},
      {"Settings…", "Open Settings panel", false, true},
      {"", "", false, true},
      {"Quit Norvessa", "Disconnect and exit", false, true},
  };
  auto menu = t.fac->Menu();
  // An assert rather than an expect, so the indexed loop below never reads past either array.
  ASSERT_EQ(menu.size(), std::size(want));
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].title, want[i].title) << i;
    EXPECT_EQ(menu[i].tooltip, want[i].tooltip) << i;
    EXPECT_EQ(menu[i].checkbox, want[i].checkbox) << i;
    EXPECT_FALSE(menu[i].checked) << i;
    EXPECT_EQ(menu[i].enabled, want[i].enabled) << i;
  }
  EXPECT_TRUE(t.fac->icon());
  EXPECT_EQ(t.fac->tooltip(), "Norvessa — disconnected");
  // No CountryList hook: nothing under "Connect to" yet.
  EXPECT_TRUE(t.fac->Menu(t.fac->Find("Connect to")->id).empty());
}

TEST(TrayMenu, StateTexts) {
  Calls calls;
  Running t(Recording(calls));
  struct Case {
    State state;
    std::string via, status, quick, quickTip;
    bool quickEnabled;
  };
  // The cases run in order on one tray, and each relies on the one before it. The quick row's
  // tooltip during Connecting is whatever it held last: after Connected it is the teardown text,
  // after Error the fastest-exit text. The via text appears only in the Connected status.
  // Reconnecting offers Disconnect, enabled. The out-of-range State(7) falls back to the
  // disconnected texts. Reordering the cases changes the expected tooltips.
  const Case cases[] = {
      {StateConnected, "", "Norvessa — connected", "Disconnect", "Tear down the active tunnel",
       true},
      // The tooltip keeps the text it had.
      {StateConnecting, "DE", "Norvessa — connecting…", "Connecting…",
       "Tear down the active tunnel", false},
      {StateConnected, "DE", "Norvessa — connected via DE", "Disconnect",
       "Tear down the active tunnel", true},
      {StateError, "DE", "Norvessa — error", "Quick Connect",
       "Connect to the fastest available exit", true},
      {StateConnecting, "", "Norvessa — connecting…", "Connecting…",
       "Connect to the fastest available exit", false},
      {StateReconnecting, "DE", "Norvessa — Reconnecting…", "Disconnect",
       "Tear down the active tunnel", true},
      {State(7), "", "Norvessa — disconnected", "Quick Connect",
       "Connect to the fastest available exit", true},
      {StateDisconnected, "DE", "Norvessa — disconnected", "Quick Connect",
       "Connect to the fastest available exit", true},
  };
  for (const auto& c : cases) {
    t.tray.SetState(c.state, c.via);
    auto menu = t.fac->Menu();
    // Names the failing case, since all cases share one set of expectations.
    SCOPED_TRACE(c.status + " / " + c.via);
    EXPECT_EQ(menu[0].title, c.status);
    EXPECT_EQ(t.fac->tooltip(), c.status);
    EXPECT_EQ(menu[2].title, c.quick);
    EXPECT_EQ(menu[2].tooltip, c.quickTip);
    EXPECT_EQ(menu[2].enabled, c.quickEnabled);
  }
  EXPECT_EQ(String(StateConnecting), "connecting…");
  // Both an in-range and an out-of-range value map to a fixed text; the negative value falls back
  // to "disconnected".
  EXPECT_EQ(String(State(-1)), "disconnected");
}

TEST(TrayMenu, ItemsCallTheirHooks) {
  Calls calls;
  Running t(Recording(calls));
  // Row 2 changes its title with the state, so each click looks the row up by its current title.
  // Connected and Reconnecting give "disconnect"; the other states give "quick".
  const std::pair<State, std::string> quick[] = {
      {StateDisconnected, "quick"},
      {StateConnected, "disconnect"},
      {StateError, "quick"},
      {StateReconnecting, "disconnect"},  // ends the reconnect at once
  };
  size_t n = 0;
  for (const auto& [state, want] : quick) {
    t.tray.SetState(state, "");
    ASSERT_TRUE(t.fac->Click(t.fac->Menu()[2].title));
    // Hooks run on the loop thread. n counts every call so far, and each wait is for exactly one
    // more.
    ASSERT_TRUE(calls.WaitCount(++n));
    EXPECT_EQ(calls.Seen().back(), want);
  }
  for (const char* title : {"Show window", "Settings…"}) {
    ASSERT_TRUE(t.fac->Click(title));
    ASSERT_TRUE(calls.WaitCount(++n));
  }
  auto seen = calls.Seen();
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"show", "settings"}));
}

TEST(TrayMenu, TogglesFlipAtOnceAndFollowSetPrefs) {
  Calls calls;
  Running t(Recording(calls));
  // The click itself flips the mark. The hook then reports the new value, as "dns on".
  ASSERT_TRUE(t.fac->Click("DNS protection"));
  ASSERT_TRUE(calls.WaitCount(1));
  EXPECT_TRUE(t.fac->Find("DNS protection")->checked);
  ASSERT_TRUE(t.fac->Click("LAN access"));
  ASSERT_TRUE(calls.WaitCount(2));
  ASSERT_TRUE(t.fac->Click("DNS protection"));
  ASSERT_TRUE(calls.WaitCount(3));
  EXPECT_EQ(calls.Seen(), (std::vector<std::string>{"dns on", "lan on", "dns off"}));
  EXPECT_FALSE(t.fac->Find("DNS protection")->checked);
  EXPECT_TRUE(t.fac->Find("LAN access")->checked);

  // The account's values win; the next click flips from them.
  t.tray.SetPrefs(true, false);
  EXPECT_TRUE(t.fac->Find("DNS protection")->checked);
  EXPECT_FALSE(t.fac->Find("LAN access")->checked);
  ASSERT_TRUE(t.fac->Click("LAN access"));
  ASSERT_TRUE(calls.WaitCount(4));
  EXPECT_EQ(calls.Seen().back(), "lan on");
}

TEST(TrayMenu, DNSClickWithoutItsHookOnlyFlipsTheMark) {
  Calls calls;
  Hooks h = Recording(calls);
  // With no DNS hook there is no call to count, so the test polls the mark itself with WaitFor.
  h.SetDNSFilter = nullptr;
  Running t(h);
  ASSERT_TRUE(t.fac->Click("DNS protection"));
  EXPECT_TRUE(testutil::WaitFor([&] { return t.fac->Find("DNS protection")->checked; }, 5s));
  // The listener is back waiting: a second click lands and flips the mark back.
  ASSERT_TRUE(t.fac->Click("DNS protection"));
  EXPECT_TRUE(testutil::WaitFor([&] { return !t.fac->Find("DNS protection")->checked; }, 5s));
  // Proves that neither click reached any hook.
  EXPECT_TRUE(calls.Seen().empty());
}

TEST(TrayMenu, RebuildSectionsAndRelease) {
  Calls calls;
  Hooks h = Recording(calls);
  h.CountryList = [] {
    return std::vector<CountryEntry>{{"de-fra-1", "🇩🇪 DE · Frankfurt", "recent"}};
  };
  Running t(h);
  ItemId parent = t.fac->Find("Connect to")->id;
  auto titles = [&] {
    std::vector<std::string> out;
    for (auto& r : t.fac->Menu(parent)) out.push_back(r.title);
    return out;
  };
  // The CountryList hook filled the submenu once the menu was built.
  EXPECT_TRUE(testutil::WaitFor([&] { return titles().size() == 3; }, 5s));
  // With only a recent entry, the submenu holds Fastest, the RECENT header and the entry. Sections
  // with no entries get no header.
  EXPECT_EQ(titles(), (std::vector<std::string>{"⚡ Fastest", "↺ RECENT", "🇩🇪 DE · Frankfurt"}));

  t.tray.RebuildCountryList({
      {"nl-1", "NL", "all"},
      {"se-1", "SE · Stockholm", "favorites"},
      {"xx-1", "XX", "elsewhere"},
      {"us-1", "US", "all"},
      {"pt-1", "PT", "recent"},
  });
  auto sub = t.fac->Menu(parent);
  // Fastest always comes first, then favorites, recent and all countries, each under a disabled
  // header with no tooltip. Entries keep their input order within a section (NL before US) and get
  // the tooltip "Connect to " plus their label. The "elsewhere" entry xx-1 matches no section and
  // is dropped, which leaves 8 rows from 5 entries.
  const std::tuple<std::string, std::string, bool> want[] = {
      {"⚡ Fastest", "Auto-pick the fastest exit", true},
      {"★ FAVORITES", "", false},
      {"SE · Stockholm", "Connect to SE · Stockholm", true},
      {"↺ RECENT", "", false},
      {"PT", "Connect to PT", true},
      {"🌍 ALL COUNTRIES", "", false},
      {"NL", "Connect to NL", true},
      {"US", "Connect to US", true},
  };
  ASSERT_EQ(sub.size(), std::size(want));
  for (size_t i = 0; i < sub.size(); ++i) {
    EXPECT_EQ(std::tuple(sub[i].title, sub[i].tooltip, sub[i].enabled), want[i]) << i;
  }
  ASSERT_TRUE(t.fac->Click("US"));
  ASSERT_TRUE(calls.WaitCount(1));
  ASSERT_TRUE(t.fac->Click("⚡ Fastest"));
  ASSERT_TRUE(calls.WaitCount(2));
  // An entry reports "to " plus its id, while Fastest reports the same "quick" as the top-level
  // quick action.
  EXPECT_EQ(calls.Seen(), (std::vector<std::string>{"to us-1", "quick"}));

  // Many rebuilds later only the last one's items are in the menu, and every earlier item was
  // released with its click source.
  auto before = t.fac->Find("US")->clicks;
  for (int i = 0; i < 50; ++i) t.tray.RebuildCountryList({{"nl-1", "NL", "all"}});
  // An empty list leaves only the Fastest row.
  t.tray.RebuildCountryList({});
  EXPECT_EQ(titles(), std::vector<std::string>{"⚡ Fastest"});
  EXPECT_FALSE(before->Offer());
  // Rows() still lists removed rows, marked removed, so only rows not marked removed are counted
  // under the parent.
  size_t live = 0;
  for (auto& r : t.fac->Rows())
    if (r.parent == parent && !r.removed) ++live;
  EXPECT_EQ(live, 1u);
}

TEST(TrayMenu, QuitThenStop) {
  Calls calls;
  Running t(Recording(calls));
  ASSERT_TRUE(t.fac->Click("Quit Norvessa"));
  // The Quit click alone makes Run return. The test has not called Stop at this point.
  ASSERT_TRUE(testutil::WaitFor([&] { return t.returned.load(); }, 5s));
  EXPECT_EQ(calls.Seen(), std::vector<std::string>{"quit"});
  t.tray.Stop();
  // A Stop after Run has returned does not tell the facility to quit a second time. The single
  // quit is the one the click caused.
  EXPECT_EQ(t.fac->quits(), 1);
  // The quit task took its one click and is gone.
  EXPECT_FALSE(t.fac->Find("Quit Norvessa")->clicks->Offer());
}

TEST(TrayMenu, StopBeforeRunReturnsAtOnce) {
  auto fac = std::make_shared<RecordingFacility>();
  Tray tray(fac);
  // A Stop before Run is remembered. The later Run returns instead of blocking, and the second
  // Stop adds no quit.
  tray.Stop();
  tray.Run(Hooks{});  // returns: the facility was told to quit first
  tray.Stop();
  EXPECT_EQ(fac->quits(), 1);
}

}  // namespace
}  // namespace norvessa::tray
