// File: core/unix_listener.h
//
// ListenUnix sets up a listening Unix socket at a path for the tunnel service and its
// development stand-in, so that neither ever removes a live service's socket nor hangs on one.
// The parent folder is created; the check for what is at the path and the bind happen under an
// flock on that folder, so two starts at once cannot both find a stale socket and the second
// remove the first one's live socket. A socket file nobody listens on is replaced; a live one is
// refused ("PATH is in use by a running service"), without blocking even when its backlog is
// full; anything that is not a socket is refused and left alone. The socket is born with its
// final mode (bound under a umask), so there is no moment in which others may connect.
// Unix builds only.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace norvessa {

// The address of a Unix socket at `path`; fails with "socket path \"PATH\" is empty or too long".
Result<sockaddr_un> UnixAddress(const std::string& path);

// Connects without blocking: a non-blocking, close-on-exec socket, or -1 with errno set
// (EAGAIN while the listener's backlog is full, ECONNREFUSED when nobody listens).
int ConnectUnixNonBlocking(const sockaddr_un& addr);

struct UnixListener {
  int fd = -1;  // listening, non-blocking, close-on-exec; the caller closes it
  // Set when the socket could not be given to the asked group: it then listens with its mode
  // but keeps the group it was born with.
  std::optional<Error> group_error;
};

// Listens at `path` with permission bits `mode` and this backlog, the socket file given to
// `group` when one is named. Failures name the step and the path ("bind PATH: ...").
Result<UnixListener> ListenUnix(const std::string& path, unsigned mode, int backlog,
                                std::optional<gid_t> group = {});

}  // namespace norvessa
