// File: api/api.h
//
// The account-service client: one shared `Client` that owns the base URL, the user agent, the
// pooled HTTPS connections and the two session tokens, and through whose single request
// operation every endpoint passes. It promises:
//   - HTTP/2 where the server offers it by ALPN, HTTP/1.1 otherwise; no proxy whatever the
//     environment says; certificates always verified against the system trust store;
//   - a 15-second limit per attempt, redirects followed (at most 10; never from https to http;
//     Authorization only to the same scheme, host and port; a body that holds a password or a
//     refresh token never to another origin), no cookies, transparent decompression;
//   - outside development mode, an origin that is not https refused before anything is sent;
//   - one retry of a GET after 250 ms on a transport failure, never on a status;
//   - cancellation through the Context ending an in-flight request or the pause at once;
//   - answers read up to a fixed size (kMaxBodyBytes), so no server can exhaust memory;
//   - tokens and the password never logged, and wiped after use.
// Every operation is safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace norvessa::api {

// An answer with status 400 or above. Carried as the payload of the returned Error, so callers
// find it with err.as<api::APIError>(). Its text is "api %d %s: %s".
struct APIError {
  int Status = 0;
  std::string Code;     // the error body's "error" member
  std::string Message;  // the error body's "message" member
  std::string Text() const;
};

// "api: not logged in": an authenticated call while signed out. Test with err.is(...).
const Error& ErrNotLoggedIn();

// The two tokens as stored. The destructor wipes them.
struct StoredTokens {
  std::string Access;
  std::string Refresh;
  StoredTokens() = default;
  StoredTokens(std::string access, std::string refresh)
      : Access(std::move(access)), Refresh(std::move(refresh)) {}
  StoredTokens(const StoredTokens&) = default;
  StoredTokens(StoredTokens&&) = default;
  StoredTokens& operator=(const StoredTokens&) = default;
  StoredTokens& operator=(StoredTokens&&) = default;
  ~StoredTokens();
};

// Where the session tokens persist between runs (keychain::Store is the implementation).
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Result<> Clear() = 0;
  virtual Result<StoredTokens> Load() = 0;
  virtual Result<> Save(const std::string& access, const std::string& refresh) = 0;
};

// Construction options that the program leaves at their defaults; tests use them to trust a
// CA of their own and to see which HTTP version an answer came over.
struct Options {
  std::string ca_file;  // CA file trusted instead of the system store; empty: the system store
  std::function<void(long curl_http_version)> on_answer;  // CURL_HTTP_VERSION_* of each answer
};

// Largest answer body that is read; a larger one fails (as a decoding failure when a record
// was expected).
inline constexpr size_t kMaxBodyBytes = 4 << 20;

class Client {
 public:
  static std::shared_ptr<Client> New(std::string baseURL, bool devMode,
                                     std::shared_ptr<TokenStore> store, Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ignores an empty value. Call before the client is shared.
  void SetUserAgent(std::string userAgent);
  const std::string& BaseURL() const { return baseURL_; }
  // Development mode also admits an origin over plain http (the local stand-ins).
  bool DevMode() const { return devMode_; }
  // Closes the pooled connections; the next request opens a new one. Connections busy with a
  // request are closed when that request ends.
  void CloseIdleConnections();
  // Reaches `host`:`port` at these numeric addresses instead of asking DNS (a kill switch lets
  // no lookup out); an empty list asks DNS again. Not followed by the Windows transport.
  void PinHost(const std::string& host, int port, const std::vector<std::string>& addresses);

  bool IsLoggedIn() const;
  bool RestoreFromStore();
  Result<> Login(const Context& ctx, const std::string& email, const std::string& password);
  Result<> Logout(const Context& ctx);

  Result<api::Me> Me(const Context& ctx);
  Result<std::vector<ServerEntry>> ListServers(const Context& ctx);
  Result<ConnectResponse> ConnectPQC(const Context& ctx, const std::string& publicKey,
                                     const std::string& serverID, const std::string& platform,
                                     const std::string& encapKey);
  Result<ConnectResponse> Connect(const Context& ctx, const std::string& publicKey,
                                  const std::string& serverID, const std::string& platform);
  Result<> FinalizePQC(const Context& ctx, const std::string& deviceID, const std::string& serverID,
                       const std::string& ciphertext2);
  Result<> Disconnect(const Context& ctx, const std::string& publicKey);
  Result<WhatIsMyIPResponse> WhatIsMyIP(const Context& ctx);
  Result<BandwidthTodayResponse> BandwidthToday(const Context& ctx);
  Result<std::vector<SessionEntry>> ListSessions(const Context& ctx);
  Result<> RevokeSession(const Context& ctx, const std::string& sessionID);
  Result<std::vector<AuditEntry>> ListAudit(const Context& ctx, int limit);
  Result<DevicePrefs> GetDevicePrefs(const Context& ctx, const std::string& deviceID);
  Result<> SetDeviceDNSFilter(const Context& ctx, const std::string& deviceID, bool on);
  Result<DevicePrefs> SetDeviceExcludedCIDRs(const Context& ctx, const std::string& deviceID,
                                             const std::vector<std::string>& cidrs);
  Result<std::vector<std::string>> GetAllowlist(const Context& ctx);
  // The answer's list as decoded: nullopt when the answer had no "domains".
  Result<std::optional<std::vector<std::string>>> AddAllowlistDomain(const Context& ctx,
                                                                     const std::string& domain);
  Result<std::optional<std::vector<std::string>>> RemoveAllowlistDomain(const Context& ctx,
                                                                        const std::string& domain);
  Result<UserPrefs> GetUserPrefs(const Context& ctx);
  Result<UserPrefs> SetUserPrefs(const Context& ctx, const UserPrefs& prefs);

  struct Transport;

 private:
  Client(std::string baseURL, bool devMode, std::shared_ptr<TokenStore> store, Options opts);

  // Decodes one JSON value of a successful answer into the caller's record.
  using Decoder = std::function<Result<>(const json::Value&)>;

  // The one request operation. `path` begins with "/" and is appended to the base URL as is.
  // `decode` is absent when the answer's body is not wanted. `secretBody`: the body carries
  // credentials (the password, the refresh token), so no redirect takes it to another origin.
  Result<> do_(const Context& ctx, std::string_view method, const std::string& path,
               const json::Value* body, const Decoder& decode, bool authenticated,
               bool secretBody = false);

  template <class R>
  Result<R> get(const Context& ctx, const std::string& path);
  template <class R>
  Result<R> send(const Context& ctx, std::string_view method, const std::string& path,
                 const json::Value* body);

  std::string accessToken() const;

  const std::string baseURL_;
  const bool devMode_;
  // Set when the origin may not be used: not https outside development mode.
  std::optional<Error> refusedOrigin_;
  std::string userAgent_ = "Norvessa/dev (windows)";
  const std::shared_ptr<TokenStore> store_;
  std::unique_ptr<Transport> transport_;

  mutable std::mutex mu_;  // guards access_, refresh_ and pin_ only
  std::string access_;
  std::string refresh_;
  std::string pin_;  // libcurl's "host:port:addr,…", empty: none
};

// Percent-encodes `s` as one path segment: letters, digits, "-", ".", "_" and "~" stay as
// they are, every other byte (including "/" and space) becomes %XX.
std::string EscapePathSegment(std::string_view s);

}  // namespace norvessa::api
