// The /v1 endpoints over the in-memory accounts. Every handler runs with mu_ held.
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <strings.h>

#include <algorithm>
#include <charconv>

#include "account.h"
#include "core/encoding.h"
#include "realexit.h"

namespace norvessa::devstack::account {
namespace {

namespace J = norvessa::json;

// Sessions expire 24 hours after login; the expiry is fixed when the session is created and never
// extended.
constexpr auto kSessionTTL = std::chrono::hours(24);
// A login that would go beyond 32 live sessions for one user first revokes that user's oldest
// session.
constexpr size_t kMaxSessionsPerUser = 32;
// A connect that would go beyond 16 devices for one user first drops that user's device with the
// lowest Seq.
constexpr size_t kMaxDevicesPerUser = 16;
// Cap on excluded address ranges in one request, enforced by CheckCIDRs.
constexpr size_t kMaxCIDRs = 64;
// Cap on allowlist size; re-adding a domain already listed still succeeds when the list is full.
constexpr size_t kMaxDomains = 1000;
// Audit entries kept per user; the log is newest first, so the oldest entry falls off the back.
constexpr size_t kMaxAudit = 500;
// Written into the generated configuration where a private key would go, since the service never
// holds the client's private key.
constexpr const char* kPrivateKeyLine =
    "# PrivateKey = <set this on the client; never sent to server>";
// Appended by WithPort when a server endpoint names no port.
constexpr const char* kDefaultWGPort = "51820";

struct logoutRequest {
  std::string RefreshToken;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("refresh_token", &logoutRequest::RefreshToken)};
  }
};

// pqc_encap_key is the only optional member: Connect does not require it, and when it is empty the
// connect is classic.
struct connectRequest {
  std::string Platform;
  std::string PQCEncapKey;
  std::string PublicKey;
  std::string ServerID;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("platform", &connectRequest::Platform),
                      J::F("pqc_encap_key", &connectRequest::PQCEncapKey),
                      J::F("public_key", &connectRequest::PublicKey),
                      J::F("server_id", &connectRequest::ServerID)};
  }
};

struct finalizeRequest {
  std::string Ciphertext2;
  std::string DeviceID;
  std::string ServerID;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ciphertext2", &finalizeRequest::Ciphertext2),
                      J::F("device_id", &finalizeRequest::DeviceID),
                      J::F("server_id", &finalizeRequest::ServerID)};
  }
};

struct disconnectRequest {
  std::string PublicKey;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("public_key", &disconnectRequest::PublicKey)};
  }
};

// On defaults to false, but the handler requires "on", so a missing member is refused rather than
// read as false.
struct dnsFilterRequest {
  bool On = false;
  static constexpr auto JsonFields() { return std::tuple{J::F("on", &dnsFilterRequest::On)}; }
};

struct cidrsRequest {
  std::vector<std::string> CIDRs;
  static constexpr auto JsonFields() { return std::tuple{J::F("cidrs", &cidrsRequest::CIDRs)}; }
};

struct domainRequest {
  std::string Domain;
  static constexpr auto JsonFields() { return std::tuple{J::F("domain", &domainRequest::Domain)}; }
};

Reply Validation(std::string_view message) { return ErrorReply(400, "validation", message); }
Reply NotFound(std::string_view message) { return ErrorReply(404, "not_found", message); }

// Decodes the body into `out`. Members in `required` must be present and not null, and a text
// among them not empty; members in `present` must be present (null allowed).
template <class T>
std::optional<Reply> DecodeBody(const httplib::Request& req, T& out,
                                std::initializer_list<const char*> required,
                                std::initializer_list<const char*> present = {}) {
  auto v = ObjectBody(req);
  if (!v) return Validation(v.error().message());
  // The required check rejects a missing member, null or "" but lets false and 0 through, so
  // {"on": false} passes; present is for members that must appear but may be empty or null, such
  // as an empty cidrs list.
  for (const char* k : required) {
    auto it = v->find(k);
    if (it == v->end() || it->is_null() ||
        (it->is_string() && it->template get_ref<const std::string&>().empty()))
      return Validation(std::string("missing field \"") + k + "\"");
  }
  for (const char* k : present) {
    if (!v->contains(k)) return Validation(std::string("missing field \"") + k + "\"");
  }
  // Type mismatches found while decoding, such as a number where text is expected, also become 400
  // validation answers.
  if (auto r = json::FromValue(*v, out); !r) return Validation(r.error().message());
  return std::nullopt;
}

