// The leak tests' resolver and IPv6 connect on Linux: getaddrinfo, and a non-blocking connect
// polled beside the context's eventfd.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "leaktest/net.h"

namespace norvessa::leaktest::net {
namespace {

// EAI_NONAME and, where it is defined, EAI_NODATA both mean the name has no usable record; every
// other code is a resolver failure, not a block.
bool is_not_found(int rc) {
  if (rc == EAI_NONAME) return true;
#ifdef EAI_NODATA  // glibc has it only with _GNU_SOURCE
  if (rc == EAI_NODATA) return true;
#endif
  return false;
}

// Formats an AF_INET or AF_INET6 sockaddr, and reads any other family as IPv6, so callers filter
// families first, as resolveAll does. An empty result means inet_ntop failed.
std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (inet_ntop(sa->sa_family, src, buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

bool resolveAll(const std::string& name, std::vector<std::string>& out, DNSError& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // errno is cleared and then saved at once because EAI_SYSTEM carries its real cause only in
  // errno, which gai_strerror would not show.
  errno = 0;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    int saved_errno = errno;
    err.IsNotFound = is_not_found(rc);
    err.IsTemporary = rc == EAI_AGAIN;
    err.Err = rc == EAI_SYSTEM ? std::strerror(saved_errno) : gai_strerror(rc);
    return false;
  }
  // Only IPv4 and IPv6 entries are kept. SOCK_STREAM in the hints gives one entry per address
  // rather than one per socket type.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::string text = address_text(ai->ai_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  freeaddrinfo(res);
  // A successful lookup that yields no printable address is reported as not found, so the DNS test
  // reads it as blocked.
  err.IsNotFound = out.empty();
  return !out.empty();
}

bool connectV6(const Context& ctx, std::string_view target, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host(target);
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = false;
  int v6only = 1;
  // IPV6_V6ONLY keeps the socket to IPv6 only, so an open connection proves an IPv6 path.
  if (fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0) {
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // Waits for the socket to become writable, beside the context's fd, which becomes readable
      // when the context is done. A poll timeout from PollTimeoutMs also ends the wait, and the
      // loop repeats only on EINTR.
      pollfd pfds[2] = {{fd, POLLOUT, 0}, {ctx.fd(), POLLIN, 0}};
      while (!ok) {
        int n = ::poll(pfds, 2, ctx.PollTimeoutMs());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || pfds[1].revents != 0) break;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writability alone does not mean success: SO_ERROR holds the connect's outcome, and it is
        // 0 only when the connection opened.
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  freeaddrinfo(res);
  return ok;
}

}  // namespace norvessa::leaktest::net
