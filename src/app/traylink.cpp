// The application side of the tray: the hooks its menu calls, the country submenu's content and
// the two checkboxes' preference writes.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "app/app.h"
#include "places/places.h"

namespace norvessa::app {
namespace {

// Caps only the "all" section; favourites and recents are not counted against it.
constexpr size_t kMaxAllEntries = 8;

// Always writes the four-byte UTF-8 form: U+1F1E6 becomes F0 9F 87 A6.
void AppendUtf8(std::string& out, uint32_t cp) {
  out += char(0xF0 | (cp >> 18));
  out += char(0x80 | ((cp >> 12) & 0x3F));
  out += char(0x80 | ((cp >> 6) & 0x3F));
  out += char(0x80 | (cp & 0x3F));
}

// std::_Exit runs no atexit handlers or static destructors and may leave stdio unflushed, so both
// streams are flushed first; the exit status is always 0.
void ExitNow() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

// "DE" maps 'D' (0x44) to U+1F1E9 and 'E' to U+1F1EA; any length other than two gives an empty
// string.
std::string flagFromCC(std::string_view cc) {
  if (cc.size() != 2) return "";
  std::string out;
  // Regional indicator symbols: 'A' (0x41) + 127397 = U+1F1E6. Any byte maps, as given.
  for (unsigned char b : cc) AppendUtf8(out, uint32_t(b) + 127397);
  return out;
}

// "DE" with city "Berlin" gives "<flag> DE · Berlin"; with no city the label ends at the code.
trayCountryEntry formatTrayEntry(const std::string& section, const probe::Result& r) {
  std::string label = flagFromCC(r.Server.CountryCode) + " " + r.Server.CountryCode;
  if (!r.Server.City.empty()) label += " · " + r.Server.City;
  return trayCountryEntry{r.Server.ID, std::move(label), section};
}

std::vector<trayCountryEntry> App::BuildTrayCountryList() {
  auto cache = ProbeCache();
  std::vector<trayCountryEntry> out;
  // An ID that is not in the probe cache is never listed, whatever list names it.
  if (cache->empty()) return out;
  std::map<std::string, const probe::Result*> byID;
  for (const auto& r : *cache) byID[r.Server.ID] = &r;  // the later result wins
  auto p = places::Load();

  std::set<std::string> shown;
  for (const auto& id : p.Favorites) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    out.push_back(formatTrayEntry("favorites", *it->second));
    shown.insert(id);
  }
  for (const auto& id : p.Recents) {
    auto it = byID.find(id);
    if (it == byID.end() || shown.contains(id)) continue;
    out.push_back(formatTrayEntry("recent", *it->second));
  }
  // The "all" section skips every favourite and recent ID, listed or not, and keeps the cache's
  // order: with 12 cached servers of which 3 are placed, the first 8 of the other 9 appear.
  std::set<std::string> placed(p.Favorites.begin(), p.Favorites.end());
  placed.insert(p.Recents.begin(), p.Recents.end());
  size_t all = 0;
  for (const auto& r : *cache) {
    if (all == kMaxAllEntries) break;
    if (placed.contains(r.Server.ID)) continue;
    out.push_back(formatTrayEntry("all", r));
    ++all;
  }
  return out;
}

void App::flipPref(bool api::UserPrefs::*flag, bool on, std::string_view failure) {
  auto flip = [&]() -> Result<> {
    auto c = ctx();
    if (!c) return Fail(c.error());
    // Held across the read and the write, so two quick toggles cannot both read the old prefs and
    // undo each other.
    std::lock_guard serial(prefsWriteMu_);
    auto prefs = deps_.api->GetUserPrefs(*c);
    if (!prefs) return Fail(prefs.error());
    (*prefs).*flag = on;
    if (auto r = deps_.api->SetUserPrefs(*c, *prefs); !r) return Fail(r.error());
    return {};
  };
  // Announced once the lock is released: the notification service is not waited on under it.
  if (auto r = flip(); !r) deps_.notifier->Errorf(std::string(failure) + r.error().message());
}

void App::flipDNSFromTray(bool on) {
  flipPref(&api::UserPrefs::DNSFilterOn, on, "Could not change DNS protection: ");
}

void App::flipLANFromTray(bool on) {
  flipPref(&api::UserPrefs::LANAccessEnabled, on, "Could not change LAN access: ");
}

tray::Hooks TrayHooks(std::shared_ptr<App> app, std::function<void()> exitNow) {
  if (!exitNow) exitNow = ExitNow;
  App* a = app.get();  // App lives until the process ends; the hooks hold it too
  tray::Hooks h;
  auto announce = [a](const ConnectResult& r) {
    if (!r.OK) a->notifier()->Errorf(r.Error);
  };
  h.QuickConnect = [app, a, announce] { announce(a->QuickConnect()); };
  // An empty ID means a quick connect; only a failed result is announced.
  h.ConnectTo = [app, a, announce](const std::string& id) {
    announce(id.empty() ? a->QuickConnect() : a->Connect(id));
  };
  h.Disconnect = [app, a] { a->Disconnect(); };
  h.SetDNSFilter = [app, a](bool on) { a->flipDNSFromTray(on); };
  h.SetLANAccess = [app, a](bool on) { a->flipLANFromTray(on); };
  h.ShowWindow = [app, a] {
    // Without a shell runtime this hook does nothing.
    if (auto rt = a->runtime()) {
      rt->ShowWindow();
      rt->Unminimise();
    }
  };
  h.ShowSettings = [app, a] {
    if (auto rt = a->runtime()) {
      rt->ShowWindow();
      rt->Unminimise();
      rt->Emit("open-settings");
    }
  };
  // Without the shell's context there is no shutdown sequence to run: the program ends here.
  h.Quit = [app, a, exitNow] {
    if (auto rt = a->runtime())
      rt->Quit();
    else
      exitNow();
  };
  h.CountryList = [app, a] {
    std::vector<tray::CountryEntry> out;
    for (auto& e : a->BuildTrayCountryList()) out.push_back({e.ID, e.Label, e.Section});
    return out;
  };
  return h;
}

}  // namespace norvessa::app
