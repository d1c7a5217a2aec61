/*
 * Implements padded standard base64, lower-case hex and volatile zeroing. Encoding packs three
 * bytes into a 24-bit word and emits four 6-bit indices. Decoding reverses this for each group of
 * four characters, accepts padding only in the last group, and reports the offset of the first bad
 * byte.
 */
#include "core/encoding.h"

namespace norvessa::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a base64 character to its 6-bit value. It gives -1 for anything else, including '=' and
// white space.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> d) {
  std::string out;
  // Four characters for each started group of three bytes, so 4 bytes give 8.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "="; the single
  // byte 0x4D encodes as "TQ==".
  if (size_t rest = d.size() - i; rest > 0) {
    uint32_t v = uint32_t(d[i]) << 16 | (rest == 2 ? uint32_t(d[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  for (; i < s.size(); i += 4) {
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      // A last group shorter than four characters fails, with the error placed at the end of the
      // input.
      if (i + k >= s.size()) return Fail(Illegal(s.size()));  // missing padding
      char c = s[i + k];
      // An '=' in position 0 or 1 reaches Sextet and fails there.
      if (c == '=' && k >= 2) {
        // Padding only at the very end: "xx==" or "xxx=".
        if (i + 4 != s.size()) return Fail(Illegal(i + k));
        if (k == 2 && s[i + 3] != '=') return Fail(Illegal(i + k));
        pad = 4 - k;
        break;
      }
      v[k] = Sextet(c);
      if (v[k] < 0) return Fail(Illegal(i + k));
    }
    if (pad == 0) {
      uint32_t w =
          uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
      out.push_back(uint8_t(w >> 16));
      out.push_back(uint8_t(w >> 8));
      out.push_back(uint8_t(w));
    } else if (pad == 2) {
      out.push_back(uint8_t(v[0] << 2 | v[1] >> 4));
    } else {
      out.push_back(uint8_t(v[0] << 2 | v[1] >> 4));
      out.push_back(uint8_t((v[1] & 0x0f) << 4 | v[2] >> 2));
    }
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

void Wipe(void* p, size_t n) {
  // Stores through a volatile pointer are never dropped as dead, unlike a plain memset of a
  // buffer about to be freed.
  volatile auto* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace norvessa::encoding
