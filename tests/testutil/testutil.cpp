/*
 * Helpers shared by the tests: a temporary folder removed with its contents, a scoped environment
 * variable, a child process whose standard output is read line by line, and small polling and file
 * functions. A Process forks its child with stdout on a pipe and the environment merged with
 * overrides. ReadLine buffers output across calls and returns one line at a time within a timeout.
 * Stop and Wait record the exit status once reaped, so later calls and the destructor return it
 * without signalling or waiting again.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace norvessa::testutil {

const char* ConfigDirEnv() { return "XDG_CONFIG_HOME"; }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/norvessa-test-XXXXXX";
  // mkdtemp fills in the X characters in place and creates the folder readable only by its owner.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back first, so folders a test chmod'ed can still be entered and
  // removed; errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is kept so the destructor can restore it; a nullopt value unsets the variable
  // for the object's lifetime.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int fds[2];
  // Both ends are close-on-exec; dup2 onto stdout clears that flag on the copy, so the child keeps
  // only its stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Inherited variables named in env are dropped here and appended with their new values below.
    if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // The argument and environment arrays are built before fork, so the child only calls dup2,
  // setpgid and exec before running the program.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::setpgid(0, 0);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
}

Process::~Process() {
  // Only a child that has not been reaped is stopped.
  if (!status_) Stop(SIGTERM);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are returned first, without their newline.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The deadline covers the whole call, not each read.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or interruption loops back, and the time left is recomputed.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    // End of output returns nullopt even when an unfinished line is buffered; that part stays in
    // buf_.
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, size_t(n));
  }
}

int Process::Stop(int sig) {
  if (status_) return *status_;
  ::kill(pid_, sig);
  // The child gets 5 s to exit on the signal before SIGKILL and a blocking wait.
  if (auto s = Wait(std::chrono::seconds(5))) return *s;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = st;
  return st;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // WNOHANG makes this a poll, repeated every 5 ms until the timeout.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return st;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // The condition gets one last check at the deadline, so a change during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty file gives an empty string.
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // The file is replaced, not appended to, and write errors are not reported.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace norvessa::testutil
