// File: pqc/pqc.h
//
// The key material of a connect: the ML-KEM-768 (FIPS 203) key pair and exchange that add a
// post-quantum layer to the tunnel, the derivation of the WireGuard pre-shared key from the
// two shared secrets, and the WireGuard X25519 key pair.
//
// Promises: every function is free of state and safe to call from any thread. Secrets (the
// decapsulation key, shared secrets, the pre-shared key, the WireGuard private key) are held
// in types that wipe themselves when destroyed and are never copied implicitly; every
// intermediate secret is wiped on every way out. The ML-KEM code runs in constant time with
// respect to secrets and keeps its working state in fixed-size arrays (only OpenSSL's digest
// contexts are allocated, by OpenSSL).
// A well-sized but wrong ciphertext decapsulates to a secret that matches nothing (implicit
// rejection); it is not an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"

namespace norvessa::pqc {

inline constexpr size_t kEncapKeySize = 1184;
inline constexpr size_t kDecapKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kPSKSize = 32;
inline constexpr size_t kSeedSize = 32;

// N secret bytes that are wiped on destruction. Move-only: a move copies the bytes and wipes
// the source, so no stale copy is left behind.
template <size_t N>
class Secret {
 public:
  Secret() = default;
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, N> bytes() { return bytes_; }
  std::span<const uint8_t, N> bytes() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

template <size_t N>
Secret<N>::~Secret() {
  encoding::Wipe(bytes_);
}
template <size_t N>
Secret<N>::Secret(Secret&& other) noexcept : bytes_(other.bytes_) {
  encoding::Wipe(other.bytes_);
}
template <size_t N>
Secret<N>& Secret<N>::operator=(Secret&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    encoding::Wipe(other.bytes_);
  }
  return *this;
}

using SharedSecret = Secret<kSharedSecretSize>;
using PSK = Secret<kPSKSize>;

// A fresh ML-KEM-768 key pair for one connect. `dk` stays in memory only and is wiped when
// the pair is destroyed; `EncapKey` is the 1184-byte FIPS 203 encoding of the public key.
class PQCKeyPair {
 public:
  PQCKeyPair() = default;
  ~PQCKeyPair();
  PQCKeyPair(const PQCKeyPair&) = delete;
  PQCKeyPair& operator=(const PQCKeyPair&) = delete;
  PQCKeyPair(PQCKeyPair&& other) noexcept;
  PQCKeyPair& operator=(PQCKeyPair&& other) noexcept;

  // Standard base64 (with padding) of EncapKey: 1580 characters.
  std::string EncapKeyBase64() const;

  // Errors: "invalid ciphertext size: expected 1088, got %d", "decapsulate: %w".
  Result<SharedSecret> Decapsulate(std::span<const uint8_t> ciphertext) const;

 private:
  friend Result<PQCKeyPair> GenerateMLKEMKeyPair();
  std::array<uint8_t, kDecapKeySize> dk{};

 public:
  std::vector<uint8_t> EncapKey;
};

// Key generation from the system's random source. Error: "mlkem keygen: %w".
Result<PQCKeyPair> GenerateMLKEMKeyPair();

struct Encapsulation {
  SharedSecret shared_secret;
  std::vector<uint8_t> ciphertext;  // 1088 bytes
};

// Encapsulates against `encap_key` with fresh randomness. Errors: "invalid encap key size:
// expected 1184, got %d"; "parse encap key: %w" when the key fails the FIPS 203 input check;
// "encapsulate: %w" when the random source or the hash functions fail.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> encap_key);

// Strict standard base64 decoding plus the size check. Errors: "invalid base64: %w",
// "invalid encap key size: expected 1184, got %d" /
// "invalid ciphertext size: expected 1088, got %d".
Result<std::vector<uint8_t>> ParseEncapKeyBase64(std::string_view text);
Result<std::vector<uint8_t>> ParseCiphertextBase64(std::string_view text);
std::string EncodeCiphertextBase64(std::span<const uint8_t> ciphertext);

// The 32-byte WireGuard pre-shared key from the two shared secrets: HKDF-SHA256 over the two
// secrets in unsigned byte order (so the argument order does not matter), empty salt, the
// client's fixed 22-character label as info. Both sides of the exchange must call this.
// Errors: "invalid shared secret sizes: %d, %d", "hkdf expand: %w".
Result<PSK> DerivePSK(std::span<const uint8_t> secret1, std::span<const uint8_t> secret2);

// HKDF-SHA256 (RFC 5869) filling `out`. An empty salt stands for 32 zero bytes.
// Error: "hkdf expand: %w".
Result<void> HKDFSHA256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out);

