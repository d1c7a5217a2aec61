#include <winsock2.h>

#include "core/win32.h"
#include "shell/sockets.h"

namespace norvessa::shell::internal {

// Winsock is started once and never cleaned up: bridge connections may outlive the bridge.
Result<> StartSockets() {
  static int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Fail(win32::SystemError(DWORD(started)));
  return {};
}

// Without SO_EXCLUSIVEADDRUSE another program could bind the same address with SO_REUSEADDR
// and take over connections; SO_REUSEADDR itself must not be set here, as it allows that very
// sharing on Windows.
void BindExclusively(socket_t sock) {
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

BindFailure LastBindFailure() {
  int err = WSAGetLastError();
  if (err == 0) return {};
  // An exclusive listener already on the address refuses with "access denied".
  bool in_use = err == WSAEADDRINUSE || err == WSAEACCES;
  return BindFailure{in_use, win32::SystemError(DWORD(err)).message()};
}

}  // namespace norvessa::shell::internal
