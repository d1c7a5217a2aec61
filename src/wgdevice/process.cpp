// The wireguard-go child: started in the foreground, watched through a pidfd, stopped on demand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const std::string& binary, std::string iface,
                                                std::chrono::milliseconds timeout) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::string b = binary, f = "-f";
  char* argv[] = {b.data(), f.data(), iface.data(), nullptr};
  std::string e1 = "WG_PROCESS_FOREGROUND=1", e2 = "LOG_LEVEL=error";
  char* envp[] = {e1.data(), e2.data(), nullptr};
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::Wrap("start wireguard-go", SystemError(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the service died before prctl took hold
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // its log goes where ours goes
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }

  auto p = std::make_unique<Process>();
  p->pid_ = pid;
  p->pidfd_ = PidfdOpen(pid);
  p->iface_ = iface;
  const std::string path = SocketPath(iface);
  const auto deadline = Clock::now() + timeout;
  while (!SocketAnswers(path)) {
    if (!p->Alive()) return Fail("wireguard-go exited while starting (is " + binary + " there?)");
    if (Clock::now() > deadline) {
      p->Stop();
      return Fail("wireguard-go did not open its control socket in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