std::optional<Reply> CheckCIDRs(const std::vector<std::string>& cidrs) {
  // The count is checked before any range, so 65 ranges are refused as too many even when every
  // one of them is valid.
  if (cidrs.size() > kMaxCIDRs)
    return Validation("at most " + std::to_string(kMaxCIDRs) + " address ranges");
  for (const auto& c : cidrs) {
    if (!ValidCIDR(c)) return Validation("invalid CIDR \"" + c + "\"");
  }
  return std::nullopt;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Compares digests so neither the length nor the first difference shows in the timing.
bool PasswordMatches(std::string_view given, std::string_view stored) {
  // Hashing first makes both sides 32 bytes whatever their lengths, so CRYPTO_memcmp always
  // compares the same amount of data; both digests are wiped before returning.
  auto a = Digest(given), b = Digest(stored);
  bool same = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  encoding::Wipe(a);
  encoding::Wipe(b);
  return same;
}

std::string WithPort(const std::string& endpoint) {
  if (endpoint.starts_with("["))
    return endpoint.find("]:") != std::string::npos ? endpoint : endpoint + ":" + kDefaultWGPort;
  size_t colons = std::count(endpoint.begin(), endpoint.end(), ':');
  if (colons == 1) return endpoint;
  if (colons == 0) return endpoint + ":" + kDefaultWGPort;
  return "[" + endpoint + "]:" + kDefaultWGPort;
}

// RFC 3339 in UTC to the second with a trailing Z. gmtime_r writes into the local tm, which avoids
// the shared static buffer used by gmtime.
std::string Time3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Overwrites the bytes and then empties the string, so the old contents do not stay in the buffer
// and the string no longer matches any map key.
void WipeString(std::string& s) {
  encoding::Wipe(s);
  s.clear();
}

}  // namespace

// A device dropped from devices_ by a disconnect, a reconnect, the device cap or a reset has its
// pre-shared key wiped here.
Device::~Device() { encoding::Wipe(PSK); }

// Built on first use and shared by all threads, so each regex is compiled only once. A ([^/]+)
// group captures one path segment, which the handler reads as c.m[1]. auth marks routes that need
// a signed-in session; logout does not need one, because it names its session by the refresh token
// in the body.
const std::vector<Service::Route>& Service::Routes() {
  static const std::vector<Route> routes = [] {
    struct Row {
      const char* method;
      const char* pattern;
      bool auth;
      Handler fn;
    };
    const Row rows[] = {
        {"POST", "/v1/auth/login", false, &Service::Login},
        {"POST", "/v1/auth/logout", false, &Service::Logout},
        {"GET", "/v1/account/me", true, &Service::GetMe},
        {"GET", "/v1/servers", true, &Service::ListServers},
        {"POST", "/v1/connect", true, &Service::Connect},
        {"POST", "/v1/connect/finalize-pqc", true, &Service::FinalizePQC},
        {"POST", "/v1/disconnect", true, &Service::Disconnect},
        {"GET", "/v1/whatismyip", true, &Service::WhatIsMyIP},
        {"GET", "/v1/account/bandwidth/today", true, &Service::BandwidthToday},
        {"GET", "/v1/account/sessions", true, &Service::ListSessions},
        {"DELETE", "/v1/account/sessions/([^/]+)", true, &Service::RevokeSession},
        {"GET", "/v1/account/audit", true, &Service::ListAudit},
        {"GET", "/v1/account/devices/([^/]+)/dns", true, &Service::GetDevicePrefs},
        {"PUT", "/v1/account/devices/([^/]+)/dns-filter", true, &Service::SetDeviceDNSFilter},
        {"PUT", "/v1/account/devices/([^/]+)/excluded-cidrs", true,
         &Service::SetDeviceExcludedCIDRs},
        {"GET", "/v1/account/dns-allowlist", true, &Service::GetAllowlist},
        {"POST", "/v1/account/dns-allowlist", true, &Service::AddAllowlistDomain},
        {"DELETE", "/v1/account/dns-allowlist/([^/]+)", true, &Service::RemoveAllowlistDomain},
        {"GET", "/v1/account/prefs", true, &Service::GetUserPrefs},
        {"PUT", "/v1/account/prefs", true, &Service::SetUserPrefs},
    };
    std::vector<Route> out;
    for (const Row& r : rows) out.push_back(Route{r.method, std::regex(r.pattern), r.auth, r.fn});
    return out;
  }();
  return routes;
}

