// The probe's sockets on Windows. The loop waits in select(): unlike WSAPoll it reports a
// refused or failed connect (in the exception set) on every Windows version. A wake is a
// non-blocking UDP socket on 127.0.0.1 connected to itself, so select sees it like any other
// socket; the context's event reaches the loop through a thread-pool wait that raises a wake
// of the loop's own. One select set holds kMaxSockets sockets, which bounds the sockets of
// one probe; connects beyond them start as earlier ones finish.
#define FD_SETSIZE 1024
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "probe/net.h"

namespace norvessa::probe::net {
namespace {

constexpr long kMaxSockets = FD_SETSIZE;

static_assert(sizeof(sockaddr_storage) <= sizeof(Address::storage));
static_assert(sizeof(SOCKET) == sizeof(Handle));

// Winsock must be started once per process before any socket call; it stays up until exit.
bool winsock() {
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }
Handle to_handle(SOCKET s) { return s == INVALID_SOCKET ? kNone : static_cast<Handle>(s); }

bool nonblocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

bool resolve(const std::string& host, uint16_t port, int flags, std::vector<Address>& out) {
  if (!winsock()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(Address::storage)) continue;
    Address a;
    std::memcpy(a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = uint32_t(ai->ai_addrlen);
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return !out.empty();
}

}  // namespace

bool numericAddresses(const std::string& host, uint16_t port, std::vector<Address>& out) {
  if (!winsock()) return false;
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
  } else {
    return resolve(host, port, AI_NUMERICHOST, out);
  }
  out.push_back(a);
  return true;
}

bool lookup(const std::string& host, uint16_t port, std::vector<Address>& out) {
  return resolve(host, port, 0, out);
}

long socketBudget() { return kMaxSockets; }

Start startConnect(const Address& a, Handle& out) {
  out = kNone;
  if (!winsock()) return Start::kFailed;
  SOCKET s = ::WSASocketW(a.sa()->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    int err = ::WSAGetLastError();
    return err == WSAEMFILE || err == WSAENOBUFS ? Start::kOutOfSockets : Start::kFailed;
  }
  if (!nonblocking(s)) {
    ::closesocket(s);
    return Start::kFailed;
  }
  if (::connect(s, a.sa(), int(a.len)) == 0) {
    out = to_handle(s);
    return Start::kConnected;
  }
  if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    out = to_handle(s);
    return Start::kPending;
  }
  ::closesocket(s);
  return Start::kFailed;
}

bool connected(Handle s) {
  int soerr = 0;
  int len = sizeof soerr;
  return ::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) == 0 &&
         soerr == 0;
}

Wake::Wake() {
  if (!winsock()) return;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (!nonblocking(s) || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return;
  }
  h_ = to_handle(s);
}

Wake::~Wake() {
  if (h_ != kNone) ::closesocket(sock(h_));
}

void Wake::Raise() {
  // A full receive buffer means the wake is raised already.
  if (h_ != kNone) ::send(sock(h_), "w", 1, 0);
}

void Wake::Clear() {
  if (h_ == kNone) return;
  char buf[64];
  while (::recv(sock(h_), buf, sizeof buf, 0) > 0) {
  }
}

struct Loop::State {
  Wake done;  // raised by the thread pool once the context's event is signalled
  HANDLE wait = nullptr;
  Handle wake = kNone;
  std::vector<SOCKET> socks;
  std::vector<uint64_t> tags;
  std::unordered_map<SOCKET, size_t> index;  // socket -> its place in socks and tags
  fd_set readable{}, writable{}, failed{};
};

namespace {

void CALLBACK on_done(void* wake, BOOLEAN /*timed_out*/) { static_cast<Wake*>(wake)->Raise(); }

}  // namespace

Loop::Loop(const Context& ctx, const Wake& wake) : s_(std::make_unique<State>()) {
  s_->wake = wake.handle();
  HANDLE ev = static_cast<HANDLE>(ctx.Event());
  if (ev == nullptr || s_->wake == kNone || s_->done.handle() == kNone) return;
  if (!::RegisterWaitForSingleObject(&s_->wait, ev, on_done, &s_->done, INFINITE,
                                     WT_EXECUTEONLYONCE)) {
    s_->wait = nullptr;
  }
}

Loop::~Loop() {
  // Waits for a callback under way, so it never raises a wake that is gone.
  if (s_->wait != nullptr) ::UnregisterWaitEx(s_->wait, INVALID_HANDLE_VALUE);
}

bool Loop::ok() const { return s_->wait != nullptr; }

bool Loop::watch(Handle s, uint64_t tag) {
  if (long(s_->socks.size()) >= kMaxSockets) return false;
  s_->index.emplace(sock(s), s_->socks.size());
  s_->socks.push_back(sock(s));
  s_->tags.push_back(tag);
  return true;
}

void Loop::close(Handle h) {
  SOCKET s = sock(h);
  if (auto it = s_->index.find(s); it != s_->index.end()) {
    size_t i = it->second;
    s_->index.erase(it);
    if (i + 1 != s_->socks.size()) {
      s_->socks[i] = s_->socks.back();
      s_->tags[i] = s_->tags.back();
      s_->index[s_->socks[i]] = i;
    }
    s_->socks.pop_back();
    s_->tags.pop_back();
  }
  ::closesocket(s);
}

bool Loop::wait(int timeout_ms, std::vector<uint64_t>& ready) {
  State& st = *s_;
  st.readable.fd_count = 2;
  st.readable.fd_array[0] = sock(st.done.handle());
  st.readable.fd_array[1] = sock(st.wake);
  st.writable.fd_count = st.failed.fd_count = u_int(st.socks.size());
  std::copy(st.socks.begin(), st.socks.end(), st.writable.fd_array);
  std::copy(st.socks.begin(), st.socks.end(), st.failed.fd_array);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int n = ::select(0, &st.readable, &st.writable, &st.failed, timeout_ms < 0 ? nullptr : &tv);
  if (n == SOCKET_ERROR) return false;
  if (n == 0) return true;
  if (FD_ISSET(sock(st.done.handle()), &st.readable)) {
    ready.push_back(kCtxTag);
    return true;
  }
  if (FD_ISSET(sock(st.wake), &st.readable)) ready.push_back(kWakeTag);
  // Each finished socket once, whether it opened (writable) or failed (exception set).
  for (fd_set* set : {&st.writable, &st.failed}) {
    for (u_int k = 0; k < set->fd_count; ++k) {
      auto it = st.index.find(set->fd_array[k]);
      if (it == st.index.end()) continue;
      uint64_t tag = st.tags[it->second];
      if (set == &st.failed && FD_ISSET(set->fd_array[k], &st.writable)) continue;
      ready.push_back(tag);
    }
  }
  return true;
}

}  // namespace norvessa::probe::net
