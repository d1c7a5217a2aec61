// Our Keccak (fips202::) against OpenSSL's (the Linux backend) on random inputs of every
// length around the rates, split at random points, and outputs across several squeezes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pqc/keccak.h"

namespace norvessa::pqc::keccak {
namespace {

TEST(KeccakVsOpenSSL, RandomInputsAgree) {
  std::mt19937 rng(2026);
  for (size_t len = 0; len <= 700; ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> msg(len);
    for (auto& b : msg) b = uint8_t(rng());
    const size_t cut = len == 0 ? 0 : rng() % (len + 1);
    const std::span<const uint8_t> a(msg.data(), cut), b(msg.data() + cut, len - cut);
    std::array<uint8_t, 32> h1, h2;
    ASSERT_TRUE(fips202::Sha3_256({a, b}, h1));
    ASSERT_TRUE(keccak::Sha3_256({a, b}, h2));
    ASSERT_EQ(h1, h2);
    std::array<uint8_t, 64> g1, g2;
    ASSERT_TRUE(fips202::Sha3_512({a, b}, g1));
    ASSERT_TRUE(keccak::Sha3_512({a, b}, g2));
    ASSERT_EQ(g1, g2);
    std::vector<uint8_t> x1(len % 7 == 0 ? 504 : 1 + len % 200), x2(x1.size());
    ASSERT_TRUE(fips202::Shake128({a, b}, x1));
    ASSERT_TRUE(keccak::Shake128({a, b}, x2));
    ASSERT_EQ(x1, x2);
    ASSERT_TRUE(fips202::Shake256({a, b}, x1));
    ASSERT_TRUE(keccak::Shake256({a, b}, x2));
    ASSERT_EQ(x1, x2);
  }
}

}  // namespace
}  // namespace norvessa::pqc::keccak
