/*
 * Converts between text, resolver answers and the Addr and Prefix values. ParseAddr lets inet_pton
 * decide between IPv4 and IPv6, ParsePrefix builds on it for an optional length, and ToString
 * writes values back through inet_ntop. An Addr keeps family 4 or 6 and a 16-byte array, of which
 * IPv4 uses the first 4 bytes.
 */
#include "netaddr/netaddr.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace norvessa::netaddr {

int SocketFamily(const Addr& a) { return a.family == 4 ? AF_INET : AF_INET6; }

Result<std::vector<Addr>> Lookup(const std::string& host, size_t max) {
  // The zeroed hints leave the family open and set no socket type, so one address can come back
  // once per socket type; the find below keeps its first copy.
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
#ifdef _WIN32
    return Fail(Error(rc != 0 ? "lookup failed: error " + std::to_string(rc) : "no address"));
#else
    return Fail(Error(rc != 0 ? gai_strerror(rc) : "no address"));
#endif
  }
  std::vector<Addr> out;
  // Stops after max distinct addresses; with max 0 nothing is collected and the call fails with
  // "no address".
  for (addrinfo* ai = res; ai && out.size() < max; ai = ai->ai_next) {
    Addr a;
    if (ai->ai_family == AF_INET) {
      a.family = 4;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.family = 6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Error("no address"));
  return out;
}

namespace {

// The text as an error may show it: control bytes (a NUL among them) as '?'.
std::string Shown(std::string_view text) {
  // At most 64 characters are kept, so a long input cannot make the message long.
  std::string out(text.substr(0, 64));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace

Result<Addr> ParseAddr(std::string_view text) {
  // inet_pton wants a terminated string and stops at the first NUL, so only the characters an
  // address is written with may pass; anything longer than an IPv6 text is not an address.
  const bool chars_ok = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
  });
  // 45 characters is the longest IPv6 text, the form ending in an IPv4 quad.
  if (text.empty() || text.size() > 45 || !chars_ok)
    return Fail("invalid IP address \"" + Shown(text) + "\"");
  std::string s(text);
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = 6;
    return a;
  }
  return Fail("invalid IP address \"" + Shown(text) + "\"");
}

Result<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return Fail(addr.error());
  Prefix p{*addr, addr->family == 4 ? 32 : 128};
  if (slash == std::string_view::npos) return p;
  std::string_view bits = text.substr(slash + 1);
  int n = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (bits.empty() || bits.size() > 3 || ec != std::errc() || end != bits.data() + bits.size() ||
      n < 0 || n > p.bits) {
    return Fail("invalid prefix length in \"" + Shown(text) + "\"");
  }
  p.bits = n;
  return p;
}

Prefix Prefix::Masked() const {
  Prefix out = *this;
  for (size_t i = 0; i < out.addr.bytes.size(); ++i) {
    // keep is how many bits of byte i stay: for bits 20, bytes 0 and 1 keep all 8, byte 2 keeps 4
    // (mask 0xf0), later bytes become 0.
    int keep = bits - int(i) * 8;
    if (keep >= 8) continue;
    out.addr.bytes[i] = keep <= 0 ? 0 : uint8_t(out.addr.bytes[i] & (0xff << (8 - keep)));
  }
  return out;
}

std::string ToString(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  // If inet_ntop fails, the buffer stays zeroed and the result is an empty string.
  inet_ntop(SocketFamily(a), a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::string ToString(const Prefix& p) { return ToString(p.addr) + "/" + std::to_string(p.bits); }

}  // namespace norvessa::netaddr
