#include "netaddr/netaddr.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>

namespace norvessa::netaddr {

int SocketFamily(const Addr& a) { return a.family == 4 ? AF_INET : AF_INET6; }

Result<Addr> ParseAddr(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than an IPv6 text is not an address.
  if (text.empty() || text.size() > 45)
    return Fail("invalid IP address \"" + std::string(text) + "\"");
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
  return Fail("invalid IP address \"" + s + "\"");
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
    return Fail("invalid prefix length in \"" + std::string(text) + "\"");
  }
  p.bits = n;
  return p;
}

Prefix Prefix::Masked() const {
  Prefix out = *this;
  for (size_t i = 0; i < out.addr.bytes.size(); ++i) {
    int keep = bits - int(i) * 8;
    if (keep >= 8) continue;
    out.addr.bytes[i] = keep <= 0 ? 0 : uint8_t(out.addr.bytes[i] & (0xff << (8 - keep)));
  }
  return out;
}

std::string ToString(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(SocketFamily(a), a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::string ToString(const Prefix& p) { return ToString(p.addr) + "/" + std::to_string(p.bits); }

}  // namespace norvessa::netaddr
