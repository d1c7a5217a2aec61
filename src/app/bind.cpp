/*
 * Registers each exported App operation in the shell's dispatch table under the name the page
 * calls it by, so a call from the page reaches the member function of the same name. Each entry is
 * a lambda that captures `this`, so the App must outlive the bindings. Arguments arrive by value,
 * and each result record is returned for the shell to encode.
 */
#include "app/app.h"

namespace norvessa::app {

void App::BindTo(shell::Bindings& b) {
  // The page uses the quoted names, not the member names. Renaming a member leaves the page
  // working, but changing a string breaks every page call made under the old name.
  b.Bind("About", [this] { return About(); });
  b.Bind("Login", [this](std::string email, std::string password) {
    return Login(email, password);
  });
  b.Bind("Logout", [this] { Logout(); });
  b.Bind("IsLoggedIn", [this] { return IsLoggedIn(); });
  b.Bind("Me", [this] { return Me(); });
  b.Bind("ListServers", [this] { return ListServers(); });
  b.Bind("Connect", [this](std::string id) { return Connect(id); });
  b.Bind("Disconnect", [this] { Disconnect(); });
  b.Bind("QuickConnect", [this] { return QuickConnect(); });
  b.Bind("ConnectedAt", [this] { return ConnectedAt(); });
  b.Bind("GetTunnelStatus", [this] { return GetTunnelStatus(); });
  b.Bind("IsWireGuardInstalled", [this] { return IsWireGuardInstalled(); });
  b.Bind("VerifyConnection", [this] { return VerifyConnection(); });
  b.Bind("CurrentThroughput", [this] { return CurrentThroughput(); });
  b.Bind("GetSettings", [this] { return GetSettings(); });
  b.Bind("SetAutoLaunch", [this](bool enabled) { return SetAutoLaunch(enabled); });
  b.Bind("SetTheme", [this](std::string theme) { return SetTheme(theme); });
  b.Bind("SetAutoReconnect", [this](bool enabled) { return SetAutoReconnect(enabled); });
  b.Bind("GetPlaces", [this] { return GetPlaces(); });
  b.Bind("ToggleFavorite", [this](std::string id) { return ToggleFavorite(id); });
  b.Bind("GetBandwidthToday", [this] { return GetBandwidthToday(); });
  b.Bind("GetPrivacyPrefs", [this] { return GetPrivacyPrefs(); });
  b.Bind("SetPrivacyPrefs", [this](PrivacyPrefs p) { return SetPrivacyPrefs(p); });
  b.Bind("GetAllowlist", [this] { return GetAllowlist(); });
  b.Bind("AddAllowlistDomain", [this](std::string d) { return AddAllowlistDomain(d); });
  b.Bind("RemoveAllowlistDomain", [this](std::string d) { return RemoveAllowlistDomain(d); });
  b.Bind("RunLeakTests", [this] { return RunLeakTests(); });
  b.Bind("ProbeServers", [this] { return ProbeServers(); });
  // The page can ask for the same country list the tray's submenu is built from.
  b.Bind("BuildTrayCountryList", [this] { return BuildTrayCountryList(); });
}

}  // namespace norvessa::app
