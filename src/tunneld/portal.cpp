/*
 * Parses a plain-HTTP check address into host, port and path, sends one GET for it over a marked
 * non-blocking socket, and sorts the reply's first bytes into kNone, kPortal or kUnknown.
 * CheckPortal takes the numeric address to connect to separately from the parsed target, whose
 * host is used only for the Host header. Every wait in a check (the connect, each blocked send,
 * each read) draws on one shared deadline. PortalSchedule keeps when the current wait began and
 * when the last check started, and Reset clears both between tunnels.
 */
#include "tunneld/portal.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace norvessa::tunneld {

namespace {

// Rejects space and every byte below it, and DEL and every byte above it, so any non-ASCII byte
// fails too.
bool Printable(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// A host name's characters (letters, digits, '-', '.', '_'), or a numeric address.
bool HostLike(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  // Numeric addresses are accepted before the character loop, which would reject the ':' of an
  // IPv6 literal.
  if (netaddr::ParseAddr(h)) return true;
  for (unsigned char c : h)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

}  // namespace

Result<PortalTarget> ParsePortalUrl(std::string_view url) {
  auto bad = [&](std::string why) {
    // Only the first 200 characters of the address are quoted in the message.
    return Fail("the portal check address \"" + std::string(url.substr(0, 200)) + "\": " + why);
  };
  constexpr std::string_view kScheme = "http://";
  if (url.size() > 2000) return bad("too long");
  if (!url.starts_with(kScheme)) return bad("only http:// is checked");
  if (!Printable(url)) return bad("spaces or control characters");
  std::string_view rest = url.substr(kScheme.size());
  // Searched in the whole remainder, so a '#' in the path is refused as well.
  if (rest.find('#') != std::string_view::npos) return bad("a fragment");
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  PortalTarget t;
  // The path keeps its leading '/' and any query; with no '/' at all the default "/" stays.
  if (slash != std::string_view::npos) t.path = std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return bad("user info");
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("an unclosed [");
    // For "[::1]:81", close is 4 and substr(1, 3) gives "::1"; "[]" gives an empty host, which
    // ParseAddr then refuses.
    t.host = std::string(authority.substr(1, close - 1));
    if (!netaddr::ParseAddr(t.host)) return bad("no IPv6 address in brackets");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("text after ]");
      port = after.substr(1);
    }
  } else {
    // Only the first colon splits, so "a:b:c" leaves port "b:c", which the digit check refuses.
    const size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!HostLike(t.host)) return bad("no host");
  // A trailing ':' leaves the port empty; it is refused rather than read as the default 80.
  if (!port.empty() || authority.ends_with(':')) {
    // At most five digits keeps n at or below 99999, so the loop cannot overflow before the range
    // check.
    if (port.empty() || port.size() > 5) return bad("a bad port");
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("a bad port");
      n = n * 10 + unsigned(c - '0');
    }
    if (n < 1 || n > 65535) return bad("a bad port");
    t.port = uint16_t(n);
  }
  return t;
}

PortalAnswer ReadPortalAnswer(std::string_view head) {
  // An empty head means nothing at all was read.
  if (head.empty()) return PortalAnswer::kUnknown;
  // "HTTP/1.1 204 No Content": the version, one space, three digits, then a space or the end
  // of the line.
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ')
    return PortalAnswer::kPortal;
  // Example: "HTTP/1.1 204 No Content" has ' ' at index 8, code "204" and ' ' at index 12, so
  // kNone; "HTTP/1.1 2045" and "HTTP/2 204" both give kPortal.
  const std::string_view code = head.substr(9, 3);
  const bool ends = head.size() == 12 || head[12] == ' ' || head[12] == '\r' || head[12] == '\n';
  return code == "204" && ends ? PortalAnswer::kNone : PortalAnswer::kPortal;
}

PortalAnswer CheckPortal(const netaddr::Addr& addr, const PortalTarget& t, uint32_t mark,
                         std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // Clamped at 0, so once the deadline has passed each poll returns at once and the check gives
  // up.
  auto left = [&]() {
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Any family other than 4 is built as IPv6.
  if (addr.family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(t.port);
    std::memcpy(&a->sin_addr, addr.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(t.port);
    std::memcpy(&a->sin6_addr, addr.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(addr.family == 4 ? AF_INET : AF_INET6,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return PortalAnswer::kUnknown;
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The mark is what lets this one request out beside the tunnel; without it, nothing is sent.
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return PortalAnswer::kUnknown;
  // A non-blocking connect normally reports EINPROGRESS; its outcome is awaited by polling for
  // writability.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
    return PortalAnswer::kUnknown;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, left()) != 1) return PortalAnswer::kUnknown;
  int err = 1;
  socklen_t elen = sizeof err;
  // Writability alone does not mean the connect succeeded; SO_ERROR holds its result.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)
    return PortalAnswer::kUnknown;

  // Only an IPv6 literal is bracketed in the Host header; the port is appended only when it is not
  // 80.
  const std::string host = netaddr::ParseAddr(t.host) && t.host.find(':') != std::string::npos
                               ? "[" + t.host + "]"
                               : t.host;
  const std::string request = "GET " + t.path + " HTTP/1.1\r\nHost: " + host +
                              (t.port == 80 ? "" : ":" + std::to_string(t.port)) +
                              "\r\nUser-Agent: norvessa-tunneld\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    // A zero return or a would-block error falls through to wait for writability within the time
    // left.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return PortalAnswer::kUnknown;
    p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) != 1) return PortalAnswer::kUnknown;
  }
  // The status line is all that counts: read until its end, the answer's end, kMaxAnswer bytes
  // or the deadline.
  std::string head;
  char buf[512];
  // Bytes after the first newline may arrive in the same read; they are kept but not looked at.
  while (head.size() < kMaxAnswer && head.find('\n') == std::string::npos) {
    p = {fd, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) break;
    // The read size is capped so head never grows past kMaxAnswer.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxAnswer - head.size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is the peer closing; an empty head then yields kUnknown.
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  return ReadPortalAnswer(head);
}

// With grace 5 s and every 30 s, and a wait starting at t=0: t=3 gives false, t=5 gives true, t=20
// gives false and t=35 gives true.
bool PortalSchedule::Due(Mono now, bool waiting, bool busy) {
  if (!waiting) {
    waiting_since_.reset();
    return false;
  }
  // The first call that reports waiting starts the grace period.
  if (!waiting_since_) waiting_since_ = now;
  if (now - *waiting_since_ < rules_.grace) return false;
  if (last_ && now - *last_ < rules_.every) return false;
  // Busy returns before last_ is set, so the check can start on the first call after the running
  // one ends.
  if (busy) return false;
  // Stopping the wait clears only waiting_since_; a new wait must pass grace and also `every`
  // since this check.
  last_ = now;
  return true;
}

void PortalSchedule::Reset() {
  // Clearing last_ as well lets the next tunnel's first check follow grace alone.
  waiting_since_.reset();
  last_.reset();
}

}  // namespace norvessa::tunneld