// The real exit gets the new seed first. Tokens are then wiped before their sessions go, every
// device is dropped (wiping its PSK), and users are rebuilt from the seed with no live sessions;
// sessions listed in the seed stay in each user's seed record.
void Service::ResetLocked(Seed seed) {
  if (real_exit_) real_exit_->Apply(seed);
  for (auto& [id, s] : sessions_) {
    WipeString(s.AccessToken);
    WipeString(s.RefreshToken);
  }
  sessions_.clear();
  access_.clear();
  refresh_.clear();
  devices_.clear();
  users_.clear();
  for (auto& u : seed.Users) users_[u.ID] = User{u, {}};
  seed_ = std::move(seed);
}

User* Service::FindUserByID(const std::string& id) {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

// Another user's device gives null, the same result as an unknown ID, so callers answer 404
// without showing that the ID exists.
Device* Service::FindDevice(const std::string& user_id, const std::string& device_id) {
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second->UserID != user_id) return nullptr;
  return it->second.get();
}

// Linear search over the seed's servers; the returned pointer stays valid until a reset replaces
// seed_.
const api::ServerEntry* Service::FindServer(const std::string& id) const {
  for (const auto& s : seed_.Servers) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::string Service::AllocateIP() const {
  for (int n = 2; n < 65534; ++n) {
    std::string ip = "10.64." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    if (n % 256 == 0 || n % 256 == 255) continue;
    bool used = std::any_of(devices_.begin(), devices_.end(),
                            [&](const auto& d) { return d.second->AssignedIP == ip; });
    if (!used) return ip;
  }
  return "10.64.255.254";
}

// The index entries are erased while the tokens are still intact, because after wiping they would
// no longer find their keys; an unknown ID does nothing.
void Service::RevokeLocked(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  access_.erase(s.AccessToken);
  refresh_.erase(s.RefreshToken);
  if (User* u = FindUserByID(s.UserID)) std::erase(u->SessionIDs, session_id);
  WipeString(s.AccessToken);
  WipeString(s.RefreshToken);
  sessions_.erase(it);
}

// The new entry's ID is one above the largest existing ID, or 1 for an empty log, so IDs 3 and 7
// give 8. Entries go in at the front, newest first, and past 500 entries the last (oldest) is
// dropped.
void Service::AuditLocked(User& u, std::string event, std::map<std::string, json::Value> metadata) {
  auto& log = u.Seed.Audit;
  int64_t id = 1;
  for (const auto& e : log) id = std::max(id, e.ID + 1);
  log.insert(log.begin(), api::AuditEntry{id, std::move(event), std::move(metadata), Now3339()});
  if (log.size() > kMaxAudit) log.pop_back();
}

// A full-tunnel client configuration with the device's /32 address, the seed's resolver, the
// server's key and its endpoint with a port; the private key line is only a placeholder comment.
std::string Service::WGConf(const Device& d, const api::ServerEntry& s) const {
  return std::string("[Interface]\n") + kPrivateKeyLine + "\nAddress = " + d.AssignedIP +
         "/32\nDNS = " + seed_.DNS + "\n\n[Peer]\nPublicKey = " + s.WGPublicKey +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + WithPort(s.Endpoint) +
         "\nPersistentKeepalive = 25\n";
}

Reply Service::Login(const Call& c) {
  api::loginRequest in;
  if (auto bad = DecodeBody(c.req, in, {"email", "password"})) return *bad;
  // E-mails compare without regard to case; if several users matched, the last one in users_ would
  // be taken.
  User* found = nullptr;
  for (auto& [id, u] : users_) {
    if (strcasecmp(u.Seed.Email.c_str(), in.Email.c_str()) == 0) found = &u;
  }
  // An unknown e-mail costs the same comparison as a wrong password.
  bool ok = PasswordMatches(in.Password, found ? found->Seed.Password : std::string(32, '\0'));
  WipeString(in.Password);
  // An unknown e-mail and a wrong password get the same 401, and the unverified check comes after
  // it, so a 403 is only ever given for a correct password.
  if (!found || !ok) return ErrorReply(401, "invalid_credentials", "invalid email or password");
  User& u = *found;
  if (!u.Seed.EmailVerified)
    return ErrorReply(403, "email_unverified", "verify your email address before signing in");
  // At the session cap, the oldest live session (the front of SessionIDs) is revoked to make room
  // for the new one.
  if (u.SessionIDs.size() >= kMaxSessionsPerUser) RevokeLocked(u.SessionIDs.front());

  auto now = std::chrono::system_clock::now();
  Session s{"sess_" + RandomHex(8),
            u.Seed.ID,
            RandomHex(32),
            RandomHex(32),
            c.req.get_header_value("User-Agent"),
            c.req.remote_addr,
            Time3339(now),
            Time3339(now + kSessionTTL),
            now + kSessionTTL};
  // The access token finds its session through access_, and the refresh token finds it through
  // refresh_; both maps point at the same session ID.
  access_[s.AccessToken] = s.ID;
  refresh_[s.RefreshToken] = s.ID;
  u.SessionIDs.push_back(s.ID);
  api::tokenPair out{s.AccessToken, s.RefreshToken, api::Timestamp{s.ExpiresAt}};
  // Audited while s is still local, because the next line moves it into sessions_.
  AuditLocked(u, "login", {{"ip", s.CreatedIP}, {"user_agent", s.UserAgent}});
  sessions_.emplace(s.ID, std::move(s));
  // The tokens are wiped from out once the body is built; the body itself still carries them to
  // the client.
  Reply r = JsonReply(out);
  WipeString(out.AccessToken);
  WipeString(out.RefreshToken);
  return r;
}

Reply Service::Logout(const Call& c) {
  logoutRequest in;
  if (auto bad = DecodeBody(c.req, in, {"refresh_token"})) return *bad;
  // An unknown or already revoked token is not an error: the session is over either way.
  if (auto it = refresh_.find(in.RefreshToken); it != refresh_.end()) {
    std::string sid = it->second;
    // sessions_.at relies on every refresh_ entry naming a live session, which Login, RevokeLocked
    // and ResetLocked keep true. The audit comes first because RevokeLocked erases the session and
    // its UserID.
    if (User* u = FindUserByID(sessions_.at(sid).UserID)) AuditLocked(*u, "logout", {});
    RevokeLocked(sid);
  }
  WipeString(in.RefreshToken);
  return NoContent();
}

Reply Service::GetMe(const Call& c) {
  const SeedUser& u = c.user->Seed;
  return JsonReply(api::Me{u.ID, u.Email, u.Tier, u.EmailVerified, u.CreatedAt});
}

Reply Service::ListServers(const Call&) {
  // Returns the seed's server list as it is, wrapped as {"servers": [...]}.
  return Reply{200, json::Value{{"servers", json::ToValue(seed_.Servers)}}.dump()};
}

Reply Service::Connect(const Call& c) {
  connectRequest in;
  if (auto bad = DecodeBody(c.req, in, {"platform", "public_key", "server_id"})) return *bad;
  // The key, the server and then key ownership are checked, in that order; a key registered to
  // another account is refused before anything changes.
  if (!ValidWGKey(in.PublicKey))
    return Validation("public_key must be the standard base64 of 32 bytes");
  const api::ServerEntry* server = FindServer(in.ServerID);
  if (server == nullptr) return Validation("unknown server \"" + in.ServerID + "\"");
  for (const auto& [id, d] : devices_) {
    if (d->PublicKey == in.PublicKey && d->UserID != c.user->Seed.ID)
      return Validation("public_key is registered to another account");
  }

  api::ConnectResponse out;
  std::unique_ptr<PQCPending> pending;
  // The exchange starts only when the client sent a key and this build has the primitives;
  // otherwise the connect goes ahead as a classic one with no post-quantum fields set.
  if (!in.PQCEncapKey.empty() && PQCAvailable()) {
    auto start = PQCBegin(in.PQCEncapKey);
    if (!start) return Validation(Error::Wrap("pqc_encap_key", start.error()).message());
    out.PQCAgentEncapKey = std::move(start->AgentEncapKeyB64);
    out.PQCCiphertext1 = std::move(start->Ciphertext1B64);
    out.PQCRequiresFinalize = true;
    pending = std::move(start->Pending);
  }

  // A reconnect with the same key replaces its old device; past the cap the oldest goes.
  std::erase_if(devices_, [&](const auto& e) { return e.second->PublicKey == in.PublicKey; });
  // Seq is one above the highest Seq among all users' devices, so it orders connects across
  // everyone; the count and the oldest are taken over this user's devices only. With 16 owned
  // devices, the one with the lowest Seq is erased before the new device is added.
  uint64_t next_seq = 1;
  const Device* oldest = nullptr;
  size_t owned = 0;
  for (const auto& [id, d] : devices_) {
    next_seq = std::max(next_seq, d->Seq + 1);
    if (d->UserID != c.user->Seed.ID) continue;
    ++owned;
    if (!oldest || d->Seq < oldest->Seq) oldest = d.get();
  }
  if (owned >= kMaxDevicesPerUser && oldest) devices_.erase(oldest->ID);

  auto d = std::make_unique<Device>();
  d->ID = "dev_" + RandomHex(8);
  d->UserID = c.user->Seed.ID;
  d->ServerID = server->ID;
  d->PublicKey = in.PublicKey;
  d->Platform = in.Platform;
  // Allocated after the replaced and capped devices are gone, so their addresses can be handed out
  // again.
  d->AssignedIP = AllocateIP();
  d->CreatedAt = Now3339();
  // The device's prefs are a copy of the user's prefs at connect time; a later SetUserPrefs does
  // not change devices that already exist.
  d->Prefs = api::DevicePrefs{c.user->Seed.Prefs.DNSFilterOn, c.user->Seed.Prefs.ExcludedCIDRs};
  d->Pending = std::move(pending);
  d->Seq = next_seq;

  out.DeviceID = d->ID;
  out.AssignedIP = d->AssignedIP;
  out.ServerPubKey = server->WGPublicKey;
  out.Endpoint = server->Endpoint;
  out.DNS = seed_.DNS;
  out.AllowedIPs = "0.0.0.0/0, ::/0";
  out.WGConf = WGConf(*d, *server);
  if (real_exit_ && !d->Pending) {  // a classic connect: the peer has no pre-shared key
    // If the exit refuses the peer, the 502 is returned before the audit and the insert, so no
    // device is recorded for this connect.
    if (auto r = real_exit_->AddPeer(d->PublicKey, d->AssignedIP, {}); !r)
      return ErrorReply(502, "exit_unavailable", r.error().message());
  }
  AuditLocked(*c.user, "connect", {{"server_id", server->ID}, {"device_id", d->ID}});
  devices_.emplace(d->ID, std::move(d));
  return JsonReply(out);
}

Reply Service::FinalizePQC(const Call& c) {
  finalizeRequest in;
  if (auto bad = DecodeBody(c.req, in, {"ciphertext2", "device_id", "server_id"})) return *bad;
  // Finishing needs the caller's own device, the same server and a pending exchange, checked in
  // that order.
  Device* d = FindDevice(c.user->Seed.ID, in.DeviceID);
  if (d == nullptr) return NotFound("no such device");
  if (d->ServerID != in.ServerID) return Validation("server_id does not match the device");
  if (d->Pending == nullptr) return Validation("the device has no post-quantum exchange to finish");
  auto psk = d->Pending->Finish(in.Ciphertext2);
  if (!psk) return Validation(Error::Wrap("ciphertext2", psk.error()).message());
  d->PSK = std::move(*psk);
  // The pending state is dropped once the key is derived, so a second finalize for the same device
  // is refused. With a real exit, the peer is added only at this point, together with its
  // pre-shared key.
  d->Pending.reset();
  if (real_exit_) {
    if (auto r = real_exit_->AddPeer(d->PublicKey, d->AssignedIP, d->PSK); !r)
      return ErrorReply(502, "exit_unavailable", r.error().message());
  }
  return NoContent();
}

Reply Service::Disconnect(const Call& c) {
  disconnectRequest in;
  if (auto bad = DecodeBody(c.req, in, {"public_key"})) return *bad;
  // Only the caller's own device with this key matches; another user's key gets the same 404 as an
  // unknown one.
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) {
    return e.second->PublicKey == in.PublicKey && e.second->UserID == c.user->Seed.ID;
  });
  if (it == devices_.end()) return NotFound("no device with this public key");
  AuditLocked(*c.user, "disconnect", {{"device_id", it->second->ID}});
  // The exit's result is ignored: the device is removed and 204 is returned even if removing the
  // peer fails.
  if (real_exit_) (void)real_exit_->RemovePeer(it->second->PublicKey);
  devices_.erase(it);
  return NoContent();
}

