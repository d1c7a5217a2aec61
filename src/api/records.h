// File: api/records.h
//
// The records that cross the wire to and from the account service, with their JSON keys.
// Several travel on unchanged to the page, so the keys and the omission of empty members hold
// there too. Timestamps typed as text are carried as text and never parsed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace norvessa::api {

namespace J = norvessa::json;

// An RFC 3339 time in a JSON string, or null/absent. Any other value (an empty string, a
// number) fails decoding. Read and carried, never interpreted.
struct Timestamp {
  std::string text;  // empty when null or absent
  bool IsEmpty() const { return text.empty(); }
  J::Value ToJson() const { return text.empty() ? J::Value(nullptr) : J::Value(text); }
  static Result<> FromJson(const J::Value& v, Timestamp& out);
};

struct loginRequest {
  std::string Email;
  std::string Password;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("email", &loginRequest::Email), J::F("password", &loginRequest::Password)};
  }
};

struct tokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  Timestamp ExpiresAt;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("access_token", &tokenPair::AccessToken),
                      J::F("refresh_token", &tokenPair::RefreshToken),
                      J::F("expires_at", &tokenPair::ExpiresAt)};
  }
};

struct Me {
  std::string ID;
  std::string Email;
  std::string Tier;
  bool EmailVerified = false;
  std::string CreatedAt;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("id", &Me::ID), J::F("email", &Me::Email), J::F("tier", &Me::Tier),
                      J::F("email_verified", &Me::EmailVerified),
                      J::F("created_at", &Me::CreatedAt)};
  }
};

struct ServerEntry {
  std::string ID;
  std::string CountryCode;
  std::string City;
  std::string Hostname;
  std::string Endpoint;
  std::string WGPublicKey;
  int64_t LoadPct = 0;
  int64_t PeerCount = 0;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("id", &ServerEntry::ID),
                      J::F("country_code", &ServerEntry::CountryCode),
                      J::F("city", &ServerEntry::City, J::kOmitEmpty),
                      J::F("hostname", &ServerEntry::Hostname),
                      J::F("endpoint", &ServerEntry::Endpoint),
                      J::F("wg_public_key", &ServerEntry::WGPublicKey),
                      J::F("load_pct", &ServerEntry::LoadPct, J::kOmitEmpty),
                      J::F("peer_count", &ServerEntry::PeerCount, J::kOmitEmpty)};
  }
};

// The answer to a connect request (the tunnel service has a record of the same name, which
// this one is not).
struct ConnectResponse {
  std::string DeviceID;
  std::string AssignedIP;
  std::string ServerPubKey;
  std::string Endpoint;
  std::string DNS;
  std::string AllowedIPs;
  std::string WGConf;
  std::string PQCAgentEncapKey;
  std::string PQCCiphertext1;
  bool PQCRequiresFinalize = false;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("device_id", &ConnectResponse::DeviceID),
                      J::F("assigned_ip", &ConnectResponse::AssignedIP),
                      J::F("server_pub_key", &ConnectResponse::ServerPubKey),
                      J::F("endpoint", &ConnectResponse::Endpoint),
                      J::F("dns", &ConnectResponse::DNS),
                      J::F("allowed_ips", &ConnectResponse::AllowedIPs),
                      J::F("wg_conf", &ConnectResponse::WGConf),
                      J::F("pqc_agent_encap_key", &ConnectResponse::PQCAgentEncapKey, J::kOmitEmpty),
                      J::F("pqc_ciphertext1", &ConnectResponse::PQCCiphertext1, J::kOmitEmpty),
                      J::F("pqc_requires_finalize", &ConnectResponse::PQCRequiresFinalize, J::kOmitEmpty)};
  }
};

struct DevicePrefs {
  bool DNSFilterOn = false;
  std::vector<std::string> ExcludedCIDRs;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("dns_filter_on", &DevicePrefs::DNSFilterOn),
                      J::F("excluded_cidrs", &DevicePrefs::ExcludedCIDRs)};
  }
};

struct UserPrefs {
  bool DNSFilterOn = false;
  std::vector<std::string> ExcludedCIDRs;  // always written as an array, [] when empty
  bool LANAccessEnabled = false;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("dns_filter_on", &UserPrefs::DNSFilterOn),
                      J::F("excluded_cidrs", &UserPrefs::ExcludedCIDRs),
                      J::F("lan_access_enabled", &UserPrefs::LANAccessEnabled)};
  }
};

struct BandwidthTodayResponse {
  int64_t UsedBytes = 0;
  int64_t SoftThrottleBytes = 0;
  int64_t HardLimitBytes = 0;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("used_bytes", &BandwidthTodayResponse::UsedBytes),
                      J::F("soft_throttle_bytes", &BandwidthTodayResponse::SoftThrottleBytes),
                      J::F("hard_limit_bytes", &BandwidthTodayResponse::HardLimitBytes)};
  }
};

struct WhatIsMyIPResponse {
  std::string IP;
  std::string CountryCode;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ip", &WhatIsMyIPResponse::IP),
                      J::F("country_code", &WhatIsMyIPResponse::CountryCode, J::kOmitEmpty)};
  }
};

struct SessionEntry {
  std::string ID;
  std::string UserAgent;
  std::string CreatedIP;
  std::string CreatedAt;
  std::string LastUsedAt;
  std::string ExpiresAt;
  bool IsCurrent = false;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("id", &SessionEntry::ID),
                      J::F("user_agent", &SessionEntry::UserAgent, J::kOmitEmpty),
                      J::F("created_ip", &SessionEntry::CreatedIP, J::kOmitEmpty),
                      J::F("created_at", &SessionEntry::CreatedAt),
                      J::F("last_used_at", &SessionEntry::LastUsedAt, J::kOmitEmpty),
                      J::F("expires_at", &SessionEntry::ExpiresAt),
                      J::F("is_current", &SessionEntry::IsCurrent)};
  }
};

struct AuditEntry {
  int64_t ID = 0;
  std::string Event;
  std::map<std::string, J::Value> Metadata;
  std::string CreatedAt;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("id", &AuditEntry::ID), J::F("event", &AuditEntry::Event),
                      J::F("metadata", &AuditEntry::Metadata, J::kOmitEmpty),
                      J::F("created_at", &AuditEntry::CreatedAt)};
  }
};

struct AllowlistResponse {
  // Absent when the answer had no "domains" member (written on as null).
  std::optional<std::vector<std::string>> Domains;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("domains", &AllowlistResponse::Domains)};
  }
};

// The error body the service sends with a status of 400 or above.
struct errorBody {
  std::string Error;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("error", &errorBody::Error), J::F("message", &errorBody::Message)};
  }
};

// Reads the first JSON value of an answer's body, as a stream decoder would: whatever follows
// it is ignored. A body of nothing but white space is "EOF"; bad JSON is "json: ..." with the
// parser's own text.
Result<J::Value> DecodeFirstValue(std::string_view body);

}  // namespace norvessa::api
