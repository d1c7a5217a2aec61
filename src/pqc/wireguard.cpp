#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "pqc/pqc.h"
#include "pqc/random.h"

namespace norvessa::pqc {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

Error CryptoFailure(std::string_view step) {
  ERR_clear_error();
  return Error(std::string(step) + " failed");
}

// OpenSSL keeps the private key in memory it clears when the key is freed.
Result<std::array<uint8_t, 32>> PublicFromPrivate(std::span<const uint8_t, 32> priv) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()),
           EVP_PKEY_free);
  if (!key) return Fail(CryptoFailure("load private key"));
  std::array<uint8_t, 32> pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(CryptoFailure("get public key"));
  }
  return pub;
}

}  // namespace

WireGuardKeyPair::~WireGuardKeyPair() { encoding::Wipe(PrivateKey); }

WireGuardKeyPair& WireGuardKeyPair::operator=(WireGuardKeyPair&& other) noexcept {
  if (this != &other) {
    encoding::Wipe(PrivateKey);
    PrivateKey = std::move(other.PrivateKey);
    PublicKey = std::move(other.PublicKey);
  }
  return *this;
}

Result<WireGuardKeyPair> GenerateWireGuardKey() {
  Secret<32> priv;
  if (auto r = RandomBytes(priv.bytes()); !r) return Fail(r.error());
  priv.data()[0] &= 248;
  priv.data()[31] &= 127;
  priv.data()[31] |= 64;
  auto pub = PublicFromPrivate(priv.bytes());
  if (!pub) return Fail(Error::Wrap("x25519", pub.error()));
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
  if (got == priv.size()) std::memcpy(priv.data(), raw->data(), got);
  encoding::Wipe(*raw);
  if (got != priv.size()) {
    return Fail("invalid private key size: expected 32, got " + std::to_string(got));
  }
  auto pub = PublicFromPrivate(priv.bytes());
  if (!pub) return Fail(Error::Wrap("x25519", pub.error()));
  return encoding::Base64Encode(*pub);
}

Result<std::array<uint8_t, 32>> X25519(std::span<const uint8_t, 32> scalar,
                                       std::span<const uint8_t, 32> u) {
  PKey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()),
            EVP_PKEY_free);
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()),
            EVP_PKEY_free);
  if (!priv || !peer) return Fail(Error::Wrap("x25519", CryptoFailure("load key")));
  PKeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
  std::array<uint8_t, 32> out;
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail(Error::Wrap("x25519", CryptoFailure("derive")));
  }
  return out;
}

}  // namespace norvessa::pqc
