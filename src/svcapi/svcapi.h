// File: svcapi/svcapi.h
//
// The frames and records spoken between the client and the privileged tunnel service. One
// exchange is one request frame (an Envelope) and one answer frame (a Response) on a fresh
// connection. A frame is a 4-byte big-endian body length, 1..65536, followed by the compact
// JSON body; the same WriteFrame/ReadFrame serve both ends. Payloads are the JSON text of the
// kind's record, carried as standard base64 inside a JSON string.
//
// Promises: nothing is written for a body over the limit; a header announcing 0 or more than
// 65536 bytes is refused before any body byte is read, and the body buffer is allocated only
// after that check, so a peer cannot make a reader allocate more than 64 KiB per frame.
// Connect requests carry keys, so what svcapi writes is built in a JSON tree whose freed blocks
// are wiped (wiped_json.h) and serialized into one buffer of its exact size, wiped after use;
// frame bodies read are wiped once decoded. Payload bytes handed out are the caller's to wipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "svcapi/wiped_json.h"

namespace norvessa::svcapi {

inline constexpr uint32_t kMaxFrameSize = 65536;
inline constexpr int kProtoVersion = 1;

inline constexpr std::string_view kKindPing = "ping";
inline constexpr std::string_view kKindStatus = "status";
inline constexpr std::string_view kKindConnect = "connect";
inline constexpr std::string_view kKindDisconnect = "disconnect";

// The byte streams frames travel on: a socket, a Windows pipe, or memory in tests.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one and at most buf.size() bytes; 0 means the stream has ended. Errors are
  // the transport's own (errors::IOTimeout() when its read deadline passes).
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or fails with the transport's error (errors::IOTimeout() on deadline).
  virtual Result<> Write(std::span<const uint8_t> buf) = 0;
};

// Payload bytes: JSON text of a kind's record, written as a base64 JSON string. Anything but a
// string (or null) fails to decode, so a raw JSON object in its place is an error.
struct Bytes {
  std::vector<uint8_t> data;
  bool IsEmpty() const { return data.empty(); }
  json::Value ToJson() const;
  static Result<> FromJson(const json::Value& v, Bytes& out);
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

struct Envelope {
  int ProtoVersion = 0;
  std::string Kind;
  Bytes Payload;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("v", &Envelope::ProtoVersion), json::F("kind", &Envelope::Kind),
                      json::F("payload", &Envelope::Payload, json::kOmitEmpty)};
  }
};

struct Response {
  int ProtoVersion = 0;
  std::string Error;
  std::string ErrorCode;
  Bytes Payload;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("v", &Response::ProtoVersion),
                      json::F("error", &Response::Error, json::kOmitEmpty),
                      json::F("error_code", &Response::ErrorCode, json::kOmitEmpty),
                      json::F("payload", &Response::Payload, json::kOmitEmpty)};
  }
};

struct PingRequest {
  static constexpr auto JsonFields() { return std::tuple{}; }
};

struct PingResponse {
  std::string ServiceVersion;
  int64_t UptimeSeconds = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("service_version", &PingResponse::ServiceVersion),
                      json::F("uptime_seconds", &PingResponse::UptimeSeconds)};
  }
};

struct StatusRequest {
  static constexpr auto JsonFields() { return std::tuple{}; }
};

struct StatusResponse {
  bool Connected = false;
  std::string AssignedIP;
  std::string Endpoint;
  int64_t BytesRx = 0;
  int64_t BytesTx = 0;
  int64_t LastHandshake = 0;
  bool KillSwitchOn = false;
  // The service's view of a tunnel that is up, all omitted when empty so that clients that do
  // not know them read the answer as before: "ok", "stale" (nothing comes back from the server)
  // or "offline" (no way to the server outside the tunnel); whether another program's resolver
  // file was left in place; the link's MTU; seconds since the last handshake (absent: none).
  std::string Health;
  bool DNSOverridden = false;
  int MTU = 0;
  std::optional<int64_t> HandshakeAgeSeconds;
  // The network holds the tunnel's handshakes until its user signs in on a web page (the
  // service's own check outside the tunnel got something other than its "204 No Content").
  bool CaptivePortal = false;
  static constexpr auto JsonFields() {
    using S = StatusResponse;
    return std::tuple{json::F("connected", &S::Connected),
                      json::F("assigned_ip", &S::AssignedIP, json::kOmitEmpty),
                      json::F("endpoint", &S::Endpoint, json::kOmitEmpty),
                      json::F("bytes_rx", &S::BytesRx, json::kOmitEmpty),
                      json::F("bytes_tx", &S::BytesTx, json::kOmitEmpty),
                      json::F("last_handshake_unix", &S::LastHandshake, json::kOmitEmpty),
                      json::F("kill_switch_on", &S::KillSwitchOn, json::kOmitEmpty),
                      json::F("health", &S::Health, json::kOmitEmpty),
                      json::F("dns_overridden", &S::DNSOverridden, json::kOmitEmpty),
                      json::F("mtu", &S::MTU, json::kOmitEmpty),
                      json::F("handshake_age_seconds", &S::HandshakeAgeSeconds, json::kOmitEmpty),
                      json::F("captive_portal", &S::CaptivePortal, json::kOmitEmpty)};
  }
};

