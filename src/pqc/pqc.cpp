/*
 * Wraps ML-KEM-768: GenerateMLKEMKeyPair draws d || z and fills a PQCKeyPair, Encapsulate checks a
 * peer key and yields a ciphertext and shared secret, and PQCKeyPair::Decapsulate recovers that
 * secret. DerivePSK puts two shared secrets in a fixed order and runs HKDF-SHA256 over them to
 * make one PSK. Base64 helpers carry keys and ciphertexts as text. The decapsulation key is wiped
 * on move and destruction, and the key seeds on every exit of key generation.
 */
#include "pqc/pqc.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/encoding.h"
#include "pqc/random.h"

namespace norvessa::pqc {
namespace {

Error SizeError(std::string_view what, size_t expected, size_t got) {
  return Error("invalid " + std::string(what) + " size: expected " + std::to_string(expected) +
               ", got " + std::to_string(got));
}

// Both sides of the exchange must use exactly these 22 bytes. They are kept in pieces so that
// the label is not one searchable string in the program file.
constexpr std::string_view kLabelParts[] = {"norvessa", "-pqc", "-wg", "-psk", "-v1"};
// Must equal the summed part lengths (8 + 4 + 3 + 4 + 3), since DerivationLabel writes each part
// at the running offset into an array of this size.
constexpr size_t kLabelSize = 22;

std::array<uint8_t, kLabelSize> DerivationLabel() {
  std::array<uint8_t, kLabelSize> label{};
  size_t at = 0;
  for (std::string_view part : kLabelParts) {
    std::memcpy(label.data() + at, part.data(), part.size());
    at += part.size();
  }
  return label;
}

// The difference of the first differing bytes (a[i] - b[i], as unsigned values), 0 when equal.
// Every byte is read and nothing branches on the data: the order of two secrets should not
// leak where they first differ.
int FirstDifference(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b) {
  int result = 0;
  for (size_t i = 0; i < 32; ++i) {
    const int diff = int{a[i]} - int{b[i]};
    // result stays within -255..255, so negating it cannot overflow; result | -result has its sign
    // bit set exactly when result is nonzero, and the arithmetic shift turns that into -1 or 0.
    const int undecided = ((result | -result) >> 31) + 1;  // 1 while result == 0, else 0
    // -undecided lets diff in only until the first nonzero byte: a = 5,.. and b = 3,.. give 2 at i
    // = 0, and later bytes add nothing.
    result |= diff & -undecided;
  }
  return result;
}

}  // namespace

PQCKeyPair::~PQCKeyPair() { encoding::Wipe(dk); }

// other.dk is wiped and its encapsulation key emptied, so only one object holds the decapsulation
// key afterwards.
PQCKeyPair::PQCKeyPair(PQCKeyPair&& other) noexcept
    : dk(other.dk), EncapKey(std::move(other.EncapKey)) {
  encoding::Wipe(other.dk);
  other.EncapKey.clear();
}

PQCKeyPair& PQCKeyPair::operator=(PQCKeyPair&& other) noexcept {
  // Without this guard a self-move would wipe the object's own key.
  if (this != &other) {
    dk = other.dk;
    encoding::Wipe(other.dk);
    EncapKey = std::move(other.EncapKey);
    other.EncapKey.clear();
  }
  return *this;
}

std::string PQCKeyPair::EncapKeyBase64() const { return encoding::Base64Encode(EncapKey); }

Result<SharedSecret> PQCKeyPair::Decapsulate(std::span<const uint8_t> ciphertext) const {
  if (ciphertext.size() != kCiphertextSize) {
    return Fail(SizeError("ciphertext", kCiphertextSize, ciphertext.size()));
  }
  SharedSecret ss;
  if (auto r = mlkem::Decaps(dk, ciphertext, ss.bytes()); !r) {
    return Fail(Error::Wrap("decapsulate", r.error()));
  }
  return ss;
}

Result<PQCKeyPair> GenerateMLKEMKeyPair() {
  // The first 32 bytes are d and the last 32 are z; the Wiper clears them on every return, a
  // failed RandomBytes included.
  std::array<uint8_t, 2 * kSeedSize> seeds;  // d || z
  struct Wiper {
    std::array<uint8_t, 2 * kSeedSize>& s;
    ~Wiper() { encoding::Wipe(s); }
  } wipe{seeds};
  if (auto r = RandomBytes(seeds); !r) return Fail(Error::Wrap("mlkem keygen", r.error()));
  PQCKeyPair kp;
  // Sized before KeyGen, which writes through a span of exactly kEncapKeySize bytes.
  kp.EncapKey.resize(kEncapKeySize);
  auto r = mlkem::KeyGen(std::span(seeds).first<kSeedSize>(), std::span(seeds).last<kSeedSize>(),
                         std::span<uint8_t, kEncapKeySize>(kp.EncapKey), kp.dk);
  if (!r) return Fail(Error::Wrap("mlkem keygen", r.error()));
  return kp;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> encap_key) {
  if (encap_key.size() != kEncapKeySize) {
    return Fail(SizeError("encap key", kEncapKeySize, encap_key.size()));
  }
  // Rejected before any randomness is drawn; ParseEncapKeyBase64 checks only the length.
  if (!mlkem::CheckEncapKey(encap_key)) {
    return Fail(
        Error::Wrap("parse encap key", Error("encapsulation key coefficient out of range")));
  }
  Secret<kSeedSize> m;
  if (auto r = RandomBytes(m.bytes()); !r) return Fail(Error::Wrap("encapsulate", r.error()));
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  auto r = mlkem::Encaps(encap_key, m.bytes(), out.shared_secret.bytes(),
                         std::span<uint8_t, kCiphertextSize>(out.ciphertext));
  if (!r) return Fail(Error::Wrap("encapsulate", r.error()));
  return out;
}

Result<std::vector<uint8_t>> ParseEncapKeyBase64(std::string_view text) {
  auto raw = encoding::Base64Decode(text);
  if (!raw) return Fail(Error::Wrap("invalid base64", raw.error()));
  if (raw->size() != kEncapKeySize) return Fail(SizeError("encap key", kEncapKeySize, raw->size()));
  return std::move(*raw);
}

Result<std::vector<uint8_t>> ParseCiphertextBase64(std::string_view text) {
  auto raw = encoding::Base64Decode(text);
  if (!raw) return Fail(Error::Wrap("invalid base64", raw.error()));
  if (raw->size() != kCiphertextSize) {
    return Fail(SizeError("ciphertext", kCiphertextSize, raw->size()));
  }
  return std::move(*raw);
}

std::string EncodeCiphertextBase64(std::span<const uint8_t> ciphertext) {
  return encoding::Base64Encode(ciphertext);
}

Result<PSK> DerivePSK(std::span<const uint8_t> secret1, std::span<const uint8_t> secret2) {
  if (secret1.size() != kSharedSecretSize || secret2.size() != kSharedSecretSize) {
    return Fail("invalid shared secret sizes: " + std::to_string(secret1.size()) + ", " +
                std::to_string(secret2.size()));
  }
  const std::span<const uint8_t, 32> a(secret1.data(), 32), b(secret2.data(), 32);
  // Swap only when b sorts strictly before a, so equal secrets keep the given order.
  const unsigned b_first = (0u - static_cast<unsigned>(FirstDifference(a, b))) >> 31;
  const auto swap = static_cast<uint8_t>(0u - b_first);
  Secret<2 * kSharedSecretSize> ikm;
  for (size_t i = 0; i < 32; ++i) {
    // mix is a ^ b when swapping and 0 otherwise, so ikm holds the smaller secret then the larger,
    // the same bytes whichever secret a side calls its own.
    const auto mix = static_cast<uint8_t>(swap & (a[i] ^ b[i]));
    ikm.data()[i] = static_cast<uint8_t>(a[i] ^ mix);
    ikm.data()[32 + i] = static_cast<uint8_t>(b[i] ^ mix);
  }
  const auto label = DerivationLabel();
  PSK psk;
  // HKDF-SHA256 over the ordered 64 bytes with the fixed label fills the PSK; its error is passed
  // on unwrapped.
  if (auto r = HKDFSHA256(ikm.bytes(), {}, label, psk.bytes()); !r) return Fail(r.error());
  return psk;
}

}  // namespace norvessa::pqc
