/*
 * Tests the places store, which keeps a recents list and a favorites list in Norvessa/places.json
 * under the config folder. Each test points the config folder at a fresh temporary directory and
 * clears the in-process cache, so Load, AddRecent and ToggleFavorite start from whatever file the
 * test seeds. Changes come back as the new lists plus a result. A failed write still leaves the
 * change in the cache, and reread clears the cache to show what a new process would find on disk.
 */
#include "places/places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace norvessa::places {
namespace {

using testutil::ReadFile;
using List = std::vector<std::string>;
namespace fs = std::filesystem;

class PlacesTest : public ::testing::Test {
 protected:
  // env_ is built from dir_.path(), which works only because dir_ is declared before env_.
  // Clearing the cache here and in the destructor keeps one test's cached lists from reaching the
  // next.
  PlacesTest() : env_(testutil::ConfigDirEnv(), dir_.path()) { ResetCacheForTest(); }
  ~PlacesTest() override { ResetCacheForTest(); }

  std::string file() const { return dir_.file("Norvessa/places.json"); }
  void seed(const Places& p) { seed(json::Marshal(p)); }
  // The cache is cleared before writing so that the next call reads this text instead of lists
  // held in memory.
  void seed(const std::string& text) {
    ResetCacheForTest();
    fs::create_directories(dir_.file("Norvessa"));
    testutil::WriteFile(file(), text);
  }
  // The lists as a fresh process would read them from the file.
  Places reread() {
    ResetCacheForTest();
    return Load();
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv env_;
};

List numbered(const char* prefix, int n) {
  List l;
  for (int i = 0; i < n; ++i) l.push_back(prefix + std::to_string(i));
  return l;
}

TEST_F(PlacesTest, NoFileGivesEmptyListsAndFirstChangeWritesBoth) {
  // Load creates the Norvessa folder but writes no file until something changes.
  EXPECT_EQ(Load(), Places{});
  EXPECT_TRUE(fs::is_directory(dir_.file("Norvessa")));
  EXPECT_FALSE(fs::exists(file()));

  auto [p, res] = AddRecent("de-fra-1");
  ASSERT_TRUE(res) << res.error().message();
  // The exact bytes: two-space indentation, an empty favorites list written as [], and no final
  // newline.
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"recents\": [\n    \"de-fra-1\"\n  ],\n  \"favorites\": []\n}");
}

// Loading does not repair the file. A null or wrongly typed list, or text that is not JSON, gives
// empty lists. Unknown keys are ignored, and lists over the limits, duplicates and ids differing
// only in case are kept as written.
TEST_F(PlacesTest, ReadingTakesFileAsItIs) {
  struct Case {
    std::string text;
    Places want;
  } cases[] = {
      {R"({"recents": null})", {}},
      {R"({"favorites": ["a"], "other": 1})", {{}, {"a"}}},
      {R"({"recents": [1]})", {}},
      {"[not json", {}},
      {json::Marshal(Places{numbered("r", 8), numbered("f", 12)}),
       {numbered("r", 8), numbered("f", 12)}},
      {R"({"recents": ["a", "a", "A"]})", {{"a", "a", "A"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seed(c.text);
    EXPECT_EQ(Load(), c.want);
  }
}

// A folder whose name is not ASCII (the user's name in %APPDATA% on Windows): the lists written
// there are read back, by this process and by the next.
TEST_F(PlacesTest, NonAsciiFolderReadsBack) {
  // A UTF-8 folder name with multi-byte characters, under the test's own temporary directory.
  const std::string folder = dir_.file("J\xc3\xb6rg \xe2\x82\xac \xe5\xb1\xb1");
  testutil::ScopedEnv env(testutil::ConfigDirEnv(), folder);
  ResetCacheForTest();
  ASSERT_TRUE(AddRecent("de-fra-1").result);
  ASSERT_TRUE(ToggleFavorite("se-sto-2").result);
  const Places want{{"de-fra-1"}, {"se-sto-2"}};
  EXPECT_EQ(reread(), want);
  EXPECT_EQ(ReadFile(folder + "/Norvessa/places.json"), json::MarshalIndent(want));
}

// The id's repeats are removed, the id is put in front and the list is cut to five. For {a, b, a,
// b} plus b, dropping every b leaves {a, a}, which gives {b, a, a}. For eight read from the file
// plus r6, seven remain with r6 in front, and the cut keeps r6 and r0 to r3. Favorites are never
// touched, and comparing ids is case-sensitive.
TEST_F(PlacesTest, AddRecent) {
  struct Case {
    const char* name;
    List before;
    const char* id;
    List want;
  } cases[] = {
      {"third moves to front", {"a", "b", "c", "d"}, "c", {"c", "a", "b", "d"}},
      {"new drops oldest of five", {"a", "b", "c", "d", "e"}, "x", {"x", "a", "b", "c", "d"}},
      {"eight from file cut to five", numbered("r", 8), "r6", {"r6", "r0", "r1", "r2", "r3"}},
      {"case differs", {"de-1", "fr-1"}, "DE-1", {"DE-1", "de-1", "fr-1"}},
      {"only repeats of the id go", {"a", "b", "a", "b"}, "b", {"b", "a", "a"}},
      {"first ever", {}, "a", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(Places{c.before, {"fav"}});
    auto [p, res] = AddRecent(c.id);
    ASSERT_TRUE(res);
    EXPECT_EQ(p, (Places{c.want, {"fav"}}));
    EXPECT_EQ(reread(), p);
  }
}

// Toggling removes a starred id and appends a new one, but refuses to go past ten. Removing works
// whatever the count, even twelve read from the file.
TEST_F(PlacesTest, ToggleFavorite) {
  const std::string full_error = "favorites full; remove one first";
  struct Case {
    const char* name;
    List before;
    const char* id;
    List want;
    bool refused;
  } cases[] = {
      {"removes starred", {"a", "b", "c"}, "b", {"a", "c"}, false},
      {"adds at the end", {"a"}, "b", {"a", "b"}, false},
      {"ninth plus one makes ten", numbered("f", 9), "x",
       [] {
         auto l = numbered("f", 9);
         l.push_back("x");
         return l;
       }(),
       false},
      {"removes even when ten", numbered("f", 10), "f0",
       [] {
         auto l = numbered("f", 10);
         l.erase(l.begin());
         return l;
       }(),
       false},
      {"eleventh refused", numbered("f", 10), "x", numbered("f", 10), true},
      {"twelve from file: adding refused", numbered("f", 12), "x", numbered("f", 12), true},
      {"twelve from file: removing works", numbered("f", 12), "f11", numbered("f", 11), false},
      {"case differs", {"de-1"}, "DE-1", {"de-1", "DE-1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(Places{{"r"}, c.before});
    const auto file_before = ReadFile(file());
    auto [p, res] = ToggleFavorite(c.id);
    // The returned lists are checked on refusal too: they are the unchanged ones.
    EXPECT_EQ(p, (Places{{"r"}, c.want}));
    if (c.refused) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), full_error);
      // A refused toggle leaves the file byte for byte as it was.
      EXPECT_EQ(ReadFile(file()), file_before);
    } else {
      ASSERT_TRUE(res);
    }
    EXPECT_EQ(reread(), p);
  }
}

// An empty id succeeds without changing anything, and it creates no file where none existed.
TEST_F(PlacesTest, EmptyIdChangesAndWritesNothing) {
  EXPECT_TRUE(AddRecent("").result);
  EXPECT_TRUE(ToggleFavorite("").result);
  EXPECT_FALSE(fs::exists(file()));

  seed(Places{{"a"}, {"b"}});
  auto [p, res] = ToggleFavorite("");
  ASSERT_TRUE(res);
  EXPECT_EQ(p, (Places{{"a"}, {"b"}}));
}

TEST_F(PlacesTest, FailedWriteIsReturnedAndCacheKeepsChange) {
  seed(Places{{"a"}, {}});
  const auto file_before = ReadFile(file());
  // A folder at the path with .tmp appended makes the write fail before places.json is touched.
  fs::create_directory(file() + ".tmp");
  auto [p, res] = AddRecent("b");
  ASSERT_FALSE(res);
  // The system's own reason follows ("is a directory", "access denied").
  EXPECT_TRUE(res.error().message().starts_with("open " + file() + ".tmp: "))
      << res.error().message();
  // The cache kept the change even though the write failed.
  EXPECT_EQ(p.Recents, (List{"b", "a"}));
  // This toggle starts from the cached {b, a} recents, and its write fails the same way.
  auto [p2, res2] = ToggleFavorite("b");
  ASSERT_FALSE(res2);
  // Load answers from the cache, which holds both unwritten changes, while the file still holds
  // the seed.
  EXPECT_EQ(Load(), (Places{{"b", "a"}, {"b"}}));
  EXPECT_EQ(ReadFile(file()), file_before);
}

// Ten threads each toggle their id three times and add it to recents three times. Every favorite
// must survive, and the recents must be capped without duplicates. reread shows that the file
// matches the final cached state.
TEST_F(PlacesTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string id = "srv-" + std::to_string(t);
      for (int i = 0; i < 3; ++i) {  // an odd number of toggles leaves each one starred
        ASSERT_TRUE(ToggleFavorite(id).result);
        ASSERT_TRUE(AddRecent(id).result);
        (void)Load();
      }
    });
  }
  for (auto& t : threads) t.join();
  const Places now = Load();
  const List all = numbered("srv-", kThreads);
  EXPECT_EQ(std::set<std::string>(now.Favorites.begin(), now.Favorites.end()),
            std::set<std::string>(all.begin(), all.end()));
  ASSERT_EQ(now.Recents.size(), kMaxRecents);
  EXPECT_EQ(std::set<std::string>(now.Recents.begin(), now.Recents.end()).size(), kMaxRecents);
  EXPECT_EQ(reread(), now);
}

}  // namespace
}  // namespace norvessa::places
