#include "places/places.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "atomicfile/atomicfile.h"
#include "settings/settings.h"

namespace norvessa::places {
namespace {

std::mutex mu;
std::optional<Places> cache;  // guarded by mu

const Error& favoritesFull() {
  static const Error e("favorites full; remove one first");
  return e;
}

Result<std::string> path() {
  auto folder = settings::AppFolder();
  if (!folder) return Fail(folder.error());
  return *folder + "/places.json";
}

// Every failure yields two empty lists; a file that parses is taken as it is, with neither
// limit applied, so nothing the user had is dropped before they change it.
Places loadLocked() {
  auto p = path();
  if (!p) return {};
  auto text = atomicfile::ReadFile(*p);
  if (!text) return {};
  Places pl;
  if (!json::Unmarshal(*text, pl)) return {};
  return pl;
}

Places& cachedLocked() {
  if (!cache) cache = loadLocked();
  return *cache;
}

// The cache takes the new lists first, so they hold for this run even if the write fails.
Result<> saveLocked(Places next) {
  cache = std::move(next);
  auto p = path();
  if (!p) return Fail(p.error());
  return atomicfile::WriteFile(*p, json::MarshalIndent(*cache), 0644);
}

}  // namespace

Places Load() {
  std::lock_guard lock(mu);
  return cachedLocked();
}

ChangeResult AddRecent(std::string_view id) {
  if (id.empty()) return {Load(), {}};
  std::lock_guard lock(mu);
  Places next = cachedLocked();
  std::vector<std::string> recents{std::string(id)};
  for (const auto& r : next.Recents) {
    if (recents.size() >= kMaxRecents) break;
    if (r != id) recents.push_back(r);
  }
  next.Recents = std::move(recents);
  auto res = saveLocked(next);
  return {std::move(next), std::move(res)};
}

ChangeResult ToggleFavorite(std::string_view id) {
  if (id.empty()) return {Load(), {}};
  std::lock_guard lock(mu);
  Places next = cachedLocked();
  auto& favs = next.Favorites;
  if (auto it = std::find(favs.begin(), favs.end(), id); it != favs.end()) {
    favs.erase(it);
  } else if (favs.size() >= kMaxFavorites) {
    return {std::move(next), Fail(favoritesFull())};
  } else {
    favs.emplace_back(id);
  }
  auto res = saveLocked(next);
  return {std::move(next), std::move(res)};
}

void ResetCacheForTest() {
  std::lock_guard lock(mu);
  cache.reset();
}

}  // namespace norvessa::places
