// Sockets of the stand-in on Unix: the service socket, its admin socket, one thread per
// connection.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/connection_count.h"
#include "core/socket_stream.h"
#include "core/unix_listener.h"
#include "tunnel.h"

namespace norvessa::devstack::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
// kBacklog is used for both listen sockets. kMaxConns counts admin and service connections alike,
// but only the service socket stops being accepted at that count.
constexpr int kBacklog = 128;
constexpr int kMaxConns = 64;

// A connection with a deadline that also gives up when the service stops.
class FdStream final : public Conn {
 public:
  // The descriptor is borrowed: the spawned thread closes it after serving.
  FdStream(int fd, int stop_fd)
      : stop_fd_(stop_fd), s_(fd, SocketStream::Ownership::kBorrowed, stop_fd) {}
  void SetDeadline(Clock::time_point d) override { s_.SetDeadline(d); }

  bool StopWithin(int64_t ms) override {
    pollfd p{stop_fd_, POLLIN, 0};
    // True when stop_fd turns readable within ms; the cap of 2^30 keeps the timeout inside poll's
    // int.
    return ::poll(&p, 1, int(std::min<int64_t>(ms, 1 << 30))) > 0;
  }

  // Reads and drops whatever comes until the peer closes or the service stops.
  void HoldOpen() override {
    // The deadline set for the request is lifted, so the hold has no time limit.
    s_.SetDeadline(Clock::time_point::max());
    uint8_t buf[512];
    for (;;) {
      auto n = s_.Read(buf);
      if (!n || *n == 0) return;
    }
  }

  Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  Result<> Write(std::span<const uint8_t> buf) override { return s_.Write(buf); }

 private:
  const int stop_fd_;
  SocketStream s_;
};

void ServeRequestOn(int fd, Service& svc, int stop_fd) {
  FdStream s(fd, stop_fd);
  ServeRequest(s, svc);
}

void ServeAdminOn(int fd, Service& svc, int stop_fd) {
  FdStream s(fd, stop_fd);
  ServeAdmin(s, svc);
}

// Busy: the backlog shrinks to nothing and our own idle connections fill it, so a client's
// non-blocking connect() gets EAGAIN, as it would with every instance of the service taken.
// Changed from the admin thread, read by the accept loop.
class BusyGate {
 public:
  BusyGate(int listen_fd, const sockaddr_un& addr) : listen_fd_(listen_fd), addr_(addr) {}
  ~BusyGate() {
    for (int fd : fillers_) ::close(fd);
  }

  void Set(bool busy) {
    std::lock_guard lock(mu_);
    // Repeating the current state does nothing.
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
      ::listen(listen_fd_, 0);
      // The backlog drops to 0 first, then up to 16 non-blocking connects go to our own path,
      // stopping at the first that fails.
      for (int i = 0; i < 16; ++i) {
        int fd = ConnectUnixNonBlocking(addr_);
        if (fd < 0) break;
        fillers_.push_back(fd);
      }
    } else {
      // The fillers are closed before the backlog is restored.
      for (int fd : fillers_) ::close(fd);
      fillers_.clear();
      ::listen(listen_fd_, kBacklog);
    }
  }
  bool busy() {
    std::lock_guard lock(mu_);
    return busy_;
  }

 private:
  std::mutex mu_;
  const int listen_fd_;
  const sockaddr_un addr_;
  bool busy_ = false;
  std::vector<int> fillers_;
};

void Drain(int fd) {
  uint64_t v;
  // wake_fd is non-blocking, so the loop ends once the counter reads as empty.
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

std::string AdminPath(const std::string& socket) { return socket + ".admin"; }

int Serve(const ServeOptions& opts, Service& svc) {
  auto fail = [](const Error& e) {
    std::fprintf(stderr, "norvessa-devstack tunnel: %s\n", e.message().c_str());
    return 1;
  };
  // Blocked before any thread starts, so only the accept loop's signalfd sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A write to a peer that has gone away then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const std::string admin_path = AdminPath(opts.socket);
  auto addr = UnixAddress(opts.socket);
  if (!addr) return fail(addr.error());
  auto service_l = ListenUnix(opts.socket, opts.mode, kBacklog);
  if (!service_l) return fail(service_l.error());
  const int listen_fd = service_l->fd;
  auto admin_l = ListenUnix(admin_path, 0600, kBacklog);
  // The service socket is closed and its path unlinked, so a failed start leaves no socket file
  // behind.
  if (!admin_l) {
    ::close(listen_fd);
    ::unlink(opts.socket.c_str());
    return fail(admin_l.error());
  }
  const int admin_fd = admin_l->fd;
  const int sig_fd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  // Readable whenever a connection ends or the fault changes, so the accept loop re-checks.
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto wake = [wake_fd] {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  };
  ConnectionCount tracker(wake);
  BusyGate gate(listen_fd, *addr);
  // The service's busy state at start is applied here; later changes come through OnBusyChange
  // from the admin thread.
  gate.Set(svc.Busy());
  svc.OnBusyChange([&gate](bool busy) { gate.Set(busy); });
  svc.OnChange(wake);
  std::printf("listening %s\n", opts.socket.c_str());
  std::fflush(stdout);

  // tracker counts every thread, admin ones included, and its Done wakes the loop, so a full
  // server accepts again.
  auto spawn = [&](int fd, void (*serve)(int, Service&, int)) {
    tracker.Start();
    std::thread([fd, serve, &svc, &tracker, stop_fd] {
      serve(fd, svc, stop_fd);
      ::close(fd);
      tracker.Done();
    }).detach();
  };

  for (;;) {
    const bool busy = gate.busy();
    const bool full = tracker.active() >= kMaxConns;
    pollfd p[4] = {{sig_fd, POLLIN, 0},
                   {wake_fd, POLLIN, 0},
                   {admin_fd, POLLIN, 0},
                   {listen_fd, short(busy || full ? 0 : POLLIN), 0}};
    // On EINTR every revents is still 0, so the loop simply polls again.
    if (::poll(p, 4, -1) < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (p[1].revents) Drain(wake_fd);
    if (p[2].revents) {
      int fd = ::accept4(admin_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) spawn(fd, ServeAdminOn);
    }
    // Busy may have turned on since the poll, so it is checked again before accepting.
    if (p[3].revents && !gate.busy()) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) spawn(fd, ServeRequestOn);
    }
  }

  ::unlink(opts.socket.c_str());
  ::unlink(admin_path.c_str());
  ::close(listen_fd);
  ::close(admin_fd);
  // The listeners are closed by now. stop_fd then wakes connections that are held or delayed, and
  // WaitIdle lets every thread finish before the callbacks are cleared and the descriptors those
  // threads use are closed.
  uint64_t one = 1;
  (void)!::write(stop_fd, &one, sizeof one);
  tracker.WaitIdle();
  svc.OnChange(nullptr);
  svc.OnBusyChange(nullptr);
  ::close(wake_fd);
  ::close(stop_fd);
  ::close(sig_fd);
  return 0;
}

Result<std::string> SendAdmin(const std::string& socket, std::string_view line) {
  auto addr = UnixAddress(AdminPath(socket));
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError(errno));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out = std::string(line) + "\n";
  std::string reply;
  Result<std::string> res = Fail("no reply");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
    res = Fail(Error::Wrap(AdminPath(socket), SystemError(errno)));
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    // An empty reply stays a "no reply" failure.
    if (!reply.empty()) res = reply.substr(0, reply.find('\n'));
  }
  ::close(fd);
  return res;
}

}  // namespace norvessa::devstack::tunnel
