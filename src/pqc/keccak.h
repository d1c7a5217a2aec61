// The SHA-3 family as ML-KEM uses it (H, G, J, XOF, PRF). One backend per platform: OpenSSL's
// EVP digests on Linux (keccak_openssl.cpp, faster there than ours), our own Keccak-f[1600]
// (FIPS 202, keccak_fips202.cpp) on Windows, whose system offers SHA-3 only on its newest
// versions. Every function hashes the concatenation of its inputs and returns false when the
// backend fails (ours never does). The state is cleared before each function returns, since it
// may hold secrets; ours neither branches on nor indexes by the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace norvessa::pqc::keccak {

using Input = std::initializer_list<std::span<const uint8_t>>;

bool Sha3_256(Input in, std::span<uint8_t, 32> out);
bool Sha3_512(Input in, std::span<uint8_t, 64> out);
// OpenSSL 3.0 squeezes a XOF only once, so callers ask for all the output they need.
bool Shake128(Input in, std::span<uint8_t> out);
bool Shake256(Input in, std::span<uint8_t> out);

// Our own Keccak, on every platform: the backend on Windows, and checked against OpenSSL's in
// the Linux tests and benchmarks.
namespace fips202 {
bool Sha3_256(Input in, std::span<uint8_t, 32> out);
bool Sha3_512(Input in, std::span<uint8_t, 64> out);
bool Shake128(Input in, std::span<uint8_t> out);
bool Shake256(Input in, std::span<uint8_t> out);
}  // namespace fips202

// Marks public values derived from secrets (the matrix seed, the encapsulation key, the
// ciphertext) as such for the constant-time check under valgrind; no effect otherwise.
void Declassify(const void* p, size_t n);

}  // namespace norvessa::pqc::keccak
