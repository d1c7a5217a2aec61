// Running nft: the script goes on its standard input, never on the command line, and no shell
// is involved.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "killswitch/killswitch.h"

extern char** environ;

namespace norvessa::killswitch {

namespace {

// Letters, digits and a few marks: what may sit between quotes or bare in the ruleset.
bool SafeName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace

Result<int> RunProgram(std::vector<std::string> argv, const std::string& input,
                       std::string* output) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(SystemError(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail(SystemError(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Fail(Error::Wrap("run " + argv[0], SystemError(rc)));
  }
  // nft reads all its input before it answers, so writing first cannot deadlock on a ruleset
  // of this size; a broken pipe (nft gone) shows in its exit status.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output && output->size() < 65536) output->append(buf, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<> RunScript(const std::string& binary, const std::string& script, bool check_only) {
  std::vector<std::string> argv{binary};
  if (check_only) argv.push_back("-c");
  argv.push_back("-f");
  argv.push_back("-");
  std::string text;
  auto rc = RunProgram(argv, script, &text);
  if (!rc) return Fail(rc.error());
  if (*rc != 0) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Fail("nft exited with status " + std::to_string(*rc) + ": " + text);
  }
  return {};
}

Result<> Install(const Nft& nft, const Plan& plan) {
  if (!SafeName(plan.table) || !SafeName(plan.iface) || plan.table != nft.table)
    return Fail("kill switch: bad table or interface name");
  if (plan.endpoint.family != 4 && plan.endpoint.family != 6)
    return Fail("kill switch: no numeric endpoint");
  return RunScript(nft.binary, Ruleset(plan));
}

Result<> Remove(const Nft& nft) {
  if (!SafeName(nft.table)) return Fail("kill switch: bad table name");
  return RunScript(nft.binary, RemoveScript(nft.table));
}

std::optional<bool> Query(const Nft& nft) {
  if (!SafeName(nft.table)) return false;
  // A listing can fail while another transaction commits (the dump is interrupted); only
  // nft's own "no such table" is an answer of absence.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string text;
    auto rc = RunProgram({nft.binary, "list", "table", "inet", nft.table}, "", &text);
    if (!rc) return std::nullopt;  // nft cannot run at all
    if (*rc == 0)
      return text.find("hook output") != std::string::npos &&
             text.find("policy drop") != std::string::npos;
    if (text.find("No such file or directory") != std::string::npos) return false;
  }
  return std::nullopt;
}

bool Installed(const Nft& nft) { return Query(nft).value_or(false); }

}  // namespace norvessa::killswitch
