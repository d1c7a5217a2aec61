// The transport under Client: one platform file (pipe_unix.cpp, later pipe_windows.cpp)
// implements these. Private to svcclient.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "svcapi/svcapi.h"

namespace norvessa::svcclient {

class PipeConn : public svcapi::Reader, public svcapi::Writer {
 public:
  // Reads and writes still pending at `deadline` fail with errors::IOTimeout().
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

// Opens `name`, retrying every 10 ms while the service is busy until `ctx` is done (then the
// context's error). Any other failure returns at once as "open <name>: <system error>".
Result<std::unique_ptr<PipeConn>> DialPipe(const Context& ctx, const std::string& name);

}  // namespace norvessa::svcclient
