/*
 * Implements the account-service client. Every endpoint builds an optional JSON body and passes
 * through get or send into do_. do_ refuses a non-https origin, serialises the body, attaches the
 * bearer token read under mu_ and runs the transport round trip, with one retry for a GET. A
 * status of 400 or more becomes an APIError payload; otherwise the answer's first JSON value is
 * decoded into the caller's record through Into. Login and RestoreFromStore fill access_ and
 * refresh_, Logout empties them, and PinHost replaces pin_; request bodies, decoded answers and
 * token copies are wiped after use.
 */
#include "api/api.h"

#include <fmt/format.h>

#include <cctype>

#include "api/transport.h"
#include "core/encoding.h"

namespace norvessa::api {
namespace {

// The pause between a GET's failed first attempt and its retry; if ctx.Sleep returns true during
// it, the call ends with the wrapped transport error.
constexpr auto kRetryPause = std::chrono::milliseconds(250);

// Strings inside a decoded answer may be tokens; they are overwritten before the value goes.
void WipeStrings(json::Value& v) {
  if (v.is_string()) {
    encoding::Wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    // Iterating a structured value visits array elements and object member values, so every string
    // leaf at any depth is wiped; object keys are not visited, and numbers, booleans and null are
    // left as they are.
    for (auto& e : v) WipeStrings(e);
  }
}

bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

// kMaxBodyBytes is 4 << 20, so the message reads "answer body exceeds 4194304 bytes".
Error TooLarge() { return Error(fmt::format("answer body exceeds {} bytes", kMaxBodyBytes)); }

// Status is always set. Code and Message stay empty when the body is not JSON or does not decode
// as errorBody, so a plain-text 502 gives Text() "api 502 : ".
APIError ParseAPIError(long status, const std::string& body) {
  APIError e;
  e.Status = int(status);
  if (auto v = DecodeFirstValue(body)) {
    errorBody eb;
    if (json::FromValue(*v, eb)) {
      e.Code = std::move(eb.Error);
      e.Message = std::move(eb.Message);
    }
  }
  return e;
}

// The returned decoder holds a reference to out, so out must outlive the do_ call that uses it;
// Login and send keep it on their own stack for that reason.
template <class R>
std::function<Result<>(const json::Value&)> Into(R& out) {
  return [&out](const json::Value& v) { return json::FromValue(v, out); };
}

// Answers that wrap a list in an object with one member.
struct serversAnswer {
  std::vector<ServerEntry> servers;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("servers", &serversAnswer::servers)};
  }
};
struct sessionsAnswer {
  std::vector<SessionEntry> sessions;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("sessions", &sessionsAnswer::sessions)};
  }
};
struct eventsAnswer {
  std::vector<AuditEntry> events;
  static constexpr auto JsonFields() { return std::tuple{J::F("events", &eventsAnswer::events)}; }
};

}  // namespace

// For example, status 401, code "unauthorized" and message "expired" give "api 401 unauthorized:
// expired".
std::string APIError::Text() const { return fmt::format("api {} {}: {}", Status, Code, Message); }

const Error& ErrNotLoggedIn() {
  // A function-local static, so every call returns the same Error object for err.is to compare
  // against.
  static const Error e("api: not logged in");
  return e;
}

StoredTokens::~StoredTokens() {
  encoding::Wipe(Access);
  encoding::Wipe(Refresh);
}

// "a b/c" becomes "a%20b%2Fc". Each byte of a multi-byte UTF-8 character is escaped on its own: é
// (C3 A9) becomes "%C3%A9", with the high nibble indexing kHex first. The reserve covers the case
// where nothing needs escaping.
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::shared_ptr<Client> Client::New(std::string baseURL, bool devMode,
                                    std::shared_ptr<TokenStore> store, Options opts) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return std::shared_ptr<Client>(
      new Client(std::move(baseURL), devMode, std::move(store), std::move(opts)));
}

Client::Client(std::string baseURL, bool devMode, std::shared_ptr<TokenStore> store, Options opts)
    : baseURL_(std::move(baseURL)),
      devMode_(devMode),
      store_(std::move(store)),
      transport_(std::make_unique<Transport>(std::move(opts))) {
  // The refusal is only recorded. Construction still succeeds, and do_ then fails every request
  // with this error before anything is serialised or sent.
  if (!devMode_ && !IsHTTPS(baseURL_)) {
    refusedOrigin_ = Error(fmt::format(
        "api: refused origin \"{}\": only https is used outside development mode", baseURL_));
  }
}

