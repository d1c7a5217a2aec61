/*
 * Builds the byte strings that Find and the preload scanner look for: a key in each textual and
 * raw form it may take in memory, and a base64 slice of an encoded payload.
 */
#include <cstdint>

#include "core/encoding.h"
#include "freed_memory.h"

namespace norvessa::freed {

namespace {

std::string Raw(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

std::vector<Needle> KeyNeedles(const std::string& name, const std::string& base64) {
  std::vector<Needle> out{{name + " (base64)", base64}};
  // The raw and hex forms are added only when the text decodes. Otherwise just the base64 needle
  // is returned.
  if (auto raw = encoding::Base64Decode(base64)) {
    out.push_back({name + " (raw)", Raw(*raw)});
    out.push_back({name + " (hex)", encoding::HexEncode(*raw)});
  }
  return out;
}

std::vector<Needle> HexKeyNeedles(const std::string& name, const std::string& hex) {
  std::vector<uint8_t> raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return {{name + " (hex)", hex}, {name + " (raw)", Raw(raw)}};
}

Needle Base64Window(const std::string& name, const std::string& payload,
                    const std::string& inside) {
  const size_t at = payload.find(inside);
  if (at == std::string::npos || inside.size() < 32) return {name, ""};
  // Rounds up to a multiple of 3. For example, at = 10 gives start 12 and base64 offset 16, and 40
  // characters cover bytes 12 to 41, inside the 32 bytes from 10. 32 is the least length that fits
  // the worst case, where at is one past a multiple of 3.
  const size_t start = (at + 2) / 3 * 3;  // the first whole base64 group inside it
  const std::string b64 = encoding::Base64Encode(payload);
  return {name, b64.substr(start / 3 * 4, 40)};
}

}  // namespace norvessa::freed
