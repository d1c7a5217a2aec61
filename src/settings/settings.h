// File: settings/settings.h
//
// The user's local application settings, kept in "settings.json" in the "Norvessa" folder of
// the user's configuration folder. The process holds one cached copy behind one lock: the file
// is read at most once per process, and every Update replaces the cache before it writes the
// file, holding the lock across the write so concurrent updates never lose each other. Reading
// never fails (any problem yields the defaults); a failed write is returned while the cache
// keeps the change for the rest of the run.
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/json.h"

namespace norvessa::settings {

struct Settings {
  bool AutoLaunch = false;
  std::string Theme = "dark";
  bool MinimizeToTrayOnClose = true;
  // Whether a tunnel that dropped without the user's word is brought back on its own.
  bool AutoReconnect = true;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("auto_launch", &Settings::AutoLaunch),
                      json::F("theme", &Settings::Theme),
                      json::F("minimize_to_tray_on_close", &Settings::MinimizeToTrayOnClose),
                      json::F("auto_reconnect", &Settings::AutoReconnect)};
  }
  bool operator==(const Settings&) const = default;
};

// A copy of the current settings.
Settings Load();

struct UpdateResult {
  Settings settings;  // the changed settings, also when the write failed
  Result<> result;    // the outcome of storing them, unchanged from the failing step
};

// Applies `change` to the current settings, makes the result the cache and writes the file.
// `change` runs under the settings lock and must not call Load or Update.
UpdateResult Update(const std::function<void(Settings&)>& change);

// The user's configuration folder. Linux: $XDG_CONFIG_HOME, or $HOME/.config when that is
// unset or empty; fails when neither is set. Windows: %APPDATA%, or the roaming
// application-data known folder when that is unset.
Result<std::string> UserConfigDir();

// The program's own folder, "Norvessa" in the configuration folder, created with any missing
// parents (permission bits 0755) on every call. The places file lives here too.
Result<std::string> AppFolder();

// Forgets the cached settings so the next call reads the file again. Tests only.
void ResetCacheForTest();

}  // namespace norvessa::settings
