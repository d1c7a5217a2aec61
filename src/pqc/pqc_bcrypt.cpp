// The random source and HKDF-SHA256 over the system's BCrypt (Windows): the system-preferred
// generator and HMAC-SHA256, with HKDF's extract and expand (RFC 5869) written out here.
#include <windows.h>

#include <bcrypt.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/encoding.h"
#include "pqc/pqc.h"
#include "pqc/random.h"

namespace norvessa::pqc {
namespace {

constexpr size_t kHashSize = 32;

// Formats the status as "status 0x" and eight hex digits after the step name.
Error StatusError(std::string_view what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error(std::string(what) + ": status " + code);
}

// Opened once for the life of the process; BCrypt's providers are safe to share between
// threads.
BCRYPT_ALG_HANDLE HmacProvider() {
  // A function-local static runs the lambda once per process, even with several threads. A failed
  // open is kept as null, so each later Hmac fails with "hmac-sha256 unavailable" and the open is
  // not retried.
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      h = nullptr;
    return h;
  }();
  return alg;
}

// out = HMAC-SHA256(key, parts...).
Result<void> Hmac(std::span<const uint8_t> key,
                  std::initializer_list<std::span<const uint8_t>> parts,
                  std::span<uint8_t, kHashSize> out) {
  BCRYPT_ALG_HANDLE alg = HmacProvider();
  if (alg == nullptr) return Fail("hmac-sha256 unavailable");
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS st = ::BCryptCreateHash(alg, &hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                   ULONG(key.size()), 0);
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("hmac-sha256", st));
  // Empty parts are skipped, and the loop stops at the first failing call. The hash handle is
  // destroyed whether or not hashing succeeded.
  for (auto p : parts) {
    if (!BCRYPT_SUCCESS(st)) break;
    if (!p.empty()) st = ::BCryptHashData(hash, const_cast<PUCHAR>(p.data()), ULONG(p.size()), 0);
  }
  if (BCRYPT_SUCCESS(st)) st = ::BCryptFinishHash(hash, out.data(), ULONG(out.size()), 0);
  ::BCryptDestroyHash(hash);  // BCrypt clears the keyed state it allocated
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("hmac-sha256", st));
  return {};
}

}  // namespace

Result<void> RandomBytes(std::span<uint8_t> out) {
  NTSTATUS st =
      ::BCryptGenRandom(nullptr, out.data(), ULONG(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (BCRYPT_SUCCESS(st)) return {};
  encoding::Wipe(out.data(), out.size());
  return Fail(StatusError("random source failed", st));
}

Result<void> HKDFSHA256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out) {
  // RFC 5869 allows at most 255 blocks, here 8160 bytes. The check also keeps the uint8_t counter
  // from wrapping, since i never passes 255.
  if (out.size() > 255 * kHashSize) return Fail("hkdf expand: output too long");
  // An absent salt is a string of hash-length zeros.
  static constexpr std::array<uint8_t, kHashSize> kZeroSalt{};
  Secret<kHashSize> prk, t;
  if (auto r = Hmac(salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt, {ikm}, prk.bytes());
      !r) {
    return Fail(Error::Wrap("hkdf extract", r.error()));
  }
  size_t done = 0;
  // Example for 42 bytes: T1 = HMAC(prk, info || 1) gives 32 bytes, then T2 = HMAC(prk, T1 || info
  // || 2) gives the last 10.
  for (uint8_t i = 1; done < out.size(); ++i) {
    const std::span<const uint8_t> prev =
        i == 1 ? std::span<const uint8_t>() : std::span<const uint8_t>(t.bytes());
    const uint8_t counter[1] = {i};
    // t is both input and output here. That works because Hmac hashes every part before
    // BCryptFinishHash writes `out`.
    if (auto r = Hmac(prk.bytes(), {prev, info, counter}, t.bytes()); !r) {
      // No partial key material is left in `out` on failure.
      encoding::Wipe(out.data(), out.size());
      return Fail(Error::Wrap("hkdf expand", r.error()));
    }
    const size_t take = std::min(kHashSize, out.size() - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  return {};
}

}  // namespace norvessa::pqc
