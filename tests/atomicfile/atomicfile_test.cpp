/*
 * Tests the file helpers on real files in a temporary folder: whole-file writes, whole-file reads
 * and recursive folder creation. The messages show that WriteFile fills a sibling ".tmp" file and
 * renames it over the target, so the target only ever changes whole. Each failure must name the
 * operation, the path and the errno. The kill test starts the crash helper again and again and
 * SIGKILLs it at a random moment, then uses wholeVersion to check that the target is still one
 * complete version.
 */
#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "testutil/testutil.h"

namespace norvessa::atomicfile {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
namespace fs = std::filesystem;

// Keeps only the nine permission bits and drops the file-type bits, so a regular file made with
// 0640 compares as 0640.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(WriteFile, CreatesAndReplacesWholeLeavingNoTemporary) {
  TempDir dir;
  const std::string target = dir.file("settings.json");
  // Sets a known process mask so the mode check below does not depend on the runner's mask; the
  // old mask is put back right after.
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(WriteFile(target, "a longer first version", 0640));
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(target), "a longer first version");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // A stale, longer temporary file from an earlier failed write is truncated, not reused.
  testutil::WriteFile(target + ".tmp", std::string(1000, 'x'));
  ASSERT_TRUE(WriteFile(target, "v2", 0644));
  EXPECT_EQ(ReadFile(target), "v2");
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // An empty body must still leave an existing, empty target.
  ASSERT_TRUE(WriteFile(target, "", 0644));
  EXPECT_EQ(ReadFile(target), "");
}

TEST(WriteFile, FailuresNameOperationAndPathAndKeepTarget) {
  TempDir dir;
  const std::string blocker = dir.file("plain");
  testutil::WriteFile(blocker, "not a folder");
  const std::string tmp_dir_target = dir.file("a.json");
  testutil::WriteFile(tmp_dir_target, "old a");
  fs::create_directory(tmp_dir_target + ".tmp");
  const std::string dir_target = dir.file("b.json");
  fs::create_directories(dir_target + "/inside");

  // Second case: the ".tmp" path is a folder, so the open fails with EISDIR and that folder stays.
  // Third case: the target is a non-empty folder, so the rename fails and the temporary file is
  // removed.
  struct Case {
    std::string path, want, unchanged;
    int code;
    bool tmp_left;
  } cases[] = {
      {blocker + "/x.json", "open " + blocker + "/x.json.tmp: not a directory", "", ENOTDIR, false},
      {tmp_dir_target, "open " + tmp_dir_target + ".tmp: is a directory", "old a", EISDIR, true},
      {dir_target, "rename " + dir_target + ".tmp " + dir_target + ": is a directory", "", EISDIR,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = WriteFile(c.path, "new", 0644);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
    ASSERT_NE(res.error().as<SysErrno>(), nullptr);
    EXPECT_EQ(res.error().as<SysErrno>()->code, c.code);
    // An empty expectation means there is no earlier content to check.
    if (!c.unchanged.empty()) {
      EXPECT_EQ(ReadFile(c.path), c.unchanged);
    }
    EXPECT_EQ(fs::exists(c.path + ".tmp"), c.tmp_left);  // a failed rename cleans up
  }
  // The folder that blocked the rename keeps its contents.
  EXPECT_TRUE(fs::is_directory(dir_target + "/inside"));
}

TEST(ReadFile, GivesWholeContentOrNamesTheFailure) {
  TempDir dir;
  // A NUL byte, a CR LF pair and a long tail check that the content comes back byte for byte, in
  // full, with no stop at NUL and no line-end change.
  const std::string bytes = std::string("a\0b\r\n", 5) + std::string(40000, 'x');
  ASSERT_TRUE(WriteFile(dir.file("f"), bytes, 0644));
  EXPECT_EQ(atomicfile::ReadFile(dir.file("f")).value(), bytes);
  ASSERT_TRUE(WriteFile(dir.file("empty"), "", 0644));
  EXPECT_EQ(atomicfile::ReadFile(dir.file("empty")).value(), "");

  struct Case {
    std::string path, want;
    int code;
  } cases[] = {
      {dir.file("missing"), "open " + dir.file("missing") + ": no such file or directory", ENOENT},
      {dir.path(), "read " + dir.path() + ": is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    auto r = atomicfile::ReadFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
    ASSERT_NE(r.error().as<SysErrno>(), nullptr);
    EXPECT_EQ(r.error().as<SysErrno>()->code, c.code);
  }
}

TEST(MkdirAll, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  // A trailing slash on a path that already exists is accepted.
  EXPECT_TRUE(MkdirAll(deep + "/", 0755));

  testutil::WriteFile(dir.file("file"), "x");
  auto res = MkdirAll(dir.file("file/sub"), 0755);
  ASSERT_FALSE(res);
  // The message names the part of the path that is a file, not the full requested path.
  EXPECT_EQ(res.error().message(), "mkdir " + dir.file("file") + ": not a directory");
}

// Checks that `text` is one whole version as the crash helper writes it; returns its number.
std::optional<unsigned long long> wholeVersion(const std::string& text, size_t size) {
  // Worked example: with size 3 and k 27, the letter is 'a'+1, which is 'b', so "27\nbbb" passes.
  // "27\nbba" or "27\nbb" gives nullopt.
  auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  unsigned long long k = std::stoull(text.substr(0, nl));
  if (text.size() != nl + 1 + size) return std::nullopt;
  // Any byte after the newline other than the letter for k marks a mix of two versions.
  if (text.find_first_not_of(char('a' + k % 26), nl + 1) != std::string::npos) return std::nullopt;
  return k;
}

TEST(WriteFile, KilledWriterLeavesOldOrNewVersion) {
  TempDir dir;
  const std::string target = dir.file("places.json");
  constexpr size_t kSize = 64 * 1024;
  // Seeds version 0 because the helper exits with status 3 when the file does not start with a
  // number.
  testutil::WriteFile(target, "0\n" + std::string(kSize, 'a'));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  unsigned long long last = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int kills = 0;
  for (; kills < 300 && std::chrono::steady_clock::now() < until; ++kills) {
    testutil::Process writer({NORVESSA_CRASH_HELPER, target, std::to_string(kSize)});
    // Waiting for "ready" means the helper has read the starting number before the random delay
    // begins.
    ASSERT_EQ(writer.ReadLine(std::chrono::seconds(10)), "ready") << "after " << kills;
    // A delay of 0 to 3000 µs spreads the kills over different points of the helper's write loop.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    int status = writer.Stop(SIGKILL);
    // The helper must be ended by the signal; a normal exit, such as status 4 after a failed
    // write, fails the test.
    ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended by itself: " << status;
    auto text = ReadFile(target);
    ASSERT_TRUE(text) << "target missing after kill " << kills;
    auto k = wholeVersion(*text, kSize);
    ASSERT_TRUE(k) << "torn target after kill " << kills;
    // Each helper goes on from the number on disk, so the versions seen can never go backwards.
    EXPECT_GE(*k, last);  // never an older version than one already seen
    last = *k;
  }
  EXPECT_GE(kills, 20);  // a loaded machine spawns slowly; usually a few hundred
  // At least one rewrite finished over all the runs.
  EXPECT_GT(last, 0u);
}

}  // namespace
}  // namespace norvessa::atomicfile
