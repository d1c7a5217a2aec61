// File: leaktest/leaktest.h
//
// The two leak tests the user runs on demand. CheckDNS looks up a canary host name that the
// DNS filter blocks and tells whether the answer matches the filter setting; CheckIPv6 opens a
// direct IPv6 connection to a public address and tells whether IPv6 traffic bypasses the
// tunnel. Neither fails: every outcome, resolver and network errors included, is a result
// record with a leak flag and one sentence for the user. Neither keeps state; both may run on
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace norvessa::leaktest {

// Production targets. A host name of an ad-serving service on the filter's blocklist, and a
// literal IPv6 address of a large public web service (no name is resolved for it).
inline constexpr std::string_view kDefaultCanary = "doubleclick.net";
inline constexpr std::string_view kDefaultIPv6Target = "2606:4700:4700::1111";
inline constexpr uint16_t kDefaultIPv6Port = 443;

struct DNSLeakResult {
  bool FilterEnabled = false;
  std::vector<std::string> ResolvedIPs;
  bool Leak = false;
  std::string Reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("filter_enabled", &DNSLeakResult::FilterEnabled),
                      json::F("resolved_ips", &DNSLeakResult::ResolvedIPs, json::kOmitEmpty),
                      json::F("leak", &DNSLeakResult::Leak),
                      json::F("reason", &DNSLeakResult::Reason)};
  }
};

struct IPv6LeakResult {
  bool Leak = false;
  std::string Reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("leak", &IPv6LeakResult::Leak),
                      json::F("reason", &IPv6LeakResult::Reason)};
  }
};

// The payload of a failed host lookup. Its error text reads "lookup <name>: no such host"
// when the name does not exist, otherwise "lookup <name>: <the resolver's reason>".
struct DNSError {
  std::string Name;
  std::string Err;
  bool IsNotFound = false;
  bool IsTemporary = false;
};

// The addresses of `name` as text, in the order the system resolver gave them (all address
// families). Fails with an error carrying a DNSError.
Result<std::vector<std::string>> LookupHost(std::string_view name);

// `ctx` is not used: the lookup is bounded only by the system resolver's own limits.
DNSLeakResult CheckDNS(const Context& ctx, bool filterEnabled,
                       std::string_view canary = kDefaultCanary);

// Connects over IPv6 only to the literal `target` on `port`, within 3 seconds and `ctx`.
IPv6LeakResult CheckIPv6(const Context& ctx, std::string_view target = kDefaultIPv6Target,
                         uint16_t port = kDefaultIPv6Port);

// Whether a lookup error means the name does not exist: the DNSError's flag when the error is
// or wraps one, otherwise whether its text holds "no such host" or "NXDOMAIN".
bool isNXDomain(const Error& err);

}  // namespace norvessa::leaktest
