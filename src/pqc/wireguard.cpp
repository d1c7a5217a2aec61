/*
 * Builds and reads WireGuard X25519 key pairs. GenerateWireGuardKey draws 32 random bytes, clamps
 * them and takes their public key as X25519 of the base point. WireGuardPublicKey does the same
 * derivation for a base64 private key it decodes. Raw private bytes stay in a wiped Secret; only
 * their base64 text leaves, in a pair that wipes that text.
 */
#include <cstring>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "pqc/pqc.h"
#include "pqc/random.h"

namespace norvessa::pqc {
namespace {

// The X25519 public key is the scalar times the base point u = 9.
Result<std::array<uint8_t, 32>> PublicFromPrivate(std::span<const uint8_t, 32> priv) {
  // Only byte 0 is set, so this is u = 9 in little-endian form.
  static constexpr std::array<uint8_t, 32> kBasePoint{9};
  return X25519(priv, kBasePoint);
}

}  // namespace

WireGuardKeyPair::~WireGuardKeyPair() { encoding::Wipe(PrivateKey); }

WireGuardKeyPair& WireGuardKeyPair::operator=(WireGuardKeyPair&& other) noexcept {
  if (this != &other) {
    // The old private key text is wiped before it is replaced.
    encoding::Wipe(PrivateKey);
    PrivateKey = std::move(other.PrivateKey);
    PublicKey = std::move(other.PublicKey);
  }
  return *this;
}

Result<WireGuardKeyPair> GenerateWireGuardKey() {
  Secret<32> priv;
  if (auto r = RandomBytes(priv.bytes()); !r) return Fail(r.error());
  // Clearing the low three bits makes the scalar a multiple of 8; bit 255 is cleared and bit 254
  // set.
  priv.data()[0] &= 248;
  priv.data()[31] &= 127;
  priv.data()[31] |= 64;
  auto pub = PublicFromPrivate(priv.bytes());
  if (!pub) return Fail(pub.error());
  WireGuardKeyPair kp;
  kp.PrivateKey = encoding::Base64Encode(priv.bytes());
  kp.PublicKey = encoding::Base64Encode(*pub);
  return kp;
}

Result<std::string> WireGuardPublicKey(std::string_view private_key_base64) {
  auto raw = encoding::Base64Decode(private_key_base64);
  if (!raw) return Fail(Error::Wrap("invalid base64", raw.error()));
  Secret<32> priv;
  const size_t got = raw->size();
  // Copies only an exact 32-byte key, and wipes the decoded buffer in either case before any size
  // error is returned.
  if (got == priv.size()) std::memcpy(priv.data(), raw->data(), got);
  encoding::Wipe(*raw);
  if (got != priv.size()) {
    return Fail("invalid private key size: expected 32, got " + std::to_string(got));
  }
  auto pub = PublicFromPrivate(priv.bytes());
  if (!pub) return Fail(pub.error());
  return encoding::Base64Encode(*pub);
}

}  // namespace norvessa::pqc