Reply Service::WhatIsMyIP(const Call& c) {
  // The latest device is the caller's device with the highest Seq. With no device, or when its
  // server is not in the seed, the country is the seed's default.
  const Device* latest = nullptr;
  for (const auto& [id, d] : devices_) {
    if (d->UserID == c.user->Seed.ID && (!latest || d->Seq > latest->Seq)) latest = d.get();
  }
  const api::ServerEntry* s = latest ? FindServer(latest->ServerID) : nullptr;
  return JsonReply(
      api::WhatIsMyIPResponse{c.req.remote_addr, s ? s->CountryCode : seed_.DefaultCountry});
}

Reply Service::BandwidthToday(const Call& c) { return JsonReply(c.user->Seed.Bandwidth); }

Reply Service::ListSessions(const Call& c) {
  std::vector<api::SessionEntry> list;
  const auto& ids = c.user->SessionIDs;
  // Live sessions come newest first, because SessionIDs is kept newest last, and the session
  // making this call is marked current; sessions from the seed follow in the order they were
  // written.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const Session& s = sessions_.at(*it);
    list.push_back(api::SessionEntry{s.ID, s.UserAgent, s.CreatedIP, s.CreatedAt, "", s.ExpiresAt,
                                     s.ID == c.session->ID});
  }
  for (const auto& s : c.user->Seed.Sessions) list.push_back(s);
  return Reply{200, json::Value{{"sessions", json::ToValue(list)}}.dump()};
}

