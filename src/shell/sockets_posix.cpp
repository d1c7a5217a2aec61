#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "shell/sockets.h"

namespace norvessa::shell::internal {

Result<> StartSockets() { return {}; }

// SO_REUSEADDR only lets a listener rebind past connections still in TIME_WAIT; the library's
// default, SO_REUSEPORT, would let a second listener share the port.
void BindExclusively(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

BindFailure LastBindFailure() {
  int err = errno;
  return BindFailure{err == EADDRINUSE, err == 0 ? "" : std::strerror(err)};
}

}  // namespace norvessa::shell::internal