Client::~Client() {
  encoding::Wipe(access_);
  encoding::Wipe(refresh_);
}

void Client::SetUserAgent(std::string userAgent) {
  if (!userAgent.empty()) userAgent_ = std::move(userAgent);
}

void Client::CloseIdleConnections() { transport_->CloseIdle(); }

void Client::PinHost(const std::string& host, int port, const std::vector<std::string>& addresses) {
  std::string pin;
  if (!addresses.empty()) {
    pin = host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) pin += ",";
      const bool v6 = addresses[i].find(':') != std::string::npos;
      pin += v6 ? "[" + addresses[i] + "]" : addresses[i];
    }
  }
  {
    std::lock_guard lock(mu_);
    // An unchanged pin returns early and keeps idle connections. The close happens outside the
    // lock, after pin_ is replaced.
    if (pin_ == pin) return;
    pin_ = std::move(pin);
  }
  // A kept connection's own lookup cache would go on as before.
  transport_->CloseIdle();
}

bool Client::IsLoggedIn() const {
  std::lock_guard lock(mu_);
  return !access_.empty();
}

std::string Client::accessToken() const {
  std::lock_guard lock(mu_);
  return access_;
}

// A store failure or an empty access token leaves the current tokens untouched and returns false;
// an empty refresh token is accepted.
bool Client::RestoreFromStore() {
  if (!store_) return false;
  auto tokens = store_->Load();
  if (!tokens || tokens->Access.empty()) return false;
  std::lock_guard lock(mu_);
  encoding::Wipe(access_);
  encoding::Wipe(refresh_);
  access_ = tokens->Access;
  refresh_ = tokens->Refresh;
  return true;
}

Result<> Client::Login(const Context& ctx, const std::string& email, const std::string& password) {
  // Built in place so that the only copies of the password are ones wiped below.
  json::Value body = json::Value::object();
  body["email"] = email;
  body["password"] = password;
  tokenPair pair;
  // Not authenticated, because there is no token yet; secretBody keeps the password from following
  // a redirect to another origin.
  auto r = do_(ctx, "POST", "/v1/auth/login", &body, Into(pair), false, true);
  WipeStrings(body);
  // Tokens are replaced only on success, so a failed sign-in keeps any earlier session.
  if (r) {
    {
      std::lock_guard lock(mu_);
      encoding::Wipe(access_);
      encoding::Wipe(refresh_);
      access_ = pair.AccessToken;
      refresh_ = pair.RefreshToken;
    }
    // A store that cannot be written leaves a session that lasts until the process ends.
    if (store_) (void)store_->Save(pair.AccessToken, pair.RefreshToken);
  }
  // The record's copies are wiped whether or not the request succeeded.
  encoding::Wipe(pair.AccessToken);
  encoding::Wipe(pair.RefreshToken);
  return r;
}

// Local tokens and the store are cleared before any request, so signing out holds even when the
// server cannot be reached and the error is returned.
Result<> Client::Logout(const Context& ctx) {
  std::string refresh;
  {
    std::lock_guard lock(mu_);
    refresh = std::move(refresh_);
    encoding::Wipe(access_);
    access_.clear();
    refresh_.clear();
  }
  if (store_) (void)store_->Clear();
  // With no refresh token there is nothing to revoke on the server, so this returns success
  // without a request.
  if (refresh.empty()) return {};
  json::Value body = json::Value::object();
  body["refresh_token"] = refresh;
  encoding::Wipe(refresh);
  auto r = do_(ctx, "POST", "/v1/auth/logout", &body, Decoder{}, false, true);
  WipeStrings(body);
  return r;
}