Reply Service::RevokeSession(const Call& c) {
  const std::string id = c.m[1];
  auto& ids = c.user->SessionIDs;
  // Only IDs in the caller's own list are revoked, so another user's session ID gets a 404;
  // revoking the session in use is allowed.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
    RevokeLocked(id);
    return NoContent();
  }
  auto& seeded = c.user->Seed.Sessions;
  // Seeded sessions exist only as display records, so revoking one just removes it from the list.
  if (std::erase_if(seeded, [&](const auto& s) { return s.ID == id; }) > 0) return NoContent();
  return NotFound("no such session");
}

Reply Service::ListAudit(const Call& c) {
  const auto& log = c.user->Seed.Audit;
  size_t n = log.size();
  if (c.req.has_param("limit")) {
    std::string v = c.req.get_param_value("limit");
    long long limit = 0;
    // from_chars must consume the whole text, so "3x" or "" gives a 400. A limit of 0 or less
    // returns the whole log, and a limit above its size is clipped; with 10 entries, limit=3 gives
    // the three newest.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
    if (ec != std::errc() || p != v.data() + v.size()) return Validation("limit must be a number");
    if (limit > 0) n = std::min<size_t>(n, static_cast<size_t>(limit));
  }
  std::vector<api::AuditEntry> out(log.begin(), log.begin() + static_cast<ptrdiff_t>(n));
  return Reply{200, json::Value{{"events", json::ToValue(out)}}.dump()};
}

