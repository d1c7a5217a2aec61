// The random source and HKDF-SHA256 over OpenSSL (Linux).
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>

#include "core/encoding.h"
#include "pqc/pqc.h"
#include "pqc/random.h"

namespace norvessa::pqc {
namespace {

Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += std::string(": ") + buf;
  }
  return Error(text);
}

}  // namespace

Result<void> RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  encoding::Wipe(out.data(), out.size());
  return Fail(OpenSSLError("random source failed"));
}

Result<void> HKDFSHA256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail(Error::Wrap("hkdf expand", OpenSSLError("hkdf unavailable")));
  char digest[] = "SHA256";
  // OpenSSL copies the parameters; it only reads through the non-const pointers.
  auto* key = const_cast<uint8_t*>(ikm.data());
  auto* salt_p = const_cast<uint8_t*>(salt.data());
  auto* info_p = const_cast<uint8_t*>(info.data());
  // OpenSSL refuses empty octet strings, and an absent salt or info means the same as an
  // empty one, so empty values are left out.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_p, salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_p, info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);  // clears the copied key material
  if (ok) return {};
  encoding::Wipe(out.data(), out.size());
  return Fail(Error::Wrap("hkdf expand", OpenSSLError("derive failed")));
}

}  // namespace norvessa::pqc
