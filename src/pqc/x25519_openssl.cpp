// X25519 over OpenSSL (Linux).
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "pqc/pqc.h"

namespace norvessa::pqc {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Empties OpenSSL's per-thread error queue so that later error reports do not pick up these
// entries. The message names only the failed step.
Error CryptoFailure(std::string_view step) {
  ERR_clear_error();
  return Error(std::string(step) + " failed");
}

}  // namespace

Result<std::array<uint8_t, 32>> X25519(std::span<const uint8_t, 32> scalar,
                                       std::span<const uint8_t, 32> u) {
  // The unique_ptr deleters free both keys and the context on every return path.
  PKey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()),
            EVP_PKEY_free);
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()),
            EVP_PKEY_free);
  if (!priv || !peer) return Fail(Error::Wrap("x25519", CryptoFailure("load key")));
  PKeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
  std::array<uint8_t, 32> out;
  size_t len = out.size();
  // The chain stops at the first failing call. A length other than exactly 32 bytes also counts as
  // failure.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail(Error::Wrap("x25519", CryptoFailure("derive")));
  }
  return out;
}

}  // namespace norvessa::pqc
