// The wireguard-go child: started in the foreground, watched through a pidfd, stopped on demand.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "wgdevice/wgdevice.h"

namespace norvessa::wgdevice {

namespace {

using Clock = std::chrono::steady_clock;

int PidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// What the child needs, made before it starts: in the child only system calls run.
struct ChildArgs {
  char** argv;
  char** envp;
  pid_t parent;
};

int ChildMain(void* raw) {
  const auto* a = static_cast<const ChildArgs*>(raw);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != a->parent) ::_exit(127);  // the service died before prctl took hold
  // The child shares the service's memory until execve, but not its signal handlers: any the
  // service has go back to the default, so none runs on this stack.
  for (int sig = 1; sig < _NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL &&
        sa.sa_handler != SIG_IGN) {
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);  // its log goes where ours goes
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
  ::execve(a->argv[0], a->argv, a->envp);
  ::_exit(127);
}

// Starts the child sharing this process's memory until it calls execve, and this thread waits
// until then (as posix_spawn does): no copy of the service's page tables is made, and none of
// its pages is left to copy on its next write, which a fork of a running service costs on
// every connect. One child at a time uses the stack.
pid_t SpawnChild(ChildArgs& args) {
  static std::mutex mu;
  alignas(64) static char stack[64 * 1024];
  std::lock_guard lock(mu);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler runs in the child before its reset
  const pid_t pid =
      ::clone(ChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// Waits for the UAPI socket of `iface` to answer: inotify on its folder tells when the socket
// file appears (wireguard-go listens right after making it), the pidfd when the child dies.
// Nothing sleeps for a fixed time, except where the folder cannot be watched.
class SocketWait {
 public:
  explicit SocketWait(const std::string& path) : path_(path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    file_ = path.substr(dir.size() + 1);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    // wireguard-go makes the folder when it is missing; made here, it can be watched first.
    // (One that cannot be made or watched is polled instead.)
    (void)::mkdir(dir.c_str(), 0755);
    if (::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SocketWait() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  // Until the socket answers (true), the child exits or the deadline passes (false).
  template <class Alive>
  bool Wait(int pidfd, Clock::time_point deadline, Alive&& alive) {
    for (;;) {
      // Checked after the watch was made, so a socket made before it is not missed.
      if (SocketAnswers(path_)) return true;
      if (!alive()) return false;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      int ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      // A connect is refused between the socket's making and its listening, microseconds
      // apart, and there is no event for the second: once the file is there it is tried again
      // each millisecond. Without a folder to watch, or a pidfd, the file is looked for every
      // 2 ms.
      if (seen_) ms = std::min(ms, 1);
      if (fd_ < 0 || pidfd < 0) ms = std::min(ms, 2);
      pollfd p[2] = {{fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
      if (::poll(p, 2, ms) > 0 && (p[0].revents & POLLIN) && Drain()) seen_ = true;
    }
  }

 private:
  // Reads the pending events; whether one was about the socket's file.
  bool Drain() {
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return ours;
      for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0 && file_ == e->name) ours = true;
        if (e->mask & IN_Q_OVERFLOW) ours = true;
        off += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  }

  std::string path_, file_;
  int fd_ = -1;
  bool seen_ = false;
};

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const std::string& binary, std::string iface,
                                                std::chrono::milliseconds timeout) {
  std::string b = binary, f = "-f";
  char* argv[] = {b.data(), f.data(), iface.data(), nullptr};
  std::string e1 = "WG_PROCESS_FOREGROUND=1", e2 = "LOG_LEVEL=error";
  char* envp[] = {e1.data(), e2.data(), nullptr};
  ChildArgs args{argv, envp, ::getpid()};

  // Watched before the child starts, so its socket's making is seen.
  const std::string path = SocketPath(iface);
  SocketWait wait(path);
  const pid_t pid = SpawnChild(args);
  if (pid < 0) return Fail(Error::Wrap("start wireguard-go", SystemError(errno)));

  auto p = std::make_unique<Process>();
  p->pid_ = pid;
  p->pidfd_ = PidfdOpen(pid);
  p->iface_ = iface;
  if (!wait.Wait(p->pidfd_, Clock::now() + timeout, [&] { return p->Alive(); })) {
    if (!p->Alive()) return Fail("wireguard-go exited while starting (is " + binary + " there?)");
    p->Stop();
    return Fail("wireguard-go did not open its control socket in time");
  }
  return p;
}

bool Process::Alive() {
  if (pid_ < 0 || reaped_) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (pid_ < 0) return;
  if (Alive()) {
    ::kill(pid_, SIGTERM);
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || ::poll(&p, 1, 1000) <= 0) ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  RemoveStaleSocket(iface_);
}

Process::~Process() { Stop(); }

void RemoveStaleSocket(std::string_view iface) {
  const std::string path = SocketPath(iface);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (!SocketAnswers(path)) ::unlink(path.c_str());
}

}  // namespace norvessa::wgdevice
