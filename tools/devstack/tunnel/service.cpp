/*
 * Implements a simulated tunnel service that answers svcapi request envelopes, with configurable
 * faults for tests. HandleFrame parses a frame into an Envelope and hands it to handle. handle
 * copies the current fault under mu_, then either acts out the fault or passes the request to
 * dispatch, which routes by kind to ping, status, connect or disconnect. Connect requests are
 * checked by CheckConnectRequest and ParseConf before tunnel_ is set, and status() derives growing
 * counters from how long the tunnel has been up. Key material is wiped wherever it is parsed,
 * decoded or replaced.
 */
#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/encoding.h"
#include "tunnel.h"

namespace norvessa::devstack::tunnel {

namespace {

namespace S = svcapi;
using Clock = std::chrono::steady_clock;

// Every accepted fault mode; ValidateFault rejects any mode not in this list.
constexpr std::string_view kModes[] = {"none", "refuse",      "hang",  "close",
                                       "busy", "raw_payload", "empty", "lost"};
// Assigned address reported when the configuration's [Interface] has no usable Address line.
constexpr const char* kDefaultAssignedIP = "10.64.0.2";
constexpr int64_t kHandshakeEvery = 120;  // seconds, as WireGuard rekeys

// Builds an error Response with an empty payload; callers pass a human-readable message and a
// machine code such as "bad_request".
json::Value ErrorAnswer(std::string_view message, std::string_view code) {
  S::Response r{S::kProtoVersion, std::string(message), std::string(code), {}};
  return json::ToValue(r);
}

// Encodes a record into the Response payload and leaves both error fields empty.
template <class T>
json::Value PayloadAnswer(const T& rec) {
  S::Response r{S::kProtoVersion, "", "", *S::EncodePayload(rec)};
  return json::ToValue(r);
}

json::Value BadRequest(const Error& e) {
  return ErrorAnswer("bad request: " + e.message(), "bad_request");
}

// Strips leading and trailing whitespace; the unsigned char cast keeps isspace defined for bytes
// above 127.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Case-insensitive equality; differing lengths fail before any character is compared.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The parts of a WireGuard configuration the stand-in looks at. Keys and section names are
// case-insensitive, as wg-quick reads them.
struct Conf {
  bool has_interface = false, has_peer = false, has_private_key = false;
  std::string address, peer_endpoint;
};

// Reads line by line, dropping anything after '#'. A header counts only if the whole trimmed line
// matches, so "[ Interface ]" selects no section and its keys are ignored. Only the first Address
// is kept, and the last Endpoint wins.
Conf ParseConf(std::string_view text) {
  Conf c;
  std::string_view section;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line = Trim(text.substr(0, nl));
    // On the final line without '\n', nl is npos and substr took the rest, so all remaining text
    // is consumed.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (auto hash = line.find('#'); hash != std::string::npos) line = Trim(line.substr(0, hash));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Any other bracketed header resets the section to empty, so keys that follow are skipped
      // until the next [Interface] or [Peer].
      section = IEquals(line, "[Interface]") ? "interface" : IEquals(line, "[Peer]") ? "peer" : "";
      c.has_interface |= section == "interface";
      c.has_peer |= section == "peer";
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(std::string_view(line).substr(0, eq));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    if (section == "interface" && IEquals(key, "PrivateKey") && !value.empty())
      c.has_private_key = true;
    if (section == "interface" && IEquals(key, "Address") && c.address.empty())
      c.address = value.substr(0, value.find_first_of(",/"));
    if (section == "peer" && IEquals(key, "Endpoint")) c.peer_endpoint = value;
    // Every value is wiped after use, since the PrivateKey line carries key material.
    encoding::Wipe(value);
  }
  return c;
}

// Exactly 64 hex digits in either case; the pre-shared key is checked in text form and never
// decoded.
bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char ch) {
           return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
         });
}

// A key is valid when it base64-decodes to exactly 32 bytes; the decoded bytes are wiped before
// returning.
bool IsWireGuardKey(std::string_view b64) {
  auto raw = encoding::Base64Decode(b64);
  if (!raw) return false;
  bool ok = raw->size() == 32;
  encoding::Wipe(*raw);
  return ok;
}

// "host:port" of the tunnel's peer: the service dials endpoint_ip on the configuration's port.
std::string PeerEndpoint(const std::string& ip, const std::string& conf_endpoint) {
  // With ip empty, the configuration's endpoint is used unchanged. With no colon in it, the bare
  // ip is returned. Otherwise the conf's ":port" is appended, and an IPv6 ip is bracketed, so ip X
  // with conf "host:51820" gives "[X]:51820".
  auto colon = conf_endpoint.rfind(':');
  if (ip.empty()) return conf_endpoint;
  if (colon == std::string::npos) return ip;
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host + conf_endpoint.substr(colon);
}

}  // namespace