Result<> Client::do_(const Context& ctx, std::string_view method, const std::string& path,
                     const json::Value* body, const Decoder& decode, bool authenticated,
                     bool secretBody) {
  if (refusedOrigin_) return Fail(*refusedOrigin_);
  std::string serialised;
  if (body != nullptr) {
    try {
      // The replace handler substitutes invalid UTF-8 instead of throwing; any other json
      // exception becomes a failure.
      serialised = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error(std::string("json: ") + e.what()));
    }
  }
  // Wipes the serialised body on every return path, including the early ones inside the loop.
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { encoding::Wipe(s); }
  } wipe_body{serialised};

  // A GET gets two attempts and every other method gets one; retries happen only on transport
  // failures, since a received status breaks the loop.
  const int attempts = method == "GET" ? 2 : 1;
  TransportRequest req{
      std::string(method), baseURL_ + path, body != nullptr ? &serialised : nullptr, userAgent_, {},
      secretBody};
  {
    std::lock_guard lock(mu_);
    req.pin = pin_;
  }
  Result<TransportAnswer> answer = Fail(Error("no attempt"));
  for (int attempt = 1;; ++attempt) {
    // The token is read afresh on each attempt, so a Logout between attempts makes the retry fail
    // with ErrNotLoggedIn.
    encoding::Wipe(req.authorization);
    req.authorization.clear();
    if (authenticated) {
      std::string token = accessToken();
      if (token.empty()) return Fail(ErrNotLoggedIn());
      req.authorization = "Bearer " + token;
      encoding::Wipe(token);
    }
    answer = transport_->RoundTrip(ctx, req);
    if (answer) break;
    // A request that could not be built is returned unwrapped and never retried.
    if (answer.error().as<RequestNotBuilt>() != nullptr) return Fail(answer.error());
    auto wrapped = [&] {
      return Error::Wrap(fmt::format("api: {} {}", method, path), answer.error());
    };
    if (ctx.Done() || attempt == attempts) return Fail(wrapped());
    if (ctx.Sleep(kRetryPause)) return Fail(wrapped());
  }
  encoding::Wipe(req.authorization);

  // Checked before the size limit and the decoder, so an error status is reported as an APIError
  // even when no record was expected.
  if (answer->status >= 400) {
    APIError e = ParseAPIError(answer->status, answer->body);
    return Fail(Error::WithPayload(e.Text(), e));
  }
  // A call with no decoder, or any 204, succeeds without looking at the body.
  if (!decode || answer->status == 204) return {};
  auto decode_error = [&](const Error& cause) {
    return Fail(Error::Wrap("api: decode " + path, cause));
  };
  if (answer->body_too_large) return decode_error(TooLarge());
  auto value = DecodeFirstValue(answer->body);
  if (!value) return decode_error(value.error());
  auto r = decode(*value);
  // The decoded value's strings are wiped whether or not the decoder accepted them.
  WipeStrings(*value);
  if (!r) return decode_error(r.error());
  return {};
}

template <class R>
Result<R> Client::get(const Context& ctx, const std::string& path) {
  return send<R>(ctx, "GET", path, nullptr);
}

template <class R>
Result<R> Client::send(const Context& ctx, std::string_view method, const std::string& path,
                       const json::Value* body) {
  // For void results an empty Decoder is passed, so do_ ignores the answer body.
  if constexpr (std::is_void_v<R>) {
    return do_(ctx, method, path, body, Decoder{}, true);
  } else {
    R out{};
    if (auto r = do_(ctx, method, path, body, Into(out), true); !r) return Fail(r.error());
    return out;
  }
}

// ---- endpoints ----

Result<api::Me> Client::Me(const Context& ctx) { return get<api::Me>(ctx, "/v1/account/me"); }

Result<std::vector<ServerEntry>> Client::ListServers(const Context& ctx) {
  auto r = get<serversAnswer>(ctx, "/v1/servers");
  if (!r) return Fail(r.error());
  return std::move(r->servers);
}

Result<ConnectResponse> Client::ConnectPQC(const Context& ctx, const std::string& publicKey,
                                           const std::string& serverID, const std::string& platform,
                                           const std::string& encapKey) {
  json::Value body = json::Value::object();
  body["platform"] = platform;
  // Omitted when empty, so Connect sends a body without "pqc_encap_key".
  if (!encapKey.empty()) body["pqc_encap_key"] = encapKey;
  body["public_key"] = publicKey;
  body["server_id"] = serverID;
  return send<ConnectResponse>(ctx, "POST", "/v1/connect", &body);
}

Result<ConnectResponse> Client::Connect(const Context& ctx, const std::string& publicKey,
                                        const std::string& serverID, const std::string& platform) {
  return ConnectPQC(ctx, publicKey, serverID, platform, "");
}

Result<> Client::FinalizePQC(const Context& ctx, const std::string& deviceID,
                             const std::string& serverID, const std::string& ciphertext2) {
  json::Value body = json::Value::object();
  body["ciphertext2"] = ciphertext2;
  body["device_id"] = deviceID;
  body["server_id"] = serverID;
  return send<void>(ctx, "POST", "/v1/connect/finalize-pqc", &body);
}

Result<> Client::Disconnect(const Context& ctx, const std::string& publicKey) {
  json::Value body = json::Value::object();
  body["public_key"] = publicKey;
  return send<void>(ctx, "POST", "/v1/disconnect", &body);
}

