// File: account/account.h
//
// The account-service stand-in of norvessa-devstack: in-memory accounts seeded from a JSON
// file, the /v1 REST endpoints the client calls, the exit side of the post-quantum exchange,
// fault injection for reliability tests, and loopback-only admin endpoints. Everything here is
// private to the program; the entry point is RunAccount in devstack.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace norvessa::devstack::account {

// ---- seed ----

struct SeedUser {
  std::string ID;
  std::string Email;
  std::string Password;
  std::string Tier;
  bool EmailVerified = false;
  std::string CreatedAt;
  api::UserPrefs Prefs;
  std::vector<std::string> Allowlist;
  api::BandwidthTodayResponse Bandwidth;
  std::vector<api::SessionEntry> Sessions;
  std::vector<api::AuditEntry> Audit;
  static constexpr auto JsonFields() {
    namespace J = norvessa::json;
    return std::tuple{J::F("id", &SeedUser::ID),
                      J::F("email", &SeedUser::Email),
                      J::F("password", &SeedUser::Password),
                      J::F("tier", &SeedUser::Tier),
                      J::F("email_verified", &SeedUser::EmailVerified),
                      J::F("created_at", &SeedUser::CreatedAt),
                      J::F("prefs", &SeedUser::Prefs),
                      J::F("allowlist", &SeedUser::Allowlist),
                      J::F("bandwidth", &SeedUser::Bandwidth),
                      J::F("sessions", &SeedUser::Sessions),
                      J::F("audit", &SeedUser::Audit)};
  }
};

struct Seed {
  std::string DefaultCountry;  // whatismyip's country while the caller has no device
  std::string DNS;             // resolver handed out in every configuration
  std::vector<SeedUser> Users;
  std::vector<api::ServerEntry> Servers;
  std::vector<std::string> Unreachable;  // IDs of servers that do not answer the latency probe
  static constexpr auto JsonFields() {
    namespace J = norvessa::json;
    return std::tuple{J::F("default_country", &Seed::DefaultCountry), J::F("dns", &Seed::DNS),
                      J::F("users", &Seed::Users), J::F("servers", &Seed::Servers),
                      J::F("unreachable", &Seed::Unreachable)};
  }
};

// Reads and checks a seed file: unique user e-mails and server IDs, server keys of 32 bytes.
Result<Seed> LoadSeed(const std::string& path);

// ---- the exits' side of the latency probe ----

// One TCP listener on the probe port for each seeded server whose endpoint is a loopback
// address, except the servers listed as unreachable; connections are accepted and closed.
class ProbeListeners {
 public:
  // port 0 picks a free port shared by every listener.
  static Result<std::unique_ptr<ProbeListeners>> Start(const Seed& seed, int port);
  ~ProbeListeners();
  int port() const { return port_; }

 private:
  ProbeListeners() = default;
  void Run();
  std::vector<int> fds_;
  int wake_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// ---- small helpers ----

std::string Now3339();
std::string RandomHex(size_t bytes);
bool ValidWGKey(std::string_view b64);
bool ValidCIDR(std::string_view cidr);
// Lower-cases and checks a DNS name; nullopt when it is not one.
std::optional<std::string> NormalizeDomain(std::string_view domain);

// ---- the post-quantum exit side ----

// What the exit keeps between connect and finalize. Its destructor wipes the secrets.
class PQCPending {
 public:
  virtual ~PQCPending() = default;
  // Decapsulates the client's ciphertext (base64) and derives the pre-shared key.
  virtual Result<std::vector<uint8_t>> Finish(std::string_view ciphertext2_b64) = 0;
};

struct PQCStart {
  std::string AgentEncapKeyB64;
  std::string Ciphertext1B64;
  std::unique_ptr<PQCPending> Pending;
};

// Whether this build carries the post-quantum primitives.
bool PQCAvailable();
// Encapsulates against the client's key and makes the exit's own key pair.
Result<PQCStart> PQCBegin(std::string_view client_encap_key_b64);

// ---- in-memory state ----

struct Session {
  std::string ID;
  std::string UserID;
  std::string AccessToken;
  std::string RefreshToken;
  std::string UserAgent;
  std::string CreatedIP;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::chrono::system_clock::time_point Expiry;
};

struct Device {
  std::string ID;
  std::string UserID;
  std::string ServerID;
  std::string PublicKey;
  std::string Platform;
  std::string AssignedIP;
  std::string CreatedAt;
  api::DevicePrefs Prefs;
  std::shared_ptr<PQCPending> Pending;  // set between connect and finalize
  std::vector<uint8_t> PSK;             // set once finalized
  uint64_t Seq = 0;                     // order of connects, for "the latest device"
  ~Device();
};

struct User {
  SeedUser Seed;
  std::vector<std::string> SessionIDs;  // sessions opened by login, newest last
};

// ---- faults ----

enum class FaultAction { kNone, kTruncate, kMalformed, kDrop };

struct Fault {
  std::string Spec;     // as given, for listing
  std::string Method;   // "*" for any
  std::string Pattern;  // glob over the path; "*" matches any run of characters
  int Status = 0;       // 0: the endpoint's own status
  std::optional<std::string> Body;
  std::string ContentType;
  int DelayMs = 0;
  FaultAction Action = FaultAction::kNone;
  int Remaining = -1;  // -1: every request
};

// Parses "METHOD PATH [delay=MS] [status=N] [times=N] [type=MIME] [truncate|malformed|drop]
// [body=TEXT]"; body= takes the rest of the text.
Result<Fault> ParseFault(std::string_view spec);
bool GlobMatch(std::string_view pattern, std::string_view text);

// ---- the request log for tests ----

struct RecordedRequest {
  std::string Method;
  std::string Path;  // decoded, without the query
  std::string Target;
  std::string RemoteAddr;
  json::Value Headers;
  bool HasAuthorization = false;
  std::string Body;
  int Status = 0;
};

// ---- the service ----

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

Reply ErrorReply(int status, std::string_view code, std::string_view message);
template <class T>
Reply JsonReply(const T& record, int status = 200) {
  return Reply{status, json::Marshal(record), "application/json"};
}
inline Reply NoContent() { return Reply{204, "", ""}; }

class Service {
 public:
  Service(std::string seed_path, Seed seed, Context stop);

