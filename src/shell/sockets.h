// The dev bridge's socket calls that differ between platforms: readying the socket layer,
// binding exclusively, and reading why a bind failed. One backend file per platform
// (sockets_posix.cpp, sockets_windows.cpp). Private to the shell.
#pragma once

#include <httplib.h>

#include <string>

#include "core/error.h"

namespace norvessa::shell::internal {

// Readies the system's socket layer for this process; safe to call more than once.
Result<> StartSockets();

// Set on the listening socket before it binds: no other socket, of this program or any other,
// may then bind the same address and receive a share of the requests and their token.
void BindExclusively(socket_t sock);

struct BindFailure {
  bool in_use = false;
  std::string text;  // the system's words for it; empty when it gave none
};
// Why the last bind on this thread failed.
BindFailure LastBindFailure();

}  // namespace norvessa::shell::internal
