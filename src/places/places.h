// File: places/places.h
//
// The user's recent and favorite exits (server identifiers, compared as exact text), kept in
// "places.json" beside the settings file. One cached copy behind one lock, read from the file
// at most once per process; every change replaces the cache before the file is written and
// holds the lock across the write, so concurrent changes never lose each other. Limits apply
// when changing, never when reading: at most 5 recents kept, no 11th favorite added.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace norvessa::places {

struct Places {
  std::vector<std::string> Recents;    // newest first
  std::vector<std::string> Favorites;  // in the order they were starred

  static constexpr auto JsonFields() {
    return std::tuple{json::F("recents", &Places::Recents),
                      json::F("favorites", &Places::Favorites)};
  }
  bool operator==(const Places&) const = default;
};

inline constexpr size_t kMaxRecents = 5;
inline constexpr size_t kMaxFavorites = 10;

// A copy of the current lists.
Places Load();

struct ChangeResult {
  Places places;    // the lists as they stand after the call, also on failure
  Result<> result;  // the outcome of storing them, or "favorites full; remove one first"
};

// Puts `id` at the front of the recents (dropping older occurrences, keeping 5) and stores the
// lists. An empty id changes nothing.
ChangeResult AddRecent(std::string_view id);

// Removes `id` from the favorites when it is there, appends it otherwise, and stores the
// lists. Adding to 10 or more favorites is refused. An empty id changes nothing.
ChangeResult ToggleFavorite(std::string_view id);

// Forgets the cached lists so the next call reads the file again. Tests only.
void ResetCacheForTest();

}  // namespace norvessa::places
