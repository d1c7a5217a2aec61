// The SHA-3 family as ML-KEM uses it (H, G, J, XOF, PRF), over OpenSSL's EVP digests. Every
// function hashes the concatenation of its inputs and returns false when OpenSSL fails. The
// digest state is released (and cleared by OpenSSL) before each function returns, since it
// may hold secrets.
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

// Marks public values derived from secrets (the matrix seed, the encapsulation key, the
// ciphertext) as such for the constant-time check under valgrind; no effect otherwise.
void Declassify(const void* p, size_t n);

}  // namespace norvessa::pqc::keccak
