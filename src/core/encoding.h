// File: core/encoding.h
//
// Byte encodings used across the client: standard base64 with padding (RFC 4648 section 4),
// decoded strictly (missing padding, a character outside the alphabet or white space are
// errors; unused trailing bits are ignored), lower-case hexadecimal, and wiping of secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace norvessa::encoding {

std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Errors read like "illegal base64 data at input byte 12".
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);

// Overwrites memory in a way the compiler cannot drop.
void Wipe(void* p, size_t n);
template <class C>
void Wipe(C& c) {
  if (!c.empty()) Wipe(c.data(), c.size() * sizeof(*c.data()));
}

}  // namespace norvessa::encoding
