/*
 * Sends one request per connection and turns the answer into a typed result. call encodes the
 * request record into payload bytes. exchange then dials the service under DialTimeout, sets one
 * deadline covering both the write and the read, sends an Envelope and reads the Response. Back in
 * call, a non-empty Error field becomes a ServiceError; otherwise the payload is decoded into the
 * response record. Ping, Status, Connect and Disconnect each instantiate call for their kind.
 */
#include "svcclient/svcclient.h"

#include <algorithm>

#include "core/encoding.h"
#include "svcclient/pipe.h"

namespace norvessa::svcclient {

namespace {

std::string Prefixed(std::string_view what, std::string_view arg) {
  return "svcclient: " + std::string(what) + " " + std::string(arg);
}

// The message is the service's own text, and the payload carries the code as well, so callers can
// branch on ErrorCode.
Error Refusal(const svcapi::Response& resp) {
  return Error::WithPayload(resp.Error, ServiceError{resp.ErrorCode, resp.Error});
}

}  // namespace

Client::Client(std::string pipe_name, Duration dial_timeout, Duration call_timeout)
    : PipeName(std::move(pipe_name)), DialTimeout(dial_timeout), CallTimeout(call_timeout) {}

Client New() { return Client(DefaultPipeName()); }

Result<> Client::exchange(const Context& ctx, std::string_view kind, svcapi::Bytes payload,
                          svcapi::Response& resp) const {
  // The dial is bounded by both ctx and DialTimeout. release_dial runs on every return path.
  auto [dial_ctx, release_dial] = WithTimeout(ctx, DialTimeout);
  auto conn = DialPipe(dial_ctx, PipeName);
  if (!conn) {
    // The payload was moved in and never reaches the envelope here, so it is wiped before
    // returning.
    encoding::Wipe(payload.data);
    release_dial();
    return Fail(Error::Wrap(Prefixed("dial", PipeName), conn.error()));
  }

  // The deadline is the earlier of CallTimeout from now and ctx's deadline. For example, with
  // CallTimeout at 5 s and ctx ending in 2 s, the deadline is 2 s away. It is counted from after
  // the dial, not from the call's start.
  auto deadline = std::chrono::steady_clock::now() + CallTimeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  (*conn)->SetDeadline(deadline);

  svcapi::Envelope env{svcapi::kProtoVersion, std::string(kind), std::move(payload)};
  auto sent = svcapi::WriteFrame(**conn, env);
  // Wiped whether or not the send succeeded. The read is attempted only after a successful send.
  encoding::Wipe(env.Payload.data);
  Result<> res;
  if (!sent) {
    res = Fail(Error::Wrap(Prefixed("send", kind), sent.error()));
  } else if (auto got = svcapi::ReadFrame(**conn, resp); !got) {
    res = Fail(Error::Wrap(Prefixed("recv", kind), got.error()));
  }
  // Closes the connection before returning, so each exchange uses a fresh connection.
  conn->reset();
  release_dial();
  return res;
}

template <class Req, class Resp>
Result<Resp> Client::call(const Context& ctx, std::string_view kind, const Req& req) const {
  auto payload = svcapi::EncodePayload(req);
  if (!payload) return Fail(payload.error());
  svcapi::Response resp;
  if (auto r = exchange(ctx, kind, std::move(*payload), resp); !r) return Fail(r.error());
  // The service's error takes precedence: any payload sent alongside it is not decoded.
  if (!resp.Error.empty()) return Fail(Refusal(resp));
  Resp out{};
  // An empty payload leaves out value-initialized and counts as success.
  if (auto r = svcapi::DecodePayload(resp.Payload.data, out); !r)
    return Fail(Error::Wrap(Prefixed("decode", kind) + " response", r.error()));
  return out;
}

// Only a full ping round trip counts as reachable. A refusal from the service is reported as a
// failure too.
Result<> Client::IsServiceReachable(const Context& ctx) const {
  if (auto r = Ping(ctx); !r) return Fail(r.error());
  return {};
}

Result<svcapi::PingResponse> Client::Ping(const Context& ctx) const {
  return call<svcapi::PingRequest, svcapi::PingResponse>(ctx, svcapi::kKindPing, {});
}

Result<svcapi::StatusResponse> Client::Status(const Context& ctx) const {
  return call<svcapi::StatusRequest, svcapi::StatusResponse>(ctx, svcapi::kKindStatus, {});
}

Result<svcapi::ConnectResponse> Client::Connect(const Context& ctx,
                                                const svcapi::ConnectRequest& req) const {
  return call<svcapi::ConnectRequest, svcapi::ConnectResponse>(ctx, svcapi::kKindConnect, req);
}

Result<svcapi::DisconnectResponse> Client::Disconnect(const Context& ctx,
                                                      const svcapi::DisconnectRequest& req) const {
  return call<svcapi::DisconnectRequest, svcapi::DisconnectResponse>(ctx, svcapi::kKindDisconnect,
                                                                     req);
}

}  // namespace norvessa::svcclient