Reply Service::GetDevicePrefs(const Call& c) {
  Device* d = FindDevice(c.user->Seed.ID, c.m[1]);
  if (d == nullptr) return NotFound("no such device");
  return JsonReply(d->Prefs);
}

Reply Service::SetDeviceDNSFilter(const Call& c) {
  // The device is looked up before the body is read, so an unknown device gets a 404 even when the
  // body is also bad.
  Device* d = FindDevice(c.user->Seed.ID, c.m[1]);
  if (d == nullptr) return NotFound("no such device");
  dnsFilterRequest in;
  if (auto bad = DecodeBody(c.req, in, {"on"})) return *bad;
  d->Prefs.DNSFilterOn = in.On;
  return NoContent();
}

Reply Service::SetDeviceExcludedCIDRs(const Call& c) {
  Device* d = FindDevice(c.user->Seed.ID, c.m[1]);
  if (d == nullptr) return NotFound("no such device");
  cidrsRequest in;
  // cidrs must be present but may be an empty list, which clears the exclusions; the updated prefs
  // are returned.
  if (auto bad = DecodeBody(c.req, in, {}, {"cidrs"})) return *bad;
  if (auto bad = CheckCIDRs(in.CIDRs)) return *bad;
  d->Prefs.ExcludedCIDRs = std::move(in.CIDRs);
  return JsonReply(d->Prefs);
}

