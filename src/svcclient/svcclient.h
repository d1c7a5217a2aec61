// File: svcclient/svcclient.h
//
// The client end of the local connection to the privileged tunnel service. Every call opens a
// fresh connection, sends one request frame, reads one answer frame and closes it; a Client
// holds no connection and no mutable state, so any number of threads may share one.
//
// Time limits: opening waits at most DialTimeout (or the caller's earlier deadline), retrying
// every 10 ms while the service is busy; a missing, refused or forbidden endpoint fails at once.
// Once open, the exchange is bounded by now + CallTimeout or the caller's earlier deadline;
// cancelling a context without a deadline does not interrupt an exchange already under way.
//
// Errors: "svcclient: dial %s: %w", "svcclient: send %s: %w", "svcclient: recv %s: %w",
// "svcclient: decode %s response: %w"; a refusal by the service is an Error whose text is the
// service's message alone and whose payload is a ServiceError (err.as<ServiceError>()).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "svcapi/svcapi.h"

namespace norvessa::svcclient {

// A failure answered by the service. Code may be empty; Msg never is.
struct ServiceError {
  std::string Code;
  std::string Msg;
};

class Client {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit Client(std::string pipe_name, Duration dial_timeout = std::chrono::seconds(3),
                  Duration call_timeout = std::chrono::seconds(30));

  // Fixed at construction.
  std::string PipeName;
  Duration DialTimeout;
  Duration CallTimeout;

  // Succeeds exactly when the service answers a ping without an error.
  Result<> IsServiceReachable(const Context& ctx) const;
  Result<svcapi::PingResponse> Ping(const Context& ctx) const;
  Result<svcapi::StatusResponse> Status(const Context& ctx) const;
  Result<svcapi::ConnectResponse> Connect(const Context& ctx,
                                          const svcapi::ConnectRequest& req) const;
  Result<svcapi::DisconnectResponse> Disconnect(const Context& ctx,
                                                const svcapi::DisconnectRequest& req) const;

 private:
  // One exchange. The request arrives already encoded so the templates stay in the callers.
  Result<> exchange(const Context& ctx, std::string_view kind, svcapi::Bytes payload,
                    svcapi::Response& resp) const;

  template <class Req, class Resp>
  Result<Resp> call(const Context& ctx, std::string_view kind, const Req& req) const;
};

// The platform's service endpoint: the socket "/run/norvessa/tunnel.sock" on Unix.
std::string DefaultPipeName();

// A Client for DefaultPipeName() with a 3 s dial and a 30 s call limit.
Client New();

}  // namespace norvessa::svcclient
