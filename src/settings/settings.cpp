#include "settings/settings.h"

#include <mutex>
#include <optional>

#include "atomicfile/atomicfile.h"

namespace norvessa::settings {
namespace {

std::mutex mu;
std::optional<Settings> cache;  // guarded by mu

Result<std::string> path() {
  auto folder = AppFolder();
  if (!folder) return Fail(folder.error());
  return *folder + "/settings.json";
}

// Every failure yields the defaults. A file that parses keeps what it holds: absent members
// read as false, but for automatic reconnect, which is on unless the file turns it off (files
// written before it existed lack it); only an empty theme falls back to "dark".
Settings loadLocked() {
  auto p = path();
  if (!p) return Settings{};
  auto text = atomicfile::ReadFile(*p);
  if (!text) return Settings{};
  Settings s{
      .AutoLaunch = false, .Theme = "", .MinimizeToTrayOnClose = false, .AutoReconnect = true};
  if (!json::Unmarshal(*text, s)) return Settings{};
  if (s.Theme.empty()) s.Theme = "dark";
  return s;
}

Settings& cachedLocked() {
  if (!cache) cache = loadLocked();
  return *cache;
}

}  // namespace

Result<std::string> AppFolder() {
  auto dir = UserConfigDir();
  if (!dir) return Fail(dir.error());
  std::string folder = *dir + "/Norvessa";
  if (auto res = atomicfile::MkdirAll(folder, 0755); !res) return Fail(res.error());
  return folder;
}

Settings Load() {
  std::lock_guard lock(mu);
  return cachedLocked();
}

UpdateResult Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu);
  Settings next = cachedLocked();
  change(next);
  // The cache takes the change first, so it holds for this run even if the write fails.
  cache = next;
  auto p = path();
  if (!p) return {next, Fail(p.error())};
  return {next, atomicfile::WriteFile(*p, json::MarshalIndent(next), 0644)};
}

void ResetCacheForTest() {
  std::lock_guard lock(mu);
  cache.reset();
}

}  // namespace norvessa::settings
