#include "tunnel/tunnel.h"

#include <algorithm>
#include <chrono>

#include "core/encoding.h"
#include "netaddr/netaddr.h"
#include "pqc/pqc.h"
#include "tunnelengine/tunnelengine.h"

namespace norvessa::tunnel {
namespace {

// Claim states. Every change of state_ goes through Manager::Claim:
//
//        Connect claims            Connect succeeds
//   0 or 2 ──────────────▶ 1 (connecting) ─────────────▶ 2 (connected)
//      ▲                        │ any failure, "already active" included
//      └────────────────────────┘
//   0 or 2 ──────────────▶ 3 (disconnecting) ──────────▶ 0 on every way out
//        Disconnect claims
//
// A claim while 1 or 3 fails with ErrBusy() and touches nothing. 0 and 2 are alike for a
// claim: whether a tunnel is up is told by activePub_ with the service's status, not by state.
constexpr int32_t kIdle = 0;
constexpr int32_t kConnecting = 1;
constexpr int32_t kConnected = 2;
constexpr int32_t kDisconnecting = 3;

constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr char kPlaceholder[] = "# PrivateKey = <set this on the client; never sent to server>";
constexpr std::string_view kKeyLine = "PrivateKey = ";

// The configuration text with its first placeholder line holding the key. Made in one buffer of
// its final size, so that no copy of the key is left behind in a grown or temporary one.
std::string WithPrivateKey(const std::string& conf, const std::string& key) {
  const size_t at = conf.find(kPlaceholder);
  if (at == std::string::npos) return conf;
  const std::string_view text(conf);
  std::string out;
  out.reserve(conf.size() - (sizeof kPlaceholder - 1) + kKeyLine.size() + key.size());
  out.append(text.substr(0, at));
  out.append(kKeyLine);
  out.append(key);
  out.append(text.substr(at + sizeof kPlaceholder - 1));
  return out;
}

// What the service's rules take at most; a name has a handful.
constexpr size_t kMaxControlAddresses = 16;

std::vector<std::string> SystemResolver(const std::string& host) {
  std::vector<std::string> out;
  if (auto found = netaddr::Lookup(host, kMaxControlAddresses)) {
    for (const auto& a : *found) out.push_back(netaddr::ToString(a));
  }
  return out;
}

}  // namespace

std::optional<OriginHost> ParseOrigin(std::string_view origin) {
  int port = 0;
  if (origin.starts_with("https://")) {
    origin.remove_prefix(8), port = 443;
  } else if (origin.starts_with("http://")) {
    origin.remove_prefix(7), port = 80;
  } else {
    return std::nullopt;
  }
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (origin.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = origin, rest;
  if (origin.starts_with('[')) {
    auto close = origin.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = origin.substr(1, close - 1);
    rest = origin.substr(close + 1);
  } else if (auto colon = origin.find(':'); colon != std::string_view::npos) {
    host = origin.substr(0, colon);
    rest = origin.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    port = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return OriginHost{std::string(host), port};
}

std::optional<svcapi::ControlAccess> ControlAccessFor(std::string_view origin) {
  auto o = ParseOrigin(origin);
  if (!o) return std::nullopt;
  auto addr = netaddr::ParseAddr(o->host);
  if (!addr) return std::nullopt;
  return svcapi::ControlAccess{{netaddr::ToString(*addr)}, o->port};
}

const Error& ErrBusy() {
  static const Error e("tunnel: busy; another connect/disconnect in flight");
  return e;
}

// Holds the claim for one Connect or Disconnect; on destruction the state falls back to idle
// unless the holder settled it with Succeed().
class Manager::Claim {
 public:
  static std::optional<Claim> Take(std::atomic<int32_t>& state, int32_t to) {
    int32_t seen = state.load();
    for (;;) {
      if (seen == kConnecting || seen == kDisconnecting) return std::nullopt;
      if (state.compare_exchange_weak(seen, to)) return Claim(state);
    }
  }
  Claim(Claim&& o) noexcept : state_(o.state_), settled_(o.settled_) { o.state_ = nullptr; }
  Claim(const Claim&) = delete;
  ~Claim() {
    if (state_ && !settled_) state_->store(kIdle);
  }
  void Succeed() {
    state_->store(kConnected);
    settled_ = true;
  }

 private:
  explicit Claim(std::atomic<int32_t>& s) : state_(&s) {}
  std::atomic<int32_t>* state_;
  bool settled_ = false;
};

Manager::Manager(std::shared_ptr<api::Client> api, std::shared_ptr<svcclient::Client> svc)
    : api_(std::move(api)), svc_(std::move(svc)), resolve_(SystemResolver) {}

std::optional<svcapi::ControlAccess> Manager::controlAccess(bool fresh) {
  auto o = ParseOrigin(api_->BaseURL());
  if (!o) return std::nullopt;
  if (auto numeric = ControlAccessFor(api_->BaseURL())) return numeric;
  std::optional<svcapi::ControlAccess> kept;
  {
    std::lock_guard lock(mu_);
    kept = control_;
  }
  if (fresh || !kept) {
    std::vector<std::string> found;
    for (const auto& a : resolve_ ? resolve_(o->host) : std::vector<std::string>{}) {
      auto addr = netaddr::ParseAddr(a);
      if (!addr || found.size() == kMaxControlAddresses) continue;
      std::string canonical = netaddr::ToString(*addr);
      if (std::find(found.begin(), found.end(), canonical) == found.end())
        found.push_back(std::move(canonical));
    }
    if (!found.empty()) {
      kept = svcapi::ControlAccess{std::move(found), o->port};
      std::lock_guard lock(mu_);
      control_ = kept;
    }
  }
  // The account-service client reaches the name at these addresses too: its own lookups would
  // meet the kill switch.
  if (kept) api_->PinHost(o->host, o->port, kept->Addresses);
  return kept;
}

std::shared_ptr<Manager> New(std::shared_ptr<api::Client> api,
                             std::shared_ptr<svcclient::Client> svc) {
  return std::make_shared<Manager>(std::move(api), std::move(svc));
}

Result<> Manager::Connect(const Context& ctx, const std::string& serverID) {
  auto claim = Claim::Take(state_, kConnecting);
  if (!claim) return Fail(ErrBusy());
  auto res = connectClaimed(ctx, serverID, false);
  if (res) claim->Succeed();
  return res;
}

Result<> Manager::Reconnect(const Context& ctx, const std::string& serverID) {
  auto claim = Claim::Take(state_, kConnecting);
  if (!claim) return Fail(ErrBusy());
  std::string old;
  {
    std::lock_guard lock(mu_);
    old = activePub_;
  }
  auto res = connectClaimed(ctx, serverID, true);
  if (!res) return res;
  claim->Succeed();
  if (!old.empty()) (void)api_->Disconnect(ctx, old);
  return res;
}

Result<> Manager::connectClaimed(const Context& ctx, const std::string& serverID, bool replace) {
  std::string active;
  {
    std::lock_guard lock(mu_);
    active = activePub_;
  }
  if (!active.empty() && !replace) {
    if (Status().Connected) return Fail("tunnel already active; disconnect first");
    std::lock_guard lock(mu_);
    activePub_.clear();
  }

  // Before the account service is called: a user's connect resolves its name while DNS works.
  std::optional<svcapi::ControlAccess> control;
  if (KillSwitch) control = controlAccess(!replace);

  using Clock = std::chrono::steady_clock;
  ConnectTimes times;
  auto mark = Clock::now();
  auto lap = [&mark](std::chrono::nanoseconds& into) {
    const auto now = Clock::now();
    into += now - mark;
    mark = now;
  };

  auto wg = pqc::GenerateWireGuardKey();
  if (!wg) return Fail(Error::Wrap("tunnel: gen private key", wg.error()));
  auto kp = pqc::GenerateMLKEMKeyPair();
  if (!kp) return Fail(Error::Wrap("tunnel: gen pqc kp", kp.error()));
  lap(times.keys);

  auto r = api_->ConnectPQC(ctx, wg->PublicKey, serverID, "windows", kp->EncapKeyBase64());
  if (!r) return Fail(Error::Wrap("tunnel: /v1/connect", r.error()));
  lap(times.account);

  std::string pskHex;
  if (r->PQCRequiresFinalize) {
    auto ct1 = pqc::ParseCiphertextBase64(r->PQCCiphertext1);
    if (!ct1) return Fail(Error::Wrap("tunnel: parse ct1", ct1.error()));
    auto ss1 = kp->Decapsulate(*ct1);
    if (!ss1) return Fail(Error::Wrap("tunnel: decap ct1", ss1.error()));
    auto agentKey = pqc::ParseEncapKeyBase64(r->PQCAgentEncapKey);
    if (!agentKey) return Fail(Error::Wrap("tunnel: parse agent_encap_key", agentKey.error()));
    auto enc = pqc::Encapsulate(*agentKey);
    if (!enc) return Fail(Error::Wrap("tunnel: encap against agent", enc.error()));
    std::string ct2 = pqc::EncodeCiphertextBase64(enc->ciphertext);
    lap(times.pqc);
    auto fin = api_->FinalizePQC(ctx, r->DeviceID, serverID, ct2);
    if (!fin) return Fail(Error::Wrap("tunnel: finalize-pqc", fin.error()));
    lap(times.account);
    auto psk = pqc::DerivePSK(ss1->bytes(), enc->shared_secret.bytes());
    if (!psk) return Fail(Error::Wrap("tunnel: derive psk", psk.error()));
    pskHex = encoding::HexEncode(psk->bytes());
    lap(times.pqc);
  }

  svcapi::ConnectRequest req;
  req.WGConf = WithPrivateKey(r->WGConf, wg->PrivateKey);
  req.PrivateKey = wg->PrivateKey;
  req.EndpointIP = tunnelengine::SplitHostPortHost(r->Endpoint);
  req.KillSwitch = KillSwitch;
  req.TunnelName = "Norvessa";
  req.PresharedKeyHex = std::move(pskHex);
  // A reconnect through a kill switch left on needs the account service.
  if (KillSwitch) req.ControlAccess = std::move(control);
  mark = Clock::now();
  auto sent = svc_->Connect(ctx, req);
  lap(times.service);
  // The request held the private key and the pre-shared key; nothing else needs them.
  svcapi::WipeSecrets(req);
  if (!sent) {
    // The peer is useless without a tunnel; release it and report the service's own words.
    (void)api_->Disconnect(ctx, wg->PublicKey);
    return Fail(sent.error());
  }

  std::lock_guard lock(mu_);
  activePub_ = wg->PublicKey;
  lastDeviceID_ = r->DeviceID;
  lastTimes_ = times;
  return {};
}

Result<> Manager::Disconnect(const Context& ctx) {
  auto claim = Claim::Take(state_, kDisconnecting);
  if (!claim) return Fail(ErrBusy());
  std::string pub;
  {
    std::lock_guard lock(mu_);
    pub.swap(activePub_);
  }
  // The service first, so the tunnel and its kill switch are gone before the peer is released.
  (void)svc_->Disconnect(ctx, svcapi::DisconnectRequest{});
  // With the kill switch gone DNS answers again: the account service's name is looked up anew.
  if (auto o = ParseOrigin(api_->BaseURL())) api_->PinHost(o->host, o->port, {});
  // A pooled connection was opened through the tunnel that is now gone: a request on it would
  // wait out its whole time limit and the peer would never be released.
  api_->CloseIdleConnections();
  if (!pub.empty()) (void)api_->Disconnect(ctx, pub);
  return {};
}

Status Manager::Status(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, kProbeLimit);
  auto s = svc_->Status(ctx);
  cancel();
  tunnel::Status out;
  if (!s) {
    out.Error = s.error().message();
    return out;
  }
  out.Connected = s->Connected;
  out.AssignedIP = s->AssignedIP;
  out.Endpoint = s->Endpoint;
  out.BytesRx = s->BytesRx;
  out.BytesTx = s->BytesTx;
  out.LastHandshake = s->LastHandshake;
  out.KillSwitchOn = s->KillSwitchOn;
  out.Health = s->Health;
  out.DNSOverridden = s->DNSOverridden;
  out.MTU = s->MTU;
  out.HandshakeAgeSeconds = s->HandshakeAgeSeconds;
  out.CaptivePortal = s->CaptivePortal;
  return out;
}

bool Manager::Available() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProbeLimit);
  bool ok = svc_->IsServiceReachable(ctx).has_value();
  cancel();
  return ok;
}

std::string Manager::ActiveDeviceID() {
  std::lock_guard lock(mu_);
  return lastDeviceID_;
}

ConnectTimes Manager::LastConnectTimes() {
  std::lock_guard lock(mu_);
  return lastTimes_;
}

}  // namespace norvessa::tunnel
