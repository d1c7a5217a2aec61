// The leak tests' resolver and IPv6 connect on Windows: GetAddrInfoW (names are UTF-8 here),
// and a connect whose completion event is waited for beside the context's event.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/win32.h"
#include "leaktest/net.h"

namespace norvessa::leaktest::net {
namespace {

// Winsock must be started once per process before any socket call; it stays up until exit.
bool winsock() {
  // The static initialiser runs WSAStartup once, thread-safe under C++ rules, and every later call
  // reuses its result, failure included.
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (::inet_ntop(sa->sa_family, src, buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

bool resolveAll(const std::string& name, std::vector<std::string>& out, DNSError& err) {
  if (!winsock()) {
    // With Winsock down, the lookup fails with neither flag set, so CheckDNS reports a lookup
    // failure rather than a block.
    err.Err = win32::SystemError(::WSAGetLastError()).message();
    return false;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  // The UTF-8 name is widened for GetAddrInfoW, and SOCK_STREAM keeps one entry per address.
  int rc = ::GetAddrInfoW(win32::Wide(name).c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // WSAHOST_NOT_FOUND and WSANO_DATA map to not found, as EAI_NONAME and EAI_NODATA do on POSIX,
    // so both platforms give CheckDNS the same verdict for a blocked canary.
    err.IsNotFound = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA;
    err.IsTemporary = rc == WSATRY_AGAIN;
    err.Err = win32::SystemError(rc).message();
    return false;
  }
  for (const ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::string text = address_text(ai->ai_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  ::FreeAddrInfoW(res);
  // An answer with no IPv4 or IPv6 address is treated like a missing name.
  err.IsNotFound = out.empty();
  return !out.empty();
}

bool connectV6(const Context& ctx, std::string_view target, uint16_t port) {
  // A context that is already done returns false before any socket is made, and CheckIPv6 reports
  // that as unreachable.
  if (!winsock() || ctx.Done()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host(target);
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  // A null handle from ctx.Event() skips the connect, and the result is reported as unreachable.
  HANDLE done = static_cast<HANDLE>(ctx.Event());
  WSAEVENT ev = ::WSACreateEvent();
  SOCKET s = ::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  bool ok = false;
  DWORD v6only = 1;
  // WSAEventSelect also makes the socket non-blocking.
  if (done != nullptr && ev != WSA_INVALID_EVENT && s != INVALID_SOCKET &&
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                   sizeof v6only) == 0 &&
      ::WSAEventSelect(s, ev, FD_CONNECT) == 0) {
    if (::connect(s, res->ai_addr, int(res->ai_addrlen)) == 0) {
      ok = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      // The context first: when both are signalled, a done context wins.
      HANDLE waits[2] = {done, ev};
      int ms = ctx.PollTimeoutMs();
      // A negative PollTimeoutMs means no deadline and maps to INFINITE; otherwise the wait ends
      // at the context's deadline with WAIT_TIMEOUT, which counts as not connected.
      DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, ms < 0 ? INFINITE : DWORD(ms));
      WSANETWORKEVENTS ne{};
      // Only a wake on the connect event (index 1) can succeed, and even then FD_CONNECT must be
      // reported with a zero error code, since a refused or failed connect also signals the event.
      ok = w == WAIT_OBJECT_0 + 1 && ::WSAEnumNetworkEvents(s, ev, &ne) == 0 &&
           (ne.lNetworkEvents & FD_CONNECT) != 0 && ne.iErrorCode[FD_CONNECT_BIT] == 0;
    }
  }
  // Each resource is released only if it was created, since any of the three may have failed.
  if (s != INVALID_SOCKET) ::closesocket(s);
  if (ev != WSA_INVALID_EVENT) ::WSACloseEvent(ev);
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace norvessa::leaktest::net
