// The probe's sockets on Linux: connects under epoll, the wake an eventfd, the context's own
// eventfd watched beside them. The socket budget is the descriptor limit (raised to the hard
// limit on first use) less what the process has open and a reserve for the rest of it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "probe/net.h"

namespace norvessa::probe::net {
namespace {

// Descriptors held back for the rest of the process when the budget is computed.
constexpr long kFdReserve = 64;
// At most this many events per wait; further ready ones are reported by the next wait.
constexpr int kEventBatch = 256;

static_assert(sizeof(sockaddr_storage) <= sizeof(Address::storage));

bool resolve(const std::string& host, uint16_t port, int flags, std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  // Only IPv4 and IPv6 results are appended, and earlier entries in `out` stay. The result is true
  // whenever `out` ends non-empty.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(Address::storage)) continue;
    Address a;
    std::memcpy(a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return !out.empty();
}

}  // namespace

bool numericAddresses(const std::string& host, uint16_t port, std::vector<Address>& out) {
  // The common literals without the cost of getaddrinfo; it still handles the rest (zones).
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(a.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
  } else {
    // Other literals, such as scoped IPv6, go to getaddrinfo with AI_NUMERICHOST, which does not
    // resolve host names.
    return resolve(host, port, AI_NUMERICHOST, out);
  }
  out.push_back(a);
  return true;
}

bool lookup(const std::string& host, uint16_t port, std::vector<Address>& out) {
  return resolve(host, port, 0, out);
}

long socketBudget() {
  static std::once_flag raised;
  // The soft limit is raised to the hard limit at most once per process; a failure keeps the old
  // limit.
  std::call_once(raised, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
  long open_fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++open_fds;
    closedir(d);
  }
  // An unlimited soft limit counts as 2^20. Example: soft 1024 and 30 entries gives 1024 − 30 − 64
  // = 930, never below 1.
  long soft = lim.rlim_cur == RLIM_INFINITY ? 1L << 20 : long(lim.rlim_cur);
  return std::max(1L, soft - open_fds - kFdReserve);
}

Start startConnect(const Address& a, Handle& out) {
  out = kNone;
  int fd = ::socket(a.sa()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Reaching the process or system descriptor limit is told apart from other failures.
  if (fd < 0) return errno == EMFILE || errno == ENFILE ? Start::kOutOfSockets : Start::kFailed;
  if (::connect(fd, a.sa(), a.len) == 0) {
    out = fd;
    return Start::kConnected;
  }
  // EINPROGRESS means the connect goes on, and the loop reports its end as writability.
  if (errno == EINPROGRESS) {
    out = fd;
    return Start::kPending;
  }
  ::close(fd);
  return Start::kFailed;
}

bool connected(Handle s) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // After a connect finishes, SO_ERROR holds its outcome: zero for success, otherwise the
  // failure's errno.
  return getsockopt(int(s), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
}

Wake::Wake() : h_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wake::~Wake() {
  if (h_ >= 0) ::close(int(h_));
}

// Adds 1 to the eventfd counter, which keeps it readable until cleared.
void Wake::Raise() {
  uint64_t one = 1;
  (void)!::write(int(h_), &one, sizeof one);
}

// The read resets the counter to zero; with EFD_NONBLOCK it returns at once when nothing was
// raised.
void Wake::Clear() {
  uint64_t n;
  (void)!::read(int(h_), &n, sizeof n);
}

struct Loop::State {
  int epfd = -1;
  bool ok = false;
};

namespace {

bool add(int epfd, int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

Loop::Loop(const Context& ctx, const Wake& wake) : s_(std::make_unique<State>()) {
  s_->epfd = epoll_create1(EPOLL_CLOEXEC);
  // The && chain stops at the first failure. Caller tags must differ from kCtxTag and kWakeTag.
  s_->ok = s_->epfd >= 0 && wake.handle() >= 0 && add(s_->epfd, ctx.fd(), EPOLLIN, kCtxTag) &&
           add(s_->epfd, int(wake.handle()), EPOLLIN, kWakeTag);
}

Loop::~Loop() {
  if (s_->epfd >= 0) ::close(s_->epfd);
}

bool Loop::ok() const { return s_->ok; }

// A finished connect, good or failed, makes the socket writable. Being level-triggered, it is
// reported on each wait until closed.
bool Loop::watch(Handle s, uint64_t tag) { return add(s_->epfd, int(s), EPOLLOUT, tag); }

void Loop::close(Handle s) { ::close(int(s)); }  // closing leaves the epoll set as well

bool Loop::wait(int timeout_ms, std::vector<uint64_t>& ready) {
  epoll_event events[kEventBatch];
  int n = epoll_wait(s_->epfd, events, kEventBatch, timeout_ms);
  // An interrupted wait succeeds with no new tags. `ready` is appended to, never cleared.
  if (n < 0) return errno == EINTR;
  for (int k = 0; k < n; ++k) ready.push_back(events[k].data.u64);
  return true;
}

}  // namespace norvessa::probe::net