// The account service, which the caller must reach while the kill switch is on and the tunnel
// is down (to get a new peer for a reconnect): its numeric addresses and its TCP port. The kill
// switch lets exactly these out, and only from the calling user's sockets.
struct ControlAccess {
  std::vector<std::string> Addresses;
  int Port = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("addresses", &ControlAccess::Addresses),
                      json::F("port", &ControlAccess::Port)};
  }
};

struct ConnectRequest {
  std::string WGConf;
  std::string PrivateKey;
  std::string EndpointIP;
  bool KillSwitch = false;
  std::string TunnelName;
  std::string PresharedKeyHex;
  std::vector<std::string> LANSubnets;
  std::optional<svcapi::ControlAccess> ControlAccess;
  static constexpr auto JsonFields() {
    using C = ConnectRequest;
    return std::tuple{json::F("wg_conf", &C::WGConf),
                      json::F("private_key", &C::PrivateKey),
                      json::F("endpoint_ip", &C::EndpointIP),
                      json::F("kill_switch", &C::KillSwitch),
                      json::F("tunnel_name", &C::TunnelName),
                      json::F("preshared_key_hex", &C::PresharedKeyHex, json::kOmitEmpty),
                      json::F("lan_subnets", &C::LANSubnets, json::kOmitEmpty),
                      json::F("control_access", &C::ControlAccess, json::kOmitEmpty)};
  }
};

struct ConnectResponse {
  std::string TunnelName;
  bool KillSwitchOn = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("tunnel_name", &ConnectResponse::TunnelName),
                      json::F("kill_switch_on", &ConnectResponse::KillSwitchOn)};
  }
};

// Values are the tunnel service's; this client always leaves it empty.
using AfterDisconnect = std::string;

struct DisconnectRequest {
  svcapi::AfterDisconnect AfterDisconnect;
  static constexpr auto JsonFields() {
    return std::tuple{
        json::F("after_disconnect", &DisconnectRequest::AfterDisconnect, json::kOmitEmpty)};
  }
};

struct DisconnectResponse {
  static constexpr auto JsonFields() { return std::tuple{}; }
};

// Wipes the key material a connect request carries (its configuration text holds the key too),
// all the capacity of each text, and leaves those texts empty.
void WipeSecrets(ConnectRequest& req);

// Frame a JSON body that is already encoded. Exposed for tests and the service stand-in.
Result<> WriteFrameBody(Writer& w, std::string_view body);
// Reads one frame's body; the caller should wipe it when it may hold keys.
Result<std::string> ReadFrameBody(Reader& r);

// Reads exactly buf.size() bytes: "EOF" when the stream ends before the first byte,
// "unexpected EOF" when it ends inside, or the transport's error.
Result<> ReadFull(Reader& r, std::span<uint8_t> buf);

Result<> WriteFrameJson(Writer& w, const wiped::Json& value);
Bytes EncodePayloadJson(const wiped::Json& value);

// Writes one frame holding the JSON of `value`, the same text json::Marshal gives. Encoding
// cannot fail with this JSON writer (invalid UTF-8 is replaced), so "svcapi: marshal: %w" has
// no path here.
template <class T>
Result<> WriteFrame(Writer& w, const T& value) {
  return WriteFrameJson(w, wiped::From(value));
}

Error UnmarshalError(const Error& cause);

// Reads one frame and decodes its body into `out`.
template <class T>
Result<> ReadFrame(Reader& r, T& out) {
  auto body = ReadFrameBody(r);
  if (!body) return Fail(body.error());
  auto res = json::Unmarshal(*body, out);
  encoding::Wipe(*body);
  if (!res) return Fail(UnmarshalError(res.error()));
  return {};
}

// The JSON text of a payload record.
template <class T>
Result<Bytes> EncodePayload(const T& value) {
  return EncodePayloadJson(wiped::From(value));
}

Error UnmarshalPayloadError(const Error& cause);

// Decodes payload bytes into `out`; empty bytes leave `out` untouched.
template <class T>
Result<> DecodePayload(std::span<const uint8_t> data, T& out) {
  if (data.empty()) return {};
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto res = json::Unmarshal(text, out); !res) return Fail(UnmarshalPayloadError(res.error()));
  return {};
}

}  // namespace norvessa::svcapi
