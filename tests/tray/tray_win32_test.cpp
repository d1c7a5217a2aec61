// The tray over the Windows facility under Wine, on a private X display: the icon reaches the
// notification area, the popup menu a right click would show is read back item by item, and
// menu commands posted to the icon's window reach the hooks.
#include "tray/tray_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/win32.h"
#include "hook_calls.h"
#include "testutil/testutil.h"
#include "tray/tray.h"

namespace norvessa::tray {
namespace {

using namespace std::chrono_literals;
using testing::Calls;

struct MenuRow {
  std::string title;
  bool separator = false, enabled = true, checked = false;
  UINT id = 0;
  std::vector<MenuRow> sub;
};

std::vector<MenuRow> Read(HMENU menu) {
  std::vector<MenuRow> rows;
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW mi = {};
    mi.cbSize = sizeof(mi);
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
    mi.dwTypeData = text;
    mi.cch = std::size(text);
    EXPECT_TRUE(GetMenuItemInfoW(menu, i, TRUE, &mi)) << i;
    MenuRow r;
    r.separator = (mi.fType & MFT_SEPARATOR) != 0;
    r.enabled = (mi.fState & MFS_DISABLED) == 0;
    r.checked = (mi.fState & MFS_CHECKED) != 0;
    r.id = mi.wID;
    r.title = win32::Utf8(text);
    if (mi.hSubMenu) r.sub = Read(mi.hSubMenu);
    rows.push_back(std::move(r));
  }
  return rows;
}

const MenuRow* FindRow(const std::vector<MenuRow>& rows, const std::string& title) {
  for (const auto& r : rows) {
    if (r.title == title) return &r;
    if (auto* s = FindRow(r.sub, title)) return s;
  }
  return nullptr;
}

Hooks RecordingWithCountry(Calls& c) {
  Hooks h = testing::Recording(c);
  h.CountryList = [] { return std::vector<CountryEntry>{{"de-1", "DE", "recent"}}; };
  return h;
}

// A tray over the Windows facility with its loop on a thread of its own, as the program runs it.
struct Running {
  explicit Running(Hooks h) {
    loop = std::thread([this, h = std::move(h)] {
      tray.Run(h);
      returned = true;
    });
    EXPECT_TRUE(testutil::WaitFor([&] { return FindRow(Menu(), "⚡ Fastest") != nullptr; }, 10s));
  }
  ~Running() {
    tray.Stop();
    loop.join();
  }
  std::vector<MenuRow> Menu() {
    HMENU m = fac->MenuSnapshot();
    if (!m) return {};
    auto rows = Read(m);
    DestroyMenu(m);
    return rows;
  }
  // Chooses the item as the popup menu does: WM_COMMAND with its id to the icon's window.
  bool Click(const std::string& title) {
    auto rows = Menu();
    const MenuRow* r = FindRow(rows, title);
    if (!r) return false;
    return PostMessageW(fac->Window(), WM_COMMAND, MAKEWPARAM(r->id, 0), 0);
  }

  std::shared_ptr<WindowsFacility> fac = NewWindowsFacility();
  Tray tray{fac};
  std::thread loop;
  std::atomic<bool> returned{false};
};

TEST(TrayWin32, IconAndMenuAsBuilt) {
  Calls calls;
  Running t(RecordingWithCountry(calls));
  EXPECT_TRUE(t.fac->IconShown());
  // A shell that (re)started asks every program for its icon again.
  SendMessageW(t.fac->Window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(t.fac->IconShown());
  struct Want {
    std::string title;
    bool separator, enabled;
  };
  // A separator's own state is the system's business.
  const Want want[] = {
      {"Norvessa — disconnected", false, false},
      {"", true, true},
      {"Quick Connect", false, true},
      {"Connect to", false, true},
      {"", true, true},
      {"DNS protection", false, true},
      {"LAN access", false, true},
      {"", true, true},
      {"Show window", false, true},
      {"Settings…", false, true},
      {"", true, true},
      {"Quit Norvessa", false, true},
  };
  auto menu = t.Menu();
  ASSERT_EQ(menu.size(), std::size(want));
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].title, want[i].title) << i;
    EXPECT_EQ(menu[i].separator, want[i].separator) << i;
    if (!want[i].separator) {
      EXPECT_EQ(menu[i].enabled, want[i].enabled) << i;
    }
    EXPECT_FALSE(menu[i].checked) << i;
  }
  // The country list filled "Connect to", which became a submenu.
  ASSERT_EQ(menu[3].sub.size(), 3u);
  EXPECT_EQ(menu[3].sub[0].title, "⚡ Fastest");
  EXPECT_EQ(menu[3].sub[1].title, "↺ RECENT");
  EXPECT_FALSE(menu[3].sub[1].enabled);
  EXPECT_EQ(menu[3].sub[2].title, "DE");
}

