// The SHA-3 backend on Windows: our own Keccak (keccak_fips202.cpp).
#include "pqc/keccak.h"

namespace norvessa::pqc::keccak {

bool Sha3_256(Input in, std::span<uint8_t, 32> out) { return fips202::Sha3_256(in, out); }
bool Sha3_512(Input in, std::span<uint8_t, 64> out) { return fips202::Sha3_512(in, out); }
bool Shake128(Input in, std::span<uint8_t> out) { return fips202::Shake128(in, out); }
bool Shake256(Input in, std::span<uint8_t> out) { return fips202::Shake256(in, out); }

}  // namespace norvessa::pqc::keccak