Reply Service::GetAllowlist(const Call& c) {
  return JsonReply(api::AllowlistResponse{c.user->Seed.Allowlist});
}

Reply Service::AddAllowlistDomain(const Call& c) {
  domainRequest in;
  // "domain" only has to be present, so a blank value reaches NormalizeDomain and gets its own
  // "required" message.
  if (auto bad = DecodeBody(c.req, in, {}, {"domain"})) return *bad;
  auto domain = NormalizeDomain(in.Domain);
  if (!domain) {
    bool blank = in.Domain.find_first_not_of(" \t\r\n") == std::string::npos;
    return Validation(blank ? "domain is required" : "invalid domain \"" + in.Domain + "\"");
  }
  auto& list = c.user->Seed.Allowlist;
  // Adding a domain that is already listed changes nothing and still succeeds, even when the list
  // is full; only a new domain counts against kMaxDomains.
  if (std::find(list.begin(), list.end(), *domain) == list.end()) {
    if (list.size() >= kMaxDomains) return Validation("the allowlist is full");
    list.push_back(*domain);
  }
  return JsonReply(api::AllowlistResponse{list});
}

Reply Service::RemoveAllowlistDomain(const Call& c) {
  // The path segment is normalized the same way as an added domain, so "Example.COM" removes
  // "example.com"; an invalid name gets the same 404 as one that is not listed.
  auto domain = NormalizeDomain(c.m[1].str());
  auto& list = c.user->Seed.Allowlist;
  if (!domain || std::erase(list, *domain) == 0) return NotFound("domain is not in the allowlist");
  return JsonReply(api::AllowlistResponse{list});
}

Reply Service::GetUserPrefs(const Call& c) { return JsonReply(c.user->Seed.Prefs); }

Reply Service::SetUserPrefs(const Call& c) {
  api::UserPrefs in;
  // Both booleans must be present, though false is accepted, and excluded_cidrs must appear but
  // may be empty; the body replaces the user's prefs as a whole.
  if (auto bad = DecodeBody(c.req, in, {"dns_filter_on", "lan_access_enabled"}, {"excluded_cidrs"}))
    return *bad;
  if (auto bad = CheckCIDRs(in.ExcludedCIDRs)) return *bad;
  c.user->Seed.Prefs = std::move(in);
  return JsonReply(c.user->Seed.Prefs);
}

}  // namespace norvessa::devstack::account
