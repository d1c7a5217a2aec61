/*
 * Builds a throwaway root as an overlay whose lower layer is the machine's /, with its own proc, a
 * bind of /dev and a fresh tmpfs on /tmp, and runs commands chrooted into it, optionally inside a
 * named network namespace and as a user. A global set of merged paths, guarded by a mutex, lets
 * the exit and fatal-signal hooks kill whatever still runs inside a root. EnterPrivateMounts must
 * run first, before any thread, so the root's mounts stay out of the machine's namespace. Written
 * and InLower compare the overlay's upper layer with the bare lower /.
 */
#include "root.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace norvessa::package_test {

namespace {

namespace fs = std::filesystem;

// Roots still standing, for the exit and fatal-signal paths that skip destructors. Their
// processes are killed there; the mounts go with this program's mount namespace.
std::mutex g_mu;
// Each Root's merged path, from its construction until its Cleanup finishes.
std::set<std::string> g_merged;
// Indexed by signal number: the handler in place before OnFatal, which sigaction saves here.
struct sigaction g_previous[NSIG];

// A process is rooted in the overlay when its /proc/<pid>/root link names the merged path. Rescans
// up to 100 times, 20 ms apart, until a scan finds none, so processes that appear during one scan
// are caught by the next.
void KillRootedIn(const std::string& merged) {
  for (int round = 0; round < 100; ++round) {
    bool found = false;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char link[PATH_MAX];
        std::string p = std::string("/proc/") + e->d_name + "/root";
        // One byte stays free for the terminator; a process that exited meanwhile gives n <= 0 and
        // is skipped.
        ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (merged == link) {
          ::kill(std::atoi(e->d_name), SIGKILL);
          found = true;
        }
      }
      ::closedir(d);
    }
    if (!found) return;
    ::usleep(20000);
  }
}

void KillAll() {
  std::set<std::string> all;
  {
    std::lock_guard lock(g_mu);
    // Copied under the lock and scanned outside it, since each KillRootedIn can take about two
    // seconds.
    all = g_merged;
  }
  for (const auto& m : all) KillRootedIn(m);
}

void OnFatal(int sig) {
  KillAll();
  // Then whatever was there before (the test world's own clean-up), or the default.
  struct sigaction& prev = g_previous[sig];
  // A previous handler that returns ends the handling here; with none, the default is restored and
  // the signal raised again, so the process still dies of it.
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Installed once, after the test world has installed its own, which these hand on to.
void InstallHooks() {
  // Installing twice would save OnFatal itself in g_previous, and OnFatal would then call itself.
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(KillAll);
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV}) {
      struct sigaction sa {};
      sa.sa_handler = OnFatal;
      ::sigaction(sig, &sa, &g_previous[sig]);
    }
  });
}

