// The SHA-3 family as ML-KEM uses it (H, G, J, XOF, PRF): our own Keccak-f[1600] (FIPS 202),
// the one hash path of ML-KEM on every platform. Every function hashes the concatenation of its
// inputs and returns false only when the backend fails (ours never does). The sponge state is
// cleared before each function returns, since it may hold secrets. Nothing branches on or
// indexes by the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace norvessa::pqc::keccak {

using Input = std::initializer_list<std::span<const uint8_t>>;

bool Sha3_256(Input in, std::span<uint8_t, 32> out);
bool Sha3_512(Input in, std::span<uint8_t, 64> out);
// Squeezes once: callers ask for all the output they need.
bool Shake128(Input in, std::span<uint8_t> out);
bool Shake256(Input in, std::span<uint8_t> out);

// OpenSSL's SHA-3 (Linux builds only), for checking ours against it in tests and benchmarks.
namespace openssl {
bool Sha3_256(Input in, std::span<uint8_t, 32> out);
bool Sha3_512(Input in, std::span<uint8_t, 64> out);
bool Shake128(Input in, std::span<uint8_t> out);
bool Shake256(Input in, std::span<uint8_t> out);
}  // namespace openssl

// Marks public values derived from secrets (the matrix seed, the encapsulation key, the
// ciphertext) as such for the constant-time check under valgrind; no effect otherwise.
void Declassify(const void* p, size_t n);

}  // namespace norvessa::pqc::keccak
