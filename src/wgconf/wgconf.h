// File: wgconf/wgconf.h
//
// The WireGuard configuration text a client hands the tunnel service, parsed by the service
// itself so that nothing in it is ever run or passed to a shell. Accepted: one [Interface] with
// PrivateKey, Address (repeatable, comma lists, IPv4 and IPv6), DNS and MTU, and one [Peer] with
// PublicKey, PresharedKey, AllowedIPs, Endpoint and PersistentKeepalive. Everything else is
// refused, command hooks (PreUp, PostUp, PreDown, PostDown), SaveConfig and Table included.
//
// Promises: a refusal is an error whose text names the line and the reason, carrying a
// `Refusal` payload with a stable code; key material is held in `Key`, which wipes itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "netaddr/netaddr.h"

namespace norvessa::wgconf {

// Codes a refusal carries (the "error_code" of the service's answer).
inline constexpr std::string_view kCodeSyntax = "config_syntax";
inline constexpr std::string_view kCodeForbiddenKey = "config_forbidden_key";
inline constexpr std::string_view kCodeUnknownKey = "config_unknown_key";
inline constexpr std::string_view kCodeDuplicate = "config_duplicate";
inline constexpr std::string_view kCodeMissing = "config_missing";
inline constexpr std::string_view kCodeBadKey = "config_bad_key";
inline constexpr std::string_view kCodeBadAddress = "config_bad_address";
inline constexpr std::string_view kCodeBadValue = "config_bad_value";
inline constexpr std::string_view kCodePrivateKeyMismatch = "private_key_mismatch";
inline constexpr std::string_view kCodeBadPresharedKey = "preshared_key_invalid";
inline constexpr std::string_view kCodePresharedKeyMismatch = "preshared_key_mismatch";

struct Refusal {
  std::string code;
};

// Makes a refusal error.
Error Refuse(std::string_view code, std::string text);

class Key {
 public:
  Key() = default;
  Key(const Key& o) : bytes_(o.bytes_) {}
  Key& operator=(const Key& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Key();
  std::array<uint8_t, 32>& bytes() { return bytes_; }
  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  bool operator==(const Key& o) const;
  // Lower-case hex, as the UAPI wants it. The caller wipes the text.
  std::string Hex() const;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// 44 characters of standard base64 for 32 bytes.
Result<Key> ParseBase64Key(std::string_view text);
// Exactly 64 lower-case hex digits.
Result<Key> ParseHexKey(std::string_view text);

struct Endpoint {
  std::string host;  // an IP literal (no brackets) or a name
  uint16_t port = 0;
};
// "host:port" or "[v6]:port".
Result<Endpoint> ParseEndpoint(std::string_view text);

struct Peer {
  Key PublicKey;
  std::optional<Key> PresharedKey;
  std::vector<netaddr::Prefix> AllowedIPs;
  std::optional<wgconf::Endpoint> Endpoint;
  int PersistentKeepalive = 0;
};

struct Config {
  Key PrivateKey;
  std::vector<netaddr::Prefix> Addresses;
  std::vector<std::string> DNS;  // server addresses and search domains, in order
  int MTU = 0;                   // 0: not set
  wgconf::Peer Peer;
};

Result<Config> Parse(std::string_view text);

// Checks a connect request's separate key fields against the configuration: `private_key`
// (base64) must equal the configuration's; `preshared_key_hex`, when not empty, must be 64
// lower-case hex digits and agree with a PresharedKey line, and then becomes the peer's key.
Result<> Reconcile(Config& cfg, std::string_view private_key_b64, std::string_view psk_hex);

}  // namespace norvessa::wgconf
