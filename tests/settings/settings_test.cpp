/*
 * Tests settings Load and Update against a settings.json under a temporary XDG_CONFIG_HOME. Load
 * reads the file once and caches the result, and Update edits the cached record and writes the
 * whole record back through a .tmp file. Each test therefore calls ResetCacheForTest wherever it
 * needs a fresh read from disk. The tests cover the defaults, tolerant parsing, write failures,
 * how the config folder is found, and concurrent updates.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace norvessa::settings {
namespace {

using testutil::ReadFile;
namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  // dir_ is declared before env_, so it is built first and its path exists when env_ is
  // initialised.
  SettingsTest() : env_("XDG_CONFIG_HOME", dir_.path()) { ResetCacheForTest(); }
  ~SettingsTest() override { ResetCacheForTest(); }

  std::string folder() const { return dir_.file("Norvessa"); }
  std::string file() const { return folder() + "/settings.json"; }
  void seed(const std::string& text) {
    fs::create_directories(folder());
    testutil::WriteFile(file(), text);
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv env_;
};

// What Load gives when there is no file, or when the text is not JSON or not an object of the
// right types. It differs from a parsed file that lacks keys, where minimize_to_tray_on_close
// reads as false.
const Settings kDefaults{false, "dark", true};

TEST_F(SettingsTest, NoFileGivesDefaultsAndMakesOnlyTheFolder) {
  EXPECT_EQ(Load(), kDefaults);
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, ReadingRules) {
  struct Case {
    const char* text;
    Settings want;
  } cases[] = {
      {R"({"theme": ""})", {false, "dark", false}},
      {R"({"auto_launch": true, "theme": "solarized", "extra": [1]})", {true, "solarized", false}},
      {R"({"minimize_to_tray_on_close": true, "theme": "light"})", {false, "light", true}},
      {"null", {false, "dark", false}},
      {R"({"auto_reconnect": false})", {false, "dark", false, false}},
      {"not json", kDefaults},
      {R"({"theme": 5})", kDefaults},
      {R"(["theme"])", kDefaults},
      {"", kDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without the reset, the first case's cached record would answer every later Load.
    ResetCacheForTest();
    seed(c.text);
    EXPECT_EQ(Load(), c.want);
  }
}

TEST_F(SettingsTest, UpdateWritesWholeRecordInFileFormat) {
  auto [s, res] = Update([](Settings& s) { s.Theme = "light"; });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(s, (Settings{false, "light", true}));
  // All four keys are written in a fixed order with two-space indentation and no trailing newline,
  // even when only theme changed.
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"auto_launch\": false,\n  \"theme\": \"light\",\n"
            "  \"minimize_to_tray_on_close\": true,\n  \"auto_reconnect\": true\n}");
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(SettingsTest, MalformedFileIsReplacedByNextUpdate) {
  seed("{oops");
  auto [s, res] = Update([](Settings& s) { s.AutoLaunch = true; });
  ASSERT_TRUE(res);
  ResetCacheForTest();
  EXPECT_EQ(Load(), (Settings{true, "dark", true}));
}

TEST_F(SettingsTest, FileIsReadOnceAndOverwrittenByNextUpdate) {
  seed(R"({"theme": "light", "minimize_to_tray_on_close": true})");
  EXPECT_EQ(Load().Theme, "light");
  seed(R"({"theme": "system", "auto_launch": true})");
  // The second seed is not seen, because Load answers from the record cached by the first read.
  EXPECT_EQ(Load(), (Settings{false, "light", true}));
  // Update starts from the cached record, so the rewritten file drops the second seed's "system"
  // and auto_launch.
  ASSERT_TRUE(Update([](Settings& s) { s.MinimizeToTrayOnClose = false; }).result);
  ResetCacheForTest();
  EXPECT_EQ(Load(), (Settings{false, "light", false}));
}

TEST_F(SettingsTest, FailedWriteIsReturnedAndCacheKeepsChange) {
  seed(R"({"theme": "light"})");
  // A directory in the temporary file's place makes the open fail, so the target file must stay as
  // seeded.
  fs::create_directory(file() + ".tmp");
  auto [s, res] = Update([](Settings& s) { s.Theme = "system"; });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "open " + file() + ".tmp: is a directory");
  EXPECT_EQ(s.Theme, "system");
  // The change survives in the cache for this run even though nothing reached disk.
  EXPECT_EQ(Load().Theme, "system");
  EXPECT_EQ(ReadFile(file()), R"({"theme": "light"})");
}

TEST_F(SettingsTest, UnusableConfigFolderGivesDefaultsAndFailsUpdate) {
  testutil::WriteFile(dir_.file("cfg"), "a file, not a folder");
  // Points the config folder at a regular file, overriding the fixture's variable for this test
  // only.
  testutil::ScopedEnv env("XDG_CONFIG_HOME", dir_.file("cfg"));
  EXPECT_EQ(Load(), kDefaults);
  auto [s, res] = Update([](Settings& s) { s.AutoLaunch = true; });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "mkdir " + dir_.file("cfg") + ": not a directory");
  // As with a failed write, the cache keeps the change after the failed mkdir.
  EXPECT_TRUE(Load().AutoLaunch);
}

TEST(UserConfigDir, XdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg"},
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u", "/home/u/.config"},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    auto got = UserConfigDir();
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
  }
}

// Six threads each add 20 "+" to the theme, so any update lost in a read-modify-write race would
// leave fewer than 120. Thread 0 also sets AutoLaunch once.
TEST_F(SettingsTest, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0 && i == 0) {
          ASSERT_TRUE(Update([](Settings& s) { s.AutoLaunch = true; }).result);
        }
        ASSERT_TRUE(Update([](Settings& s) { s.Theme += "+"; }).result);
        (void)Load();
      }
    });
  }
  for (auto& t : threads) t.join();
  const Settings want{true, "dark" + std::string(kThreads * kEach, '+'), true};
  EXPECT_EQ(Load(), want);
  // Reloading from disk after the reset checks that the file, not just the cache, holds all 120
  // additions.
  ResetCacheForTest();
  EXPECT_EQ(Load(), want);
}

}  // namespace
}  // namespace norvessa::settings
