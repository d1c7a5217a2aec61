// The real tray: libayatana-appindicator3 and a GtkMenu on a GTK loop, under Xvfb, on a private
// session bus with a StatusNotifierWatcher; the menu is read and clicked over dbusmenu as a
// desktop's tray host does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop.h"
#include "hook_calls.h"
#include "sni_client.h"
#include "testutil/testutil.h"
#include "tray/tray.h"

namespace norvessa::tray {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::Desktop;
using testing::Have;

// A snapshot of the item and its menu. operator[] searches the whole tree, submenus included, and
// returns nullptr when the label is missing.
struct View {
  sni::Item item;
  sni::MenuItem menu;
  const sni::MenuItem* operator[](const std::string& label) const {
    return sni::FindLabel(menu, label);
  }
};

// Returns nullopt while no item is registered or its menu cannot be read.
std::optional<View> Read() {
  auto item = sni::FindItem();
  if (!item) return std::nullopt;
  auto menu = sni::ReadMenu(*item);
  if (!menu) return std::nullopt;
  return View{*item, *menu};
}

// Waits until the menu as read over D-Bus satisfies `ok`; the last view read.
std::optional<View> Until(const std::function<bool(const View&)>& ok) {
  // Re-reads the whole item and menu on every poll for up to 10 s. On timeout it returns the last
  // view read, which may be nullopt or a view that failed ok.
  std::optional<View> last;
  testutil::WaitFor(
      [&] {
        last = Read();
        return last && ok(*last);
      },
      10s);
  return last;
}

// Only visible children are listed; separators become "—" to match the expected lists.
std::vector<std::string> Labels(const sni::MenuItem& parent) {
  std::vector<std::string> out;
  for (const auto& c : parent.children)
    if (c.visible) out.push_back(c.type == "separator" ? "—" : c.label);
  return out;
}

// A missing Xvfb or dbus-daemon fails the test when CI is set and skips it otherwise.
TEST(RealTray, MenuOverDBusmenu) {
  for (const char* p : {"Xvfb", "dbus-daemon"}) {
    if (!Have(p)) {
      if (std::getenv("CI")) FAIL() << p << " is missing";
      GTEST_SKIP() << p << " is missing";
    }
  }
  Desktop desktop;
  std::string why;
  ASSERT_TRUE(desktop.Start(NORVESSA_BINARY_DIR "/tests/tray/sni_watcher", &why)) << why;

  Calls calls;
  Hooks h;
  h.QuickConnect = [&] { calls.Add("quick"); };
  h.ConnectTo = [&](const std::string& id) { calls.Add("to " + id); };
  h.Disconnect = [&] { calls.Add("disconnect"); };
  h.SetDNSFilter = [&](bool on) { calls.Add(on ? "dns on" : "dns off"); };
  h.ShowWindow = [&] { calls.Add("show"); };
  h.Quit = [&] { calls.Add("quit"); };
  // One entry in the "favorites" group, so the submenu gets a heading row above it.
  h.CountryList = [] {
    return std::vector<CountryEntry>{{"de-fra-1", "🇩🇪 DE · Frankfurt", "favorites"}};
  };
  Tray tray(NewPlatformFacility());
  std::atomic<bool> returned{false};
  // Run blocks until the tray quits; returned lets the test see that it came back.
  std::thread loop([&] {
    tray.Run(h);
    returned = true;
  });
  // Stops the tray and joins on every exit, including early returns from failed ASSERTs. Declared
  // after desktop, it runs first, while the bus and X are still up.
  struct Join {
    Tray& t;
    std::thread& l;
    ~Join() {
      t.Stop();
      l.join();
    }
  } join{tray, loop};

  auto v = Until([](const View& v) { return v["Quit Norvessa"] && v["🇩🇪 DE · Frankfurt"]; });
  // 12 rows at the top level: 8 items and 4 separators.
  ASSERT_TRUE(v && v->menu.children.size() == 12) << (v ? sni::ToJson(v->menu).dump() : "none");
  EXPECT_EQ(Labels(v->menu),
            (std::vector<std::string>{"Norvessa — disconnected", "—", "Quick Connect", "Connect to",
                                      "—", "DNS protection", "LAN access", "—", "Show window",
                                      "Settings…", "—", "Quit Norvessa"}));
  EXPECT_FALSE(v->menu.children[0].enabled);
  for (const char* label : {"DNS protection", "LAN access"}) {
    EXPECT_EQ((*v)[label]->toggleType, "checkmark") << label;
    EXPECT_EQ((*v)[label]->toggleState, 0) << label;
  }
  EXPECT_EQ(v->item.title, "Norvessa — disconnected");
  EXPECT_EQ(v->item.iconName, "norvessa");
  // The submenu holds the fastest choice, a disabled heading for the "favorites" group, then the
  // entry itself.
  EXPECT_EQ(Labels(*(*v)["Connect to"]),
            (std::vector<std::string>{"⚡ Fastest", "★ FAVORITES", "🇩🇪 DE · Frankfurt"}));
  EXPECT_FALSE((*v)["★ FAVORITES"]->enabled);

  tray.SetState(StateConnected, "DE");
  // DNS is on and LAN off, as the checks below expect.
  tray.SetPrefs(true, false);
  v = Until([](const View& v) {
    return v["Disconnect"] && v["DNS protection"]->toggleState == 1 &&
           v.item.title == "Norvessa — connected via DE";
  });
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["Norvessa — connected via DE"]);
  EXPECT_EQ((*v)["LAN access"]->toggleState, 0);

  // Clicks travel from the tray host to the hooks.
  ASSERT_TRUE(sni::Click(v->item, (*v)["Disconnect"]->id));
  ASSERT_TRUE(sni::Click(v->item, (*v)["DNS protection"]->id));
  // Clicking the checked DNS item reports "dns off", so two hook calls are expected here.
  ASSERT_TRUE(testutil::WaitFor([&] { return calls.Seen().size() == 2; }, 10s));
  v = Until([](const View& v) { return v["DNS protection"]->toggleState == 0; });
  ASSERT_TRUE(v);

  tray.SetState(StateConnecting, "");
  // The "recent" group gives the "↺ RECENT" heading. The entry in group "elsewhere" does not
  // appear among the visible rows of the submenu.
  tray.RebuildCountryList({{"se-1", "SE", "recent"}, {"xx-1", "XX", "elsewhere"}});
  v = Until([](const View& v) {
    return v["Connecting…"] && !v["Connecting…"]->enabled && v["SE"] && !v["🇩🇪 DE · Frankfurt"];
  });
  ASSERT_TRUE(v) << sni::ToJson(Read()->menu).dump();
  EXPECT_EQ(Labels(*(*v)["Connect to"]), (std::vector<std::string>{"⚡ Fastest", "↺ RECENT", "SE"}));
  ASSERT_TRUE(sni::Click(v->item, (*v)["SE"]->id));
  ASSERT_TRUE(testutil::WaitFor([&] { return calls.Seen().size() == 3; }, 10s));

  std::string err;
  ASSERT_TRUE(sni::Click(v->item, (*v)["Quit Norvessa"]->id, &err)) << err;
  // Clicking Quit makes Run return; the hook calls then show the whole sequence in order.
  ASSERT_TRUE(testutil::WaitFor([&] { return returned.load(); }, 10s));
  EXPECT_EQ(calls.Seen(), (std::vector<std::string>{"disconnect", "dns off", "to se-1", "quit"}));
  // The icon leaves the tray.
  EXPECT_TRUE(testutil::WaitFor([] { return !sni::FindItem().has_value(); }, 10s));
}

}  // namespace
}  // namespace norvessa::tray
