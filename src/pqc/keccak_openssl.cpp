/*
 * Provides SHA-3 and SHAKE through OpenSSL's EVP interface. Digests are fetched once per process
 * and each thread reuses one context. Run feeds every input span in order before one final or XOF
 * squeeze, and resets the context whatever the outcome.
 */
#include "pqc/keccak.h"

// SHA-3 over OpenSSL's EVP digests (Linux).
#include <openssl/evp.h>

namespace norvessa::pqc::keccak {
namespace {

// Fetched once: an implicit fetch on every call would cost more than the hashing itself.
struct Digests {
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};

const Digests& digests() {
  // A function-local static is built once, thread-safely, on first use; a failed fetch stays null
  // and makes every later Run with that digest return false.
  static const Digests d;
  return d;
}

struct ThreadCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadCtx() { EVP_MD_CTX_free(ctx); }
};

bool Run(const EVP_MD* md, Input in, std::span<uint8_t> out, bool xof) {
  // One context per thread, freed at thread exit, so concurrent callers never share hashing state.
  thread_local ThreadCtx holder;
  EVP_MD_CTX* ctx = holder.ctx;
  if (md == nullptr || ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (auto part : in) {
    if (!ok) break;
    ok = EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  if (ok) {
    unsigned int len = 0;
    // XOF output takes its length from out, while a fixed digest must also report exactly
    // out.size() bytes to count as success.
    ok = xof ? EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1
             : EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  }
  EVP_MD_CTX_reset(ctx);
  return ok;
}

}  // namespace

bool Sha3_256(Input in, std::span<uint8_t, 32> out) {
  return Run(digests().sha3_256, in, out, false);
}
bool Sha3_512(Input in, std::span<uint8_t, 64> out) {
  return Run(digests().sha3_512, in, out, false);
}
bool Shake128(Input in, std::span<uint8_t> out) { return Run(digests().shake128, in, out, true); }
bool Shake256(Input in, std::span<uint8_t> out) { return Run(digests().shake256, in, out, true); }

}  // namespace norvessa::pqc::keccak
