// File: netaddr/netaddr.h
//
// IP addresses and prefixes as the tunnel service handles them: parsed strictly from text
// (IPv4 dotted quads and IPv6 as inet_pton reads them, an optional "/bits"), written back in
// canonical form, and masked for use as a route destination.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace norvessa::netaddr {

struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
  size_t size() const { return family == 4 ? 4 : 16; }
  bool operator==(const Addr&) const = default;
};

struct Prefix {
  Addr addr;
  int bits = 0;
  bool IsDefault() const { return bits == 0; }
  // The prefix with the bits below its length cleared, as a route destination must be.
  Prefix Masked() const;
  bool operator==(const Prefix&) const = default;
};

// family is written 4 or 6 here, converted to AF_* where a socket call needs it.
int SocketFamily(const Addr& a);

// An address without brackets or zone.
Result<Addr> ParseAddr(std::string_view text);
// "addr/bits"; a bare address is a host prefix (/32 or /128).
Result<Prefix> ParsePrefix(std::string_view text);

std::string ToString(const Addr& a);
std::string ToString(const Prefix& p);

// The system resolver's addresses for `host` (a name or a numeric address), in its order,
// without repeats, at most `max`; an error with the resolver's words when it has none.
Result<std::vector<Addr>> Lookup(const std::string& host, size_t max);

}  // namespace norvessa::netaddr