TEST(TrayWin32, MenuFollowsStatePrefsAndRebuilds) {
  Calls calls;
  Running t(RecordingWithCountry(calls));
  t.tray.SetState(StateConnected, "DE");
  t.tray.SetPrefs(true, false);
  auto menu = t.Menu();
  ASSERT_EQ(menu.size(), 12u);
  EXPECT_EQ(menu[0].title, "Norvessa — connected via DE");
  EXPECT_EQ(menu[2].title, "Disconnect");
  EXPECT_TRUE(menu[5].checked);
  EXPECT_FALSE(menu[6].checked);
  t.tray.SetState(StateConnecting, "");
  menu = t.Menu();
  ASSERT_EQ(menu.size(), 12u);
  EXPECT_EQ(menu[2].title, "Connecting…");
  EXPECT_FALSE(menu[2].enabled);

  // A label from the account service shows as it is: '&' is no mnemonic mark.
  for (int i = 0; i < 20; ++i) t.tray.RebuildCountryList({{"nl-1", "NL", "all"}});
  t.tray.RebuildCountryList({{"at-1", "AT & CH", "favorites"}, {"us-1", "US", "all"}});
  menu = t.Menu();
  ASSERT_EQ(menu.size(), 12u);
  std::vector<std::string> titles;
  for (auto& r : menu[3].sub) titles.push_back(r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"⚡ Fastest", "★ FAVORITES", "AT && CH",
                                              "🌍 ALL COUNTRIES", "US"}));
}

TEST(TrayWin32, CommandsReachTheHooks) {
  Calls calls;
  Running t(RecordingWithCountry(calls));
  const std::pair<const char*, const char*> clicks[] = {
      {"Quick Connect", "quick"}, {"DNS protection", "dns on"}, {"LAN access", "lan on"},
      {"Show window", "show"},    {"Settings…", "settings"},    {"DE", "to de-1"},
      {"⚡ Fastest", "quick"},
  };
  size_t n = 0;
  for (const auto& [title, want] : clicks) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(t.Click(title));
    ASSERT_TRUE(calls.WaitCount(++n));
    EXPECT_EQ(calls.Seen().back(), want);
  }
  // The check marks follow the tray's flags.
  auto menu = t.Menu();
  ASSERT_EQ(menu.size(), 12u);
  EXPECT_TRUE(menu[5].checked);
  EXPECT_TRUE(menu[6].checked);

  // An item that a rebuild removed while its menu was open chooses nothing.
  auto before = t.Menu();
  const MenuRow* de = FindRow(before, "DE");
  ASSERT_NE(de, nullptr);
  UINT stale = de->id;
  t.tray.RebuildCountryList({});
  PostMessageW(t.fac->Window(), WM_COMMAND, MAKEWPARAM(stale, 0), 0);
  ASSERT_TRUE(t.Click("Show window"));
  ASSERT_TRUE(calls.WaitCount(++n));
  EXPECT_EQ(calls.Seen().size(), n);
  EXPECT_EQ(calls.Seen().back(), "show");
}

TEST(TrayWin32, RightClickOpensTheMenuAndAKeyChoosesAnItem) {
  Calls calls;
  Running t(RecordingWithCountry(calls));
  // The shell's version-4 message for a right click on the icon, anchored at (100, 100).
  PostMessageW(t.fac->Window(), WM_APP + 1, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND popup = nullptr;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        popup = FindWindowW(L"#32768", nullptr);
        return popup != nullptr && IsWindowVisible(popup);
      },
      5s));
  // The first Down selects the greyed status line, the second skips the separator to "Quick
  // Connect"; Enter chooses it.
  PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(calls.WaitCount(1));
  EXPECT_EQ(calls.Seen(), std::vector<std::string>{"quick"});
  EXPECT_TRUE(testutil::WaitFor([&] { return !IsWindowVisible(popup); }, 5s));
}

TEST(TrayWin32, QuitRemovesTheIconAndEndsTheLoop) {
  Calls calls;
  Running t(RecordingWithCountry(calls));
  HWND hwnd = t.fac->Window();
  ASSERT_TRUE(ShowBalloon("Norvessa connected", "Exit: DE").has_value());
  ASSERT_TRUE(t.Click("Quit Norvessa"));
  ASSERT_TRUE(testutil::WaitFor([&] { return t.returned.load(); }, 5s));
  EXPECT_EQ(calls.Seen(), std::vector<std::string>{"quit"});
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(t.fac->Window(), nullptr);
  EXPECT_FALSE(t.fac->IconShown());
  auto gone = ShowBalloon("Norvessa error", "x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "tray: no tray icon runs");
  // Later operations are dropped quietly.
  t.tray.SetState(StateConnected, "DE");
  EXPECT_EQ(t.fac->MenuSnapshot(), nullptr);
}

TEST(TrayWin32, ProgramIconAtEverySize) {
  for (int size : {16, 20, 24, 32, 48, 256}) {
    HICON icon = LoadProgramIcon(size);
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm = {};
    GetObjectW(info.hbmColor, sizeof(bm), &bm);
    EXPECT_EQ(bm.bmWidth, size);
    EXPECT_EQ(bm.bmHeight, size);
    EXPECT_EQ(bm.bmBitsPixel, 32) << size;
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

}  // namespace
}  // namespace norvessa::tray
