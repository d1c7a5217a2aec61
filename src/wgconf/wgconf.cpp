/*
 * Turns WireGuard configuration text into a `Config`, refusing any key outside a fixed set with an
 * error that names the line and carries a `Refusal` code. `Parse` reads one line at a time, drops
 * everything after '#', tracks the current section, and keeps a seen flag per single-valued key so
 * a repeat is refused. Address, AllowedIPs and DNS add up across lines to a cap. Required fields
 * are checked only once the whole text has been read. `Reconcile` then checks the key fields sent
 * separately in a connect request against the parsed keys.
 */
#include "wgconf/wgconf.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/encoding.h"

namespace norvessa::wgconf {

namespace {

// The cap counts entries gathered over every line of a key, not per line, because the check looks
// at the growing vector.
constexpr size_t kMaxListItems = 256;

// The cast to unsigned char is needed: passing a negative char to isspace is undefined behaviour.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Folds by making lowered copies, so it allocates. It is used only for section headers and "off".
bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Items that are empty or blank are dropped, so "a, ,b," gives {"a","b"}. The views point into
// `v`, so they last only as long as the text does.
std::vector<std::string_view> SplitList(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = v.find(',');
    std::string_view item = Trim(v.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// from_chars takes no leading '+' or whitespace, and the `end` check refuses trailing text such as
// "12x". An out-of-range value sets `ec`. Example: "1420" with 576..65535 gives 1420, while
// "70000" fails.
Result<int> ParseInt(std::string_view s, int lo, int hi) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < lo || n > hi)
    return Fail("not a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return n;
}

bool IsDomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// These are matched against the lower-cased key, so "PostUp" matches. Because this check comes
// before the section check, a hook outside any section is reported as forbidden.
const char* const kForbidden[] = {"preup", "postup", "predown", "postdown", "saveconfig", "table"};

enum class Section { kNone, kInterface, kPeer };

}  // namespace

Error Refuse(std::string_view code, std::string text) {
  return Error::WithPayload("configuration refused: " + text, Refusal{std::string(code)});
}

Key::~Key() { encoding::Wipe(bytes_.data(), bytes_.size()); }

// ORs the XOR of every byte pair, so the time taken does not depend on where the first difference
// lies.
bool Key::operator==(const Key& o) const {
  uint8_t diff = 0;  // constant time: these are secrets
  for (size_t i = 0; i < bytes_.size(); ++i) diff |= uint8_t(bytes_[i] ^ o.bytes_[i]);
  return diff == 0;
}

std::string Key::Hex() const { return encoding::HexEncode(bytes_); }

// The length is checked before decoding. The decoded bytes are wiped both on the wrong-size path
// and after they are copied into the key.
Result<Key> ParseBase64Key(std::string_view text) {
  if (text.size() != 44) return Fail("not a 44-character base64 key");
  auto raw = encoding::Base64Decode(text);
  if (!raw || raw->size() != 32) {
    if (raw) encoding::Wipe(*raw);
    return Fail("not a 44-character base64 key");
  }
  Key k;
  std::copy(raw->begin(), raw->end(), k.bytes().begin());
  encoding::Wipe(*raw);
  return k;
}

// Only lower-case digits are accepted, so "AB" fails. For "ab" the byte is 10<<4|11 = 171. If it
// fails partway, `k`'s destructor wipes the bytes already filled.
Result<Key> ParseHexKey(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() != 64) return Fail("not 64 lower-case hex digits");
  Key k;
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("not 64 lower-case hex digits");
    k.bytes()[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

// A bracketed host needs "]:" and must be an IPv6 literal. An unbracketed one must contain exactly
// one colon, so a bare IPv6 address is refused. Example: "[fd00::1]:51820" gives host "fd00::1"
// and port 51820. Port 0 is refused.
Result<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint e;
  std::string_view port;
  if (text.starts_with('[')) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return Fail("not host:port");
    e.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    if (auto a = netaddr::ParseAddr(e.host); !a || a->family != 6) return Fail("not host:port");
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return Fail("not host:port");
    e.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (!IsDomain(e.host)) return Fail("not host:port");
  }
  auto n = ParseInt(port, 1, 65535);
  if (!n) return Fail("port " + n.error().message());
  e.port = uint16_t(*n);
  return e;
}

Result<Config> Parse(std::string_view text) {
  Config cfg;
  Section section = Section::kNone;
  int interfaces = 0, peers = 0;
  bool have_private = false, have_public = false, have_mtu = false, have_psk = false,
       have_endpoint = false, have_keepalive = false;
  size_t line_no = 0;

  // `line_no` counts blank and comment lines too, so messages match the line numbers an editor
  // shows. A last line with no newline is still read.
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A '#' anywhere cuts off the rest of the line, including inside a value.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    const std::string at = "line " + std::to_string(line_no) + ": ";

    // The header must be the whole trimmed line, matched without regard to case, so "[peer]" is
    // accepted.
    if (line.front() == '[') {
      if (EqualFold(line, "[Interface]")) {
        if (++interfaces > 1) return Fail(Refuse(kCodeDuplicate, at + "a second [Interface]"));
        section = Section::kInterface;
      } else if (EqualFold(line, "[Peer]")) {
        if (++peers > 1) {
          return Fail(Refuse(kCodeDuplicate, at + "more than one [Peer] is not supported"));
        }
        section = Section::kPeer;
      } else {
        return Fail(Refuse(kCodeUnknownKey, at + "unknown section " + std::string(line)));
      }
      continue;
    }

    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Refuse(kCodeSyntax, at + "expected Key = Value"));
    // `key` is lower-cased for matching, while `shown` keeps the spelling the user wrote, for
    // messages.
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const std::string_view value = Trim(line.substr(eq + 1));
    const std::string shown(Trim(line.substr(0, eq)));
    if (std::find(std::begin(kForbidden), std::end(kForbidden), key) != std::end(kForbidden)) {
      return Fail(Refuse(kCodeForbiddenKey, at + shown + " is not allowed"));
    }
    if (section == Section::kNone) {
      return Fail(Refuse(kCodeSyntax, at + shown + " outside [Interface] or [Peer]"));
    }
    auto once = [&](bool& seen) -> Result<> {
      if (seen) return Fail(Refuse(kCodeDuplicate, at + shown + " given twice"));
      seen = true;
      return {};
    };
    // Appends to `out`, so repeated Address or AllowedIPs lines add up. A line that is present but
    // holds no items is refused.
    auto prefixes = [&](std::vector<netaddr::Prefix>& out) -> Result<> {
      auto items = SplitList(value);
      if (items.empty()) return Fail(Refuse(kCodeBadAddress, at + shown + " is empty"));
      for (auto item : items) {
        auto p = netaddr::ParsePrefix(item);
        if (!p) return Fail(Refuse(kCodeBadAddress, at + shown + ": " + p.error().message()));
        if (out.size() >= kMaxListItems)
          return Fail(Refuse(kCodeBadValue, at + shown + ": too many entries"));
        out.push_back(*p);
      }
      return {};
    };