Result<WhatIsMyIPResponse> Client::WhatIsMyIP(const Context& ctx) {
  return get<WhatIsMyIPResponse>(ctx, "/v1/whatismyip");
}

Result<BandwidthTodayResponse> Client::BandwidthToday(const Context& ctx) {
  return get<BandwidthTodayResponse>(ctx, "/v1/account/bandwidth/today");
}

Result<std::vector<SessionEntry>> Client::ListSessions(const Context& ctx) {
  auto r = get<sessionsAnswer>(ctx, "/v1/account/sessions");
  if (!r) return Fail(r.error());
  return std::move(r->sessions);
}

Result<> Client::RevokeSession(const Context& ctx, const std::string& sessionID) {
  // Rejected before any request, since the path would otherwise end in "/sessions/".
  if (sessionID.empty()) return Fail("api: empty session id");
  return send<void>(ctx, "DELETE", "/v1/account/sessions/" + EscapePathSegment(sessionID), nullptr);
}

Result<std::vector<AuditEntry>> Client::ListAudit(const Context& ctx, int limit) {
  std::string path = "/v1/account/audit";
  // A limit of zero or less omits the query; 50 gives "/v1/account/audit?limit=50".
  if (limit > 0) path = fmt::format("{}?limit={}", path, limit);
  auto r = get<eventsAnswer>(ctx, path);
  if (!r) return Fail(r.error());
  return std::move(r->events);
}

namespace {
// Device "a/b" with leaf "dns" gives "/v1/account/devices/a%2Fb/dns"; the leaf is not escaped.
std::string DevicePath(const std::string& deviceID, std::string_view leaf) {
  return "/v1/account/devices/" + EscapePathSegment(deviceID) + "/" + std::string(leaf);
}
}  // namespace

Result<DevicePrefs> Client::GetDevicePrefs(const Context& ctx, const std::string& deviceID) {
  if (deviceID.empty()) return Fail("api: empty deviceID");
  return get<DevicePrefs>(ctx, DevicePath(deviceID, "dns"));
}

Result<> Client::SetDeviceDNSFilter(const Context& ctx, const std::string& deviceID, bool on) {
  if (deviceID.empty()) return Fail("api: empty deviceID");
  json::Value body = json::Value::object();
  body["on"] = on;
  return send<void>(ctx, "PUT", DevicePath(deviceID, "dns-filter"), &body);
}

Result<DevicePrefs> Client::SetDeviceExcludedCIDRs(const Context& ctx, const std::string& deviceID,
                                                   const std::vector<std::string>& cidrs) {
  if (deviceID.empty()) return Fail("api: empty deviceID");
  json::Value body = json::Value::object();
  body["cidrs"] = json::ToValue(cidrs);
  return send<DevicePrefs>(ctx, "PUT", DevicePath(deviceID, "excluded-cidrs"), &body);
}

Result<std::vector<std::string>> Client::GetAllowlist(const Context& ctx) {
  auto r = get<AllowlistResponse>(ctx, "/v1/account/dns-allowlist");
  if (!r) return Fail(r.error());
  // A missing "domains" becomes an empty list here, whereas the add and remove operations return
  // nullopt.
  return r->Domains.value_or(std::vector<std::string>{});
}

Result<std::optional<std::vector<std::string>>> Client::AddAllowlistDomain(
    const Context& ctx, const std::string& domain) {
  json::Value body = json::Value::object();
  body["domain"] = domain;
  auto r = send<AllowlistResponse>(ctx, "POST", "/v1/account/dns-allowlist", &body);
  if (!r) return Fail(r.error());
  return std::move(r->Domains);
}

Result<std::optional<std::vector<std::string>>> Client::RemoveAllowlistDomain(
    const Context& ctx, const std::string& domain) {
  if (domain.empty()) return Fail("api: empty domain");
  auto r = send<AllowlistResponse>(
      ctx, "DELETE", "/v1/account/dns-allowlist/" + EscapePathSegment(domain), nullptr);
  if (!r) return Fail(r.error());
  return std::move(r->Domains);
}

Result<UserPrefs> Client::GetUserPrefs(const Context& ctx) {
  return get<UserPrefs>(ctx, "/v1/account/prefs");
}

Result<UserPrefs> Client::SetUserPrefs(const Context& ctx, const UserPrefs& prefs) {
  json::Value body = json::ToValue(prefs);
  return send<UserPrefs>(ctx, "PUT", "/v1/account/prefs", &body);
}

}  // namespace norvessa::api
