// File: testutil/testutil.h
//
// Small helpers shared by the tests: temporary folders, scoped environment variables, child
// processes (the devstack, D-Bus daemons) that are killed when the test ends, free loopback
// ports, and waiting for a condition with a bound. The Windows build (testutil_windows.cpp)
// has everything but Process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvessa::testutil {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A child process with its standard output captured into a pipe. The destructor sends
// SIGTERM, waits up to 5 s, then SIGKILL.
class Process {
 public:
  // argv[0] is the program (searched in PATH when it has no "/"). `env` entries are added to
  // (or replace those of) the current environment.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of the child's standard output, waiting at most `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the child; returns its wait status.
  int Stop(int sig = 15);
  // Waits for the child to end by itself, at most `timeout`; nullopt if it did not.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Polls `cond` every 5 ms until it holds or `timeout` passes; returns its last value.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// The environment variable that names the user's configuration folder: XDG_CONFIG_HOME on
// Linux, APPDATA on Windows.
const char* ConfigDirEnv();

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace norvessa::testutil