    if (section == Section::kInterface) {
      if (key == "privatekey") {
        if (auto r = once(have_private); !r) return Fail(r.error());
        auto k = ParseBase64Key(value);
        if (!k) return Fail(Refuse(kCodeBadKey, at + "PrivateKey is " + k.error().message()));
        cfg.PrivateKey = *k;
      } else if (key == "address") {
        if (auto r = prefixes(cfg.Addresses); !r) return Fail(r.error());
      } else if (key == "dns") {
        auto items = SplitList(value);
        if (items.empty()) return Fail(Refuse(kCodeBadValue, at + "DNS is empty"));
        for (auto item : items) {
          if (!netaddr::ParseAddr(item) && !IsDomain(item))
            return Fail(Refuse(kCodeBadValue, at + "DNS entry \"" + std::string(item) +
                                                  "\" is neither an address nor a domain"));
          if (cfg.DNS.size() >= kMaxListItems)
            return Fail(Refuse(kCodeBadValue, at + "DNS: too many entries"));
          cfg.DNS.emplace_back(item);
        }
      } else if (key == "mtu") {
        if (auto r = once(have_mtu); !r) return Fail(r.error());
        auto n = ParseInt(value, 576, 65535);
        if (!n) return Fail(Refuse(kCodeBadValue, at + "MTU is " + n.error().message()));
        cfg.MTU = *n;
      } else {
        return Fail(Refuse(kCodeUnknownKey, at + "unknown key " + shown + " in [Interface]"));
      }
    } else {
      if (key == "publickey") {
        if (auto r = once(have_public); !r) return Fail(r.error());
        auto k = ParseBase64Key(value);
        if (!k) return Fail(Refuse(kCodeBadKey, at + "PublicKey is " + k.error().message()));
        cfg.Peer.PublicKey = *k;
      } else if (key == "presharedkey") {
        if (auto r = once(have_psk); !r) return Fail(r.error());
        auto k = ParseBase64Key(value);
        if (!k) return Fail(Refuse(kCodeBadKey, at + "PresharedKey is " + k.error().message()));
        cfg.Peer.PresharedKey = *k;
      } else if (key == "allowedips") {
        if (auto r = prefixes(cfg.Peer.AllowedIPs); !r) return Fail(r.error());
      } else if (key == "endpoint") {
        if (auto r = once(have_endpoint); !r) return Fail(r.error());
        auto e = ParseEndpoint(value);
        if (!e) {
          return Fail(Refuse(kCodeBadAddress, at + "Endpoint \"" + std::string(value) + "\" is " +
                                                  e.error().message()));
        }
        cfg.Peer.Endpoint = *e;
      } else if (key == "persistentkeepalive") {
        if (auto r = once(have_keepalive); !r) return Fail(r.error());
        // "off" marks the key as seen and leaves the keepalive at 0, the same as giving "0".
        if (EqualFold(value, "off")) continue;
        auto n = ParseInt(value, 0, 65535);
        if (!n) {
          return Fail(Refuse(kCodeBadValue, at + "PersistentKeepalive is " + n.error().message()));
        }
        cfg.Peer.PersistentKeepalive = *n;
      } else {
        return Fail(Refuse(kCodeUnknownKey, at + "unknown key " + shown + " in [Peer]"));
      }
    }
  }

  // Checked in this order, so a text missing several things reports only the first one.
  // AllowedIPs, DNS, MTU and PresharedKey stay optional.
  if (interfaces == 0) return Fail(Refuse(kCodeMissing, "no [Interface] section"));
  if (!have_private) return Fail(Refuse(kCodeMissing, "[Interface] has no PrivateKey"));
  if (cfg.Addresses.empty()) return Fail(Refuse(kCodeMissing, "[Interface] has no Address"));
  if (peers == 0) return Fail(Refuse(kCodeMissing, "no [Peer] section"));
  if (!have_public) return Fail(Refuse(kCodeMissing, "[Peer] has no PublicKey"));
  if (!have_endpoint) return Fail(Refuse(kCodeMissing, "[Peer] has no Endpoint"));
  return cfg;
}