// The pointers point into v's strings, so v must outlive the result; the trailing null ends the
// list for exec.
std::vector<char*> Argv(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool Mount(const char* src, const std::string& target, const char* type, unsigned long flags,
           const std::string& data, std::string* error) {
  // An empty data string passes no options at all.
  if (::mount(src, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0)
    return true;
  *error = "mount " + target + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool EnterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

Root::Root() {
  InstallHooks();
  char tmpl[] = "/tmp/nv-root-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp";
    return;
  }
  dir_ = tmpl;
  upper_ = dir_ + "/upper";
  merged_ = dir_ + "/merged";
  lower_ = dir_ + "/lower";
  for (const char* sub : {"/upper", "/work", "/merged", "/lower"})
    ::mkdir((dir_ + sub).c_str(), 0755);
  {
    std::lock_guard lock(g_mu);
    g_merged.insert(merged_);
  }
  // The work folder sits beside the upper one under dir_, on the same filesystem, as overlay
  // requires.
  const std::string opts = "lowerdir=/,upperdir=" + upper_ + ",workdir=" + dir_ + "/work";
  // The lower layer as the overlay sees it: / alone, without the mounts on it.
  if (!Mount("/", lower_, nullptr, MS_BIND, "", &error_) ||
      !Mount("overlay", merged_, "overlay", 0, opts, &error_) ||
      !Mount("proc", at("/proc"), "proc", 0, "", &error_) ||
      !Mount("/dev", at("/dev"), nullptr, MS_BIND | MS_REC, "", &error_) ||
      !Mount("tmpfs", at("/tmp"), "tmpfs", 0, "mode=1777", &error_))
    return;
}

Root::~Root() { Cleanup(); }

// Only folders under /tmp need this, since the root's /tmp is a fresh tmpfs; other host folders
// already show through the lower layer. A bind mount ignores MS_RDONLY, so a remount makes it
// read-only. Example: /tmp/build becomes <merged>/tmp/build, read-only.
bool Root::ShowHostFolder(const std::string& path) {
  const std::string canonical = fs::weakly_canonical(path).string();
  if (!canonical.starts_with("/tmp/")) return true;
  std::error_code ec;
  fs::create_directories(at(canonical), ec);  // in the root's own /tmp, not in its layer
  if (ec) {
    error_ = "mkdir " + at(canonical) + ": " + ec.message();
    return false;
  }
  return Mount(canonical.c_str(), at(canonical), nullptr, MS_BIND | MS_REC, "", &error_) &&
         Mount(nullptr, at(canonical), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "", &error_);
}

void Root::Cleanup() {
  // A second call (TearDown, then the destructor) does nothing; an empty dir_ means mkdtemp failed
  // and nothing was mounted.
  if (cleaned_ || dir_.empty()) return;
  cleaned_ = true;
  // Killed first, so that no process keeps the mounts busy.
  KillRootedIn(merged_);
  // A lazy unmount takes /proc, /dev and /tmp inside with it. Only the layer's own folders are
  // ever removed, never anything through a mount point.
  (void)::umount2(merged_.c_str(), MNT_DETACH);
  (void)::umount2(lower_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(upper_, ec);
  fs::remove_all(dir_ + "/work", ec);
  // rmdir fails on a mount point still in use, so nothing below one is touched.
  ::rmdir(merged_.c_str());
  ::rmdir(lower_.c_str());
  ::rmdir(dir_.c_str());
  std::lock_guard lock(g_mu);
  // Erased last, so a fatal signal during clean-up still kills what runs inside.
  g_merged.erase(merged_);
}

namespace {

// Later entries replace defaults: an o.env PATH overrides the one above. The map also sorts the
// result by name.
std::vector<std::string> Environment(const Root::Options& o) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"LANG", "C.UTF-8"},
      {"HOME", o.user ? o.user->home : "/root"},
      {"USER", o.user ? o.user->name : "root"},
      {"LOGNAME", o.user ? o.user->name : "root"},
  };
  // The test run's mark (./dev test finds what a test left running by it).
  if (const char* mark = std::getenv("NORVESSA_TEST_RUN")) env["NORVESSA_TEST_RUN"] = mark;
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// In the child: enters the network namespace, the root and the user, then runs argv.
[[noreturn]] void Enter(const std::string& merged, const Root::Options& o,
                        std::vector<std::string> argv, int out_fd) {
  // The namespace is opened by its host path, so setns must precede chroot; chroot needs root, so
  // it precedes the user switch, and setgroups and setgid precede setuid.
  if (!o.ns.empty()) {
    int fd = ::open(("/run/netns/" + o.ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
  }
  if (::chroot(merged.c_str()) != 0 || ::chdir("/") != 0) ::_exit(126);
  if (o.user) {
    if (::setgroups(o.user->groups.size(), o.user->groups.data()) != 0 ||
        ::setgid(o.user->gid) != 0 || ::setuid(o.user->uid) != 0)
      ::_exit(126);
    (void)::chdir(o.user->home.c_str());
  }
  // Opened after the chroot and the user switch, so the log path is inside the root and owned by
  // that user; only when no capture descriptor was given.
  if (out_fd < 0 && !o.log.empty())
    out_fd = ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd >= 0) {
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
  }
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  // A mask or an ignored signal survives exec, and this program installs its own handlers.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGPIPE}) ::signal(sig, SIG_DFL);
  auto env = Environment(o);
  auto a = Argv(argv);
  auto e = Argv(env);
  ::execvpe(a[0], a.data(), e.data());
  ::_exit(127);
}

}  // namespace

int Root::Run(const std::vector<std::string>& argv, const Options& o, std::string* output) {
  return netns::RunForked([&](int out_fd) { Enter(merged_, o, argv, out_fd); }, output);
}

// setpgid runs in both the parent and the child, so the child leads its own process group
// whichever of them runs first.
netns::Child Root::Spawn(const std::vector<std::string>& argv, const Options& o) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    Enter(merged_, o, argv, -1);
  }
  if (pid > 0) ::setpgid(pid, pid);
  return netns::Child(pid);
}

namespace {

// getline drops a trailing empty field, which is added back: "norvessa:x:998:" gives four fields,
// the last empty.
std::vector<std::vector<std::string>> Records(const std::string& file) {
  std::vector<std::vector<std::string>> out;
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string field; std::getline(s, field, ':');) fields.push_back(field);
    if (!line.empty() && line.back() == ':') fields.emplace_back();
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace

// Reads the root's own /etc/group, not the machine's name service; the first matching name wins.
std::optional<gid_t> Root::FindGroup(const std::string& name) const {
  for (const auto& g : Records(at("/etc/group")))
    if (g.size() >= 3 && g[0] == name) return gid_t(std::stoul(g[2]));
  return std::nullopt;
}

std::optional<User> Root::FindUser(const std::string& name) const {
  for (const auto& p : Records(at("/etc/passwd"))) {
    if (p.size() < 7 || p[0] != name) continue;
    // The home is the sixth passwd field; the primary group goes first, then every group whose
    // member list names the user.
    User u{name, uid_t(std::stoul(p[2])), gid_t(std::stoul(p[3])), {}, p[5]};
    u.groups.push_back(u.gid);
    for (const auto& g : Records(at("/etc/group"))) {
      if (g.size() < 4) continue;
      std::stringstream members(g[3]);
      for (std::string m; std::getline(members, m, ',');)
        if (m == name) u.groups.push_back(gid_t(std::stoul(g[2])));
    }
    return u;
  }
  return std::nullopt;
}

bool Root::InLower(const std::string& path) const {
  struct stat st {};
  return ::lstat((lower_ + path).c_str(), &st) == 0;
}

// Paths come back relative to the root: <upper>/etc/hosts gives /etc/hosts, directories included.
// Character devices 0/0 are overlay whiteouts marking deletions, and are left out. An error ends
// the walk with what was found so far.
std::set<std::string> Root::Written() const {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(upper_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) continue;  // a whiteout
    out.insert(it->path().string().substr(upper_.size()));
  }
  return out;
}

}  // namespace norvessa::package_test
