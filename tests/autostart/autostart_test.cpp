/*
 * Tests the autostart entry that Enable writes as cfg/autostart/norvessa.desktop. Each test sets
 * XDG_CONFIG_HOME to a fresh temporary folder and swaps in an executable locator, so the Exec line
 * is predictable. The fixture restores the default locator when the test ends. The tests cover the
 * enable/disable round trip, quoting in Exec, how IsEnabled reads hand-written entries, what
 * Enable does when something blocks the entry path, and how errors are wrapped.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace norvessa::autostart {
namespace {

using testutil::ReadFile;
namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before env_ points XDG_CONFIG_HOME into
  // it.
  AutostartTest() : env_("XDG_CONFIG_HOME", dir_.file("cfg")) { useExecutable("/opt/nv/norvessa"); }
  ~AutostartTest() override { SetExecutableLocatorForTest({}); }

  void useExecutable(std::string exe) {
    SetExecutableLocatorForTest([exe]() -> Result<std::string> { return exe; });
  }
  std::string entry() const { return dir_.file("cfg/autostart/norvessa.desktop"); }
  void seed(const std::string& text) {
    fs::create_directories(dir_.file("cfg/autostart"));
    testutil::WriteFile(entry(), text);
  }
  // Takes the text between "\nExec=" (6 characters) and the next newline, so "…\nExec=\"/x\"
  // --silent\nTerminal…" gives "\"/x\" --silent". It returns "" when the file or the line is
  // missing.
  std::string execLine() const {
    auto text = ReadFile(entry()).value_or("");
    auto at = text.find("\nExec=");
    if (at == std::string::npos) return "";
    return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv env_;
};

TEST_F(AutostartTest, EnableDisableRoundTrip) {
  EXPECT_FALSE(IsEnabled());
  // Disable succeeds when neither the entry nor its folder exists.
  EXPECT_TRUE(Disable());  // nothing there, not even the folder

  ASSERT_TRUE(Enable());
  EXPECT_EQ(ReadFile(entry()),
            "[Desktop Entry]\nType=Application\nName=Norvessa\nIcon=norvessa\n"
            "Exec=\"/opt/nv/norvessa\" --silent\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("cfg/autostart").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and restored. The folder must be
  // 0755 with the mask removed.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_TRUE(IsEnabled());

  // The program moved: the old entry still counts, and enabling again rewrites it in place.
  useExecutable("/usr/lib/nv/norvessa");
  // IsEnabled does not compare Exec with the current executable.
  EXPECT_TRUE(IsEnabled());
  ASSERT_TRUE(Enable());
  EXPECT_EQ(execLine(), "\"/usr/lib/nv/norvessa\" --silent");
  // A single file in the folder shows the rewrite left no ".tmp" and no second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.file("cfg/autostart")), {}), 1);

  ASSERT_TRUE(Disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(IsEnabled());
  EXPECT_TRUE(Disable());
}

TEST_F(AutostartTest, ExecQuotesPathAsDesktopEntriesRequire) {
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/opt/My Apps/norvessa", R"("/opt/My Apps/norvessa" --silent)"},
      {"/opt/a\"b/n", R"("/opt/a\\"b/n" --silent)"},
      {"/opt/$HOME`x`/n", R"("/opt/\\$HOME\\`x\\`/n" --silent)"},
      {"/opt/a\\b/n", R"("/opt/a\\\\b/n" --silent)"},
      {"/opt/100%/n", R"("/opt/100%%/n" --silent)"},
      {"/opt/a\nHidden=true/n", R"("/opt/a\nHidden=true/n" --silent)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    useExecutable(c.exe);
    ASSERT_TRUE(Enable());
    EXPECT_EQ(execLine(), c.exec);
    EXPECT_TRUE(IsEnabled());
  }
}

// Enabled means a [Desktop Entry] group holds an Exec key and no Hidden=true. Keys in other groups
// do not count. A comment before the group, spaces around = and CR LF line ends are all accepted.
TEST_F(AutostartTest, IsEnabledReadsTheEntry) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/elsewhere/old --silent\n", true},
      {"# made by hand\n[Desktop Entry]\r\nName=N\r\nExec = x\r\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nName=N\n", false},
      {"[Desktop Entry]\nName=N\n[Desktop Action x]\nExec=x\n", false},
      {"[Desktop Entry]\nExec=x\n[Desktop Action x]\nHidden=true\n", true},
      {"Exec=x\n", false},
      {"just some text", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seed(c.text);
    EXPECT_EQ(IsEnabled(), c.want);
  }
}

TEST_F(AutostartTest, EnableReplacesAnythingInTheWay) {
  seed("not a desktop entry");
  ASSERT_TRUE(Enable());
  EXPECT_TRUE(IsEnabled());

  ASSERT_TRUE(Disable());
  fs::create_directory(entry());
  EXPECT_FALSE(IsEnabled());
  // An empty folder at the entry path is removed before writing. A non-empty one, tested below,
  // makes the rename fail, keeps its contents and leaves no ".tmp".
  ASSERT_TRUE(Enable());  // an empty folder is removed
  EXPECT_TRUE(fs::is_regular_file(entry()));

  ASSERT_TRUE(Disable());
  fs::create_directories(entry() + "/keep");
  auto res = Enable();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "autostart: write entry: rename " + entry() + ".tmp " + entry() + ": is a directory");
  EXPECT_TRUE(fs::exists(entry() + "/keep"));
  EXPECT_FALSE(fs::exists(entry() + ".tmp"));

  auto del = Disable();
  ASSERT_FALSE(del);
  // Disable will not remove a folder at the entry path.
  EXPECT_EQ(del.error().message(),
            "autostart: delete entry: remove " + entry() + ": is a directory");
}

TEST_F(AutostartTest, Errors) {
  Error cause("no /proc here");
  // A locator failure is wrapped with "autostart: locate executable:", is(cause) still matches the
  // original error, and no folder is created.
  SetExecutableLocatorForTest([cause]() -> Result<std::string> { return Fail(cause); });
  auto res = Enable();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "autostart: locate executable: no /proc here");
  EXPECT_TRUE(res.error().is(cause));
  EXPECT_FALSE(fs::exists(dir_.file("cfg/autostart")));

  useExecutable("/opt/nv/norvessa");
  // A file where the config folder should be makes the mkdir fail with ENOTDIR, and the error is
  // wrapped under "write entry".
  testutil::WriteFile(dir_.file("cfg"), "a file where the config folder should be");
  res = Enable();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "autostart: write entry: mkdir " + dir_.file("cfg") + ": not a directory");
  ASSERT_NE(res.error().as<SysErrno>(), nullptr);
  EXPECT_FALSE(IsEnabled());
  EXPECT_TRUE(Disable());
}

// The default locator gives the running test binary's own path, as /proc/self/exe shows.
TEST_F(AutostartTest, RealExecutablePath) {
  SetExecutableLocatorForTest({});
  ASSERT_TRUE(Enable());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(execLine(), "\"" + self + "\" --silent");
}

}  // namespace
}  // namespace norvessa::autostart
