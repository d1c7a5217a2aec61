// The settings file in %APPDATA%\Norvessa, run as a Windows program (under Wine in CI).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "settings/settings.h"
#include "testutil/testutil.h"

namespace norvessa::settings {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;

class SettingsWindowsTest : public ::testing::Test {
 protected:
  SettingsWindowsTest() : env_("APPDATA", dir_.path()) { ResetCacheForTest(); }
  ~SettingsWindowsTest() override { ResetCacheForTest(); }
  std::string file() const { return dir_.file("Norvessa/settings.json"); }

  testutil::TempDir dir_;
  testutil::ScopedEnv env_;
};

TEST_F(SettingsWindowsTest, LivesInAppDataNorvessa) {
  EXPECT_EQ(*UserConfigDir(), dir_.path());
  EXPECT_EQ(Load(), (Settings{false, "dark", true}));
  EXPECT_TRUE(fs::is_directory(fs::u8path(dir_.file("Norvessa"))));
  EXPECT_FALSE(fs::exists(fs::u8path(file())));
  auto [s, res] = Update([](Settings& s) { s.Theme = "light"; });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"auto_launch\": false,\n  \"theme\": \"light\",\n"
            "  \"minimize_to_tray_on_close\": true,\n  \"auto_reconnect\": true\n}");
  EXPECT_FALSE(fs::exists(fs::u8path(file() + ".tmp")));
}

// A user name outside the ANSI code page (and one inside it but not ASCII) in %APPDATA%: what
// is written is also read back, by this process and by the next.
TEST_F(SettingsWindowsTest, NonAsciiAppDataFolder) {
  for (const char* name : {"J\xc3\xb6rg \xe2\x82\xac", "\xe5\xb1\xb1\xe7\x94\xb0 \xd0\x96"}) {
    SCOPED_TRACE(name);
    testutil::ScopedEnv env("APPDATA", dir_.file(name));
    ResetCacheForTest();
    auto [s, res] = Update([](Settings& s) {
      s.AutoLaunch = true;
      s.Theme = "light";
    });
    ASSERT_TRUE(res) << res.error().message();
    const std::string written = dir_.file(std::string(name) + "/Norvessa/settings.json");
    EXPECT_TRUE(fs::exists(fs::u8path(written)));
    ResetCacheForTest();
    EXPECT_EQ(Load(), (Settings{true, "light", true}));

    // A file put there by another program is read as well.
    testutil::WriteFile(written, R"({"auto_launch":false,"theme":"system"})");
    ResetCacheForTest();
    EXPECT_EQ(Load(), (Settings{false, "system", false}));
  }
}

TEST_F(SettingsWindowsTest, FailedWritesLeaveTheOldFile) {
  ASSERT_TRUE(Update([](Settings& s) { s.Theme = "light"; }).result);
  const auto before = ReadFile(file());

  // The temporary file cannot be made: a folder is in its place.
  fs::create_directory(fs::u8path(file() + ".tmp"));
  auto [s1, r1] = Update([](Settings& s) { s.Theme = "system"; });
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().message().starts_with("open " + file() + ".tmp: "))
      << r1.error().message();
  EXPECT_EQ(s1.Theme, "system");
  EXPECT_EQ(Load().Theme, "system");  // the cache keeps the change for this run
  EXPECT_EQ(ReadFile(file()), before);
  fs::remove(fs::u8path(file() + ".tmp"));

  // The move cannot replace the target: another program holds it open without sharing.
  HANDLE held = ::CreateFileW(fs::u8path(file()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto [s2, r2] = Update([](Settings& s) { s.AutoLaunch = true; });
  ::CloseHandle(held);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message().starts_with("rename " + file() + ".tmp " + file() + ": "))
      << r2.error().message();
  EXPECT_EQ(ReadFile(file()), before);
  EXPECT_FALSE(fs::exists(fs::u8path(file() + ".tmp")));  // removed after the failed move

  ResetCacheForTest();
  EXPECT_EQ(Load().Theme, "light");
}

TEST_F(SettingsWindowsTest, AppDataThatIsAFileGivesDefaultsAndFailsUpdate) {
  testutil::WriteFile(dir_.file("cfg"), "a file, not a folder");
  testutil::ScopedEnv env("APPDATA", dir_.file("cfg"));
  EXPECT_EQ(Load(), (Settings{false, "dark", true}));
  auto [s, res] = Update([](Settings& s) { s.AutoLaunch = true; });
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("mkdir " + dir_.file("cfg") + ": "))
      << res.error().message();
}

}  // namespace
}  // namespace norvessa::settings