  // The whole request path: admin, faults, routing, recording and the log line.
  void Handle(const httplib::Request& req, httplib::Response& res);

  // False when the list is full.
  bool AddFault(Fault f);

  // Real-exit mode (realexit.h): servers point at a real wireguard-go peer.
  void SetRealExit(std::shared_ptr<class RealExit> exit);

 private:
  struct Call;
  using Handler = Reply (Service::*)(const Call&);
  struct Route {
    std::string method;
    std::regex re;  // over the decoded path; groups are the path arguments
    bool auth;
    Handler fn;
  };
  static const std::vector<Route>& Routes();

  Reply Dispatch(const httplib::Request& req);
  std::optional<Reply> Authenticate(Call& c);
  Reply DispatchAdmin(const httplib::Request& req);
  std::optional<Fault> TakeFault(const std::string& method, const std::string& path);
  void Record(const httplib::Request& req, int status);
  void ResetLocked(Seed seed);

  // Endpoints; each runs with mu_ held by Dispatch.
  Reply Login(const Call& c);
  Reply Logout(const Call& c);
  Reply GetMe(const Call& c);
  Reply ListServers(const Call& c);
  Reply Connect(const Call& c);
  Reply FinalizePQC(const Call& c);
  Reply Disconnect(const Call& c);
  Reply WhatIsMyIP(const Call& c);
  Reply BandwidthToday(const Call& c);
  Reply ListSessions(const Call& c);
  Reply RevokeSession(const Call& c);
  Reply ListAudit(const Call& c);
  Reply GetDevicePrefs(const Call& c);
  Reply SetDeviceDNSFilter(const Call& c);
  Reply SetDeviceExcludedCIDRs(const Call& c);
  Reply GetAllowlist(const Call& c);
  Reply AddAllowlistDomain(const Call& c);
  Reply RemoveAllowlistDomain(const Call& c);
  Reply GetUserPrefs(const Call& c);
  Reply SetUserPrefs(const Call& c);

  Reply AdminDevices();
  Reply AdminRequests();

  // Helpers used under mu_.
  User* FindUserByID(const std::string& id);
  Device* FindDevice(const std::string& user_id, const std::string& device_id);
  const api::ServerEntry* FindServer(const std::string& id) const;
  std::string AllocateIP() const;
  void RevokeLocked(const std::string& session_id);
  void AuditLocked(User& u, std::string event, std::map<std::string, json::Value> metadata);
  std::string WGConf(const Device& d, const api::ServerEntry& s) const;

  const std::string seed_path_;
  const Context stop_;

  std::mutex mu_;  // guards everything below
  Seed seed_;
  std::map<std::string, User> users_;                       // by user ID
  std::map<std::string, Session> sessions_;                 // by session ID
  std::map<std::string, std::string> access_;               // access token -> session ID
  std::map<std::string, std::string> refresh_;              // refresh token -> session ID
  std::map<std::string, std::unique_ptr<Device>> devices_;  // by device ID

  std::shared_ptr<class RealExit> real_exit_;  // set before serving; null in the usual mode

  std::mutex admin_mu_;  // guards faults_ and requests_
  std::vector<Fault> faults_;
  std::deque<RecordedRequest> requests_;
};

struct Service::Call {
  const httplib::Request& req;
  std::smatch m;  // the path's groups
  User* user = nullptr;
  Session* session = nullptr;
};

// The request body as a JSON object, or an error fit for a "validation" answer.
Result<json::Value> ObjectBody(const httplib::Request& req);

}  // namespace norvessa::devstack::account