// An empty `psk_hex` leaves the configuration's PresharedKey, or its absence, unchanged.
Result<> Reconcile(Config& cfg, std::string_view private_key_b64, std::string_view psk_hex) {
  auto priv = ParseBase64Key(private_key_b64);
  if (!priv) return Fail(Refuse(kCodeBadKey, "private_key is " + priv.error().message()));
  if (!(*priv == cfg.PrivateKey)) {
    return Fail(
        Refuse(kCodePrivateKeyMismatch, "private_key differs from the configuration's PrivateKey"));
  }
  if (psk_hex.empty()) return {};
  auto psk = ParseHexKey(psk_hex);
  if (!psk) {
    return Fail(Refuse(kCodeBadPresharedKey, "preshared_key_hex is " + psk.error().message()));
  }
  // Refuses only a conflict. Without a PresharedKey line, the request's key becomes the peer's.
  // When both are given and equal, the assignment changes nothing.
  if (cfg.Peer.PresharedKey && !(*cfg.Peer.PresharedKey == *psk)) {
    return Fail(Refuse(kCodePresharedKeyMismatch,
                       "preshared_key_hex contradicts the configuration's PresharedKey"));
  }
  cfg.Peer.PresharedKey = *psk;
  return {};
}

}  // namespace norvessa::wgconf