// An empty kinds list means the fault applies to every request kind.
bool Fault::Applies(std::string_view kind) const {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Takes the fault by reference because an empty mode is rewritten to "none" before the list check.
Result<> ValidateFault(Fault& f) {
  if (f.mode.empty()) f.mode = "none";
  if (std::find(std::begin(kModes), std::end(kModes), f.mode) == std::end(kModes))
    return Fail("unknown fault mode \"" + f.mode + "\"");
  if (f.mode == "refuse" && f.message.empty()) return Fail("a refusal needs a message");
  if (f.delay_ms < 0) return Fail("delay_ms must not be negative");
  // carry_out is only meaningful for modes whose answer never reaches the caller or is replaced by
  // a refusal.
  if (f.carry_out && f.mode != "refuse" && f.mode != "hang" && f.mode != "close")
    return Fail("carry_out applies to refuse, hang and close only");
  return {};
}

// Checks run in order and the first failure wins, so a configuration lacking both sections reports
// only the missing [Interface].
std::optional<Refusal> CheckConnectRequest(const S::ConnectRequest& req) {
  if (Trim(req.WGConf).empty())
    return Refusal{"The tunnel configuration is empty.", "invalid_config"};
  Conf c = ParseConf(req.WGConf);
  if (!c.has_interface)
    return Refusal{"The tunnel configuration has no [Interface] section.", "invalid_config"};
  if (!c.has_peer)
    return Refusal{"The tunnel configuration has no [Peer] section.", "invalid_config"};
  if (!c.has_private_key)
    return Refusal{"The tunnel configuration has no private key.", "invalid_config"};
  if (!IsWireGuardKey(req.PrivateKey))
    return Refusal{"The private key is not a valid WireGuard key.", "invalid_private_key"};
  if (!req.PresharedKeyHex.empty() && !IsHex64(req.PresharedKeyHex))
    return Refusal{"The pre-shared key is not 64 hexadecimal digits.", "invalid_preshared_key"};
  return std::nullopt;
}

Service::Service(std::string version, Fault fault)
    : version_(std::move(version)), started_(Clock::now()), fault_(std::move(fault)) {}

// Stored connect requests hold keys, so both are wiped when the service goes away.
Service::~Service() {
  if (accepted_) S::WipeSecrets(*accepted_);
  if (received_) S::WipeSecrets(*received_);
}

// Locked because the admin channel can change fault_ while the server polls this.
bool Service::Busy() const {
  std::lock_guard lock(mu_);
  return fault_.mode == "busy";
}

Answer Service::HandleFrame(std::string_view body) {
  S::Envelope env;
  auto parsed = json::Unmarshal(body, env);
  // Unparsable frames are counted under "invalid" and never reach handle or the fault logic.
  if (!parsed) {
    std::lock_guard lock(mu_);
    counts_["invalid"]++;
    return Answer{Answer::kReply, BadRequest(S::UnmarshalError(parsed.error())), 0};
  }
  Answer a = handle(env);
  // The payload may hold connect secrets, so it is wiped once the answer has been built.
  encoding::Wipe(env.Payload.data);
  return a;
}

// The fault is copied under mu_ so an admin change made mid-request does not affect this request;
// dispatch then runs without the lock and takes it itself where needed.
Answer Service::handle(const S::Envelope& env) {
  Fault f;
  {
    std::lock_guard lock(mu_);
    // Counts every kind as sent, unknown ones included, before any fault acts.
    counts_[env.Kind]++;
    if (fault_.Applies(env.Kind)) f = fault_;
  }
  // The delay travels with every action, so a hang or close also waits first.
  Answer a{Answer::kReply, {}, f.delay_ms};
  // Runs before the fault branches, so with carry_out a connect brings the tunnel up even though
  // the caller sees a hang, close or refusal.
  if (f.carry_out) (void)dispatch(env);  // done, but its answer never reaches the caller
  if (f.mode == "hang") return a.action = Answer::kHang, a;
  if (f.mode == "close") return a.action = Answer::kClose, a;
  if (f.mode == "refuse") return a.body = ErrorAnswer(f.message, f.code), a;
  if (f.mode == "empty")
    return a.body = json::ToValue(S::Response{S::kProtoVersion, "", "", {}}), a;
  a.body = dispatch(env);
  // The tunnel is cleared only after dispatch built a successful-looking answer, so the next
  // status reports it down.
  if (f.mode == "lost" && env.Kind == S::kKindConnect) {
    std::lock_guard lock(mu_);
    tunnel_ = Tunnel{};  // answered as done, and gone before anyone asks
  }
  if (f.mode == "raw_payload" && a.body.contains("payload")) {
    // The answer record as a JSON object where the base64 string belongs.
    S::Response r;
    (void)json::FromValue(a.body, r);
    // If the payload bytes are not valid JSON, the body keeps its encoded payload.
    if (auto raw = json::Parse(r.Payload.view())) a.body["payload"] = std::move(*raw);
  }
  return a;
}

json::Value Service::dispatch(const S::Envelope& env) {
  const auto payload = std::span<const uint8_t>(env.Payload.data);
  if (env.Kind == S::kKindPing) {
    auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
    return PayloadAnswer(S::PingResponse{version_, up.count()});
  }
  if (env.Kind == S::kKindStatus) {
    // status() reads tunnel_ and requires mu_ to be held by its caller.
    std::lock_guard lock(mu_);
    return PayloadAnswer(status());
  }
  if (env.Kind == S::kKindConnect) {
    S::ConnectRequest req;
    auto r = S::DecodePayload(payload, req);
    // A payload that fails to decode still has its partially filled request wiped.
    auto answer = r ? connect(req) : BadRequest(r.error());
    S::WipeSecrets(req);
    return answer;
  }
  if (env.Kind == S::kKindDisconnect) {
    S::DisconnectRequest req;
    // The request is decoded only to validate it; the tunnel is reset even if it was already down,
    // so repeated disconnects all succeed.
    if (auto r = S::DecodePayload(payload, req); !r) return BadRequest(r.error());
    std::lock_guard lock(mu_);
    tunnel_ = Tunnel{};
    return PayloadAnswer(S::DisconnectResponse{});
  }
  return ErrorAnswer("unknown request kind \"" + env.Kind + "\"", "unknown_kind");
}

// Wipes the previous request's secrets before it is overwritten with a copy of the new one.
void Service::record(std::optional<S::ConnectRequest>& slot, const S::ConnectRequest& req) {
  if (slot) S::WipeSecrets(*slot);
  slot = req;
}

json::Value Service::connect(const S::ConnectRequest& req) {
  // Checked before taking mu_ because it reads only the request.
  auto refusal = CheckConnectRequest(req);
  std::lock_guard lock(mu_);
  // Every connect is recorded in received_, refused or not; accepted_ holds only those that
  // brought the tunnel up.
  record(received_, req);
  if (refusal) return ErrorAnswer(refusal->message, refusal->code);
  record(accepted_, req);
  Conf c = ParseConf(req.WGConf);
  // A fresh Tunnel resets health to "ok" and clears the DNS and captive-portal flags that the
  // admin channel may have set.
  tunnel_ = Tunnel{true,
                   c.address.empty() ? kDefaultAssignedIP : c.address,
                   PeerEndpoint(req.EndpointIP, c.peer_endpoint),
                   req.KillSwitch,
                   Clock::now(),
                   int64_t(std::time(nullptr))};
  return PayloadAnswer(S::ConnectResponse{req.TunnelName, req.KillSwitch});
}

S::StatusResponse Service::status() const {
  // A down tunnel reports a default response, with Connected false.
  if (!tunnel_.up) return {};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tunnel_.since);
  int64_t elapsed = ms.count();
  // Counters grow with time so pollers see traffic; the first handshake is at connect.
  S::StatusResponse s;
  s.Connected = true;
  s.AssignedIP = tunnel_.assigned_ip;
  s.Endpoint = tunnel_.endpoint;
  // After 250000 ms up, BytesRx = 1480 + 250000*13 = 3251480.
  s.BytesRx = 1480 + elapsed * 13;
  s.BytesTx = 920 + elapsed * 5;
  // Handshakes fall on 120-second steps from connect; 250000 ms up gives 250 s, 250/120 = 2 steps,
  // so since_unix + 240.
  s.LastHandshake = tunnel_.since_unix + (elapsed / 1000 / kHandshakeEvery) * kHandshakeEvery;
  s.KillSwitchOn = tunnel_.kill_switch;
  s.Health = tunnel_.health;
  s.DNSOverridden = tunnel_.dns_overridden;
  s.CaptivePortal = tunnel_.captive_portal;
  s.MTU = 1420;
  // Clamped at zero in case the wall clock moved back since connect.
  s.HandshakeAgeSeconds = std::max<int64_t>(0, int64_t(std::time(nullptr)) - s.LastHandshake);
  return s;
}

}  // namespace norvessa::devstack::tunnel
