#include "leaktest/leaktest.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace norvessa::leaktest {
namespace {

constexpr std::string_view kReasonBlocked =
    "Canary blocked at the resolver \u2014 DNS protection is working.";
constexpr std::string_view kReasonLookupFailed = "DNS lookup failed: ";
constexpr std::string_view kReasonLeak =
    "Canary domain resolved despite filter being ON \u2014 DNS may be leaking outside the "
    "tunnel.";
constexpr std::string_view kReasonFilterOff =
    "Filter is off \u2014 canary resolved as expected. Toggle filter on to verify blocking "
    "works.";
constexpr std::string_view kReasonV6Unreachable =
    "IPv6 unreachable \u2014 IPv6 stack is not bypassing the tunnel.";
constexpr std::string_view kReasonV6Leak =
    "IPv6 connect succeeded \u2014 your IPv6 traffic is bypassing the tunnel.";

constexpr auto kIPv6Limit = std::chrono::seconds(3);

bool is_not_found(int rc) {
  if (rc == EAI_NONAME) return true;
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return true;
#endif
  return false;
}

Error lookup_error(std::string_view name, int rc, int saved_errno) {
  DNSError d;
  d.Name = std::string(name);
  d.IsNotFound = is_not_found(rc);
  d.IsTemporary = rc == EAI_AGAIN;
  if (d.IsNotFound) {
    d.Err = "no such host";
  } else if (rc == EAI_SYSTEM) {
    d.Err = std::strerror(saved_errno);
  } else {
    d.Err = gai_strerror(rc);
  }
  std::string text = "lookup " + d.Name + ": " + d.Err;
  return Error::WithPayload(std::move(text), std::move(d));
}

std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (inet_ntop(sa->sa_family, src, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// True once a TCP connection to [target]:port over IPv6 is open, within `ctx`.
bool connect_v6(const Context& ctx, std::string_view target, uint16_t port) {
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
  if (fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0) {
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd pfds[2] = {{fd, POLLOUT, 0}, {ctx.fd(), POLLIN, 0}};
      while (!ok) {
        int n = ::poll(pfds, 2, ctx.PollTimeoutMs());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || pfds[1].revents != 0) break;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  freeaddrinfo(res);
  return ok;
}

}  // namespace

Result<std::vector<std::string>> LookupHost(std::string_view name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host(name);
  errno = 0;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(lookup_error(name, rc, errno));
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::string text = address_text(ai->ai_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail(lookup_error(name, EAI_NONAME, 0));
  return out;
}

DNSLeakResult CheckDNS(const Context& /*ctx*/, bool filterEnabled, std::string_view canary) {
  DNSLeakResult r;
  r.FilterEnabled = filterEnabled;
  auto addrs = LookupHost(canary);
  if (!addrs) {
    r.Reason = isNXDomain(addrs.error())
                   ? std::string(kReasonBlocked)
                   : std::string(kReasonLookupFailed) + addrs.error().message();
    return r;
  }
  r.ResolvedIPs = std::move(*addrs);
  r.Leak = filterEnabled;
  r.Reason = filterEnabled ? kReasonLeak : kReasonFilterOff;
  return r;
}

IPv6LeakResult CheckIPv6(const Context& ctx, std::string_view target, uint16_t port) {
  auto [limited, cancel] = WithTimeout(ctx, kIPv6Limit);
  bool open = connect_v6(limited, target, port);
  cancel();
  if (!open) return {false, std::string(kReasonV6Unreachable)};
  return {true, std::string(kReasonV6Leak)};
}

bool isNXDomain(const Error& err) {
  if (const DNSError* d = err.as<DNSError>()) return d->IsNotFound;
  const std::string& text = err.message();
  return text.find("no such host") != std::string::npos ||
         text.find("NXDOMAIN") != std::string::npos;
}

}  // namespace norvessa::leaktest