// A WireGuard key pair, both keys standard base64 with padding (44 characters). The private
// key text is wiped on destruction; move-only.
struct WireGuardKeyPair {
  WireGuardKeyPair() = default;
  ~WireGuardKeyPair();
  WireGuardKeyPair(const WireGuardKeyPair&) = delete;
  WireGuardKeyPair& operator=(const WireGuardKeyPair&) = delete;
  WireGuardKeyPair(WireGuardKeyPair&&) noexcept = default;
  WireGuardKeyPair& operator=(WireGuardKeyPair&& other) noexcept;

  std::string PrivateKey;
  std::string PublicKey;
};

// 32 random bytes clamped for X25519 (first byte &= 248; last byte &= 127, |= 64) and their
// X25519 public key. A failure of the random source is returned as is; the tunnel manager
// wraps it as "tunnel: gen private key: %w".
Result<WireGuardKeyPair> GenerateWireGuardKey();

// The X25519 public key (base64) of a base64 private key of 32 bytes. The key is used as
// given (X25519 clamps internally). Errors: "invalid base64: %w",
// "invalid private key size: expected 32, got %d", "x25519: %w".
Result<std::string> WireGuardPublicKey(std::string_view private_key_base64);

// Raw X25519 (RFC 7748): scalar * u-coordinate. For the RFC test vectors and the exit side.
Result<std::array<uint8_t, 32>> X25519(std::span<const uint8_t, 32> scalar,
                                       std::span<const uint8_t, 32> u);

// The deterministic ML-KEM-768 algorithms of FIPS 203 (KeyGen_internal, Encaps_internal,
// Decaps_internal with the key checks of sections 7.2 and 7.3), for known-answer tests and
// for callers that bring their own randomness. Outputs are zeroed on every error.
namespace mlkem {

using EncapKeyBytes = std::span<uint8_t, kEncapKeySize>;
using DecapKeyBytes = std::span<uint8_t, kDecapKeySize>;

// Fails only when the hash functions fail.
Result<void> KeyGen(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z,
                    EncapKeyBytes ek, DecapKeyBytes dk);

// The encapsulation-key check: 1184 bytes, every coefficient below q (decode then re-encode
// gives the input back).
bool CheckEncapKey(std::span<const uint8_t> ek);
// The decapsulation-key check: 2400 bytes and the stored hash equals SHA3-256 of the
// embedded encapsulation key.
bool CheckDecapKey(std::span<const uint8_t> dk);

// Runs CheckEncapKey first. Errors: "invalid encap key size: expected 1184, got %d",
// "encapsulation key coefficient out of range".
Result<void> Encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kSeedSize> m,
                    std::span<uint8_t, kSharedSecretSize> shared_secret,
                    std::span<uint8_t, kCiphertextSize> ciphertext);

// Runs CheckDecapKey and the ciphertext size check first. Errors: "invalid decap key size:
// expected 2400, got %d", "decapsulation key hash mismatch",
// "invalid ciphertext size: expected 1088, got %d".
Result<void> Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext,
                    std::span<uint8_t, kSharedSecretSize> shared_secret);

}  // namespace mlkem

}  // namespace norvessa::pqc
