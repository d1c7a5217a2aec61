// Our Keccak against the FIPS 202 example values (the empty message, "abc", and the 1600-bit
// message of 200 bytes 0xA3), on every platform.
#include "pqc/keccak.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"

namespace norvessa::pqc::keccak::fips202 {
namespace {

using Bytes = std::vector<uint8_t>;
// Views the string's bytes as a byte span without copying, valid only while the string lives.
std::span<const uint8_t> S(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One example message with its expected hex digests. Null SHAKE fields skip the SHAKE checks for
// that message.
struct Vector {
  const char* name;
  std::string msg;
  const char* sha3_256;
  const char* sha3_512;
  const char* shake128_64;  // first 64 bytes
  const char* shake256_64;
};

// The 1600-bit example message, also reused below as the long input for squeezing and splitting.
const std::string kA3(200, '\xa3');

const Vector kVectors[] = {
    {"empty", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3a"
     "c558f500199d95b6d3e301758586281dcd26",
     "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef263cb1eea988004b93103cfb0aeefd"
     "2a686e01fa4a58e8a3639ca8a1e3f9ae57e2",
     "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b5"
     "92f6fc821c49479ab48640292eacb3b7c4be"},
    {"abc", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3"
     "934057340b4cf408d5a56592f8274eec53f0",
     nullptr, nullptr},
    {"1600 bits of 0xA3", kA3, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787",
     "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca81b7c13c30adf52a3659584739a2d"
     "f46be589c51ca1a4a8416df6545a1ce8ba00",
     "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037cf232ef7164a6d1eb448c8908186"
     "ad852d3f85a5cf28da1ab6fe343817197846",
     "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d2d700caae7396ece96604440577d"
     "a4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
};

TEST(Keccak, Fips202Examples) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    std::array<uint8_t, 32> h256;
    std::array<uint8_t, 64> h512;
    ASSERT_TRUE(Sha3_256({S(v.msg)}, h256));
    ASSERT_TRUE(Sha3_512({S(v.msg)}, h512));
    EXPECT_EQ(encoding::HexEncode(h256), v.sha3_256);
    EXPECT_EQ(encoding::HexEncode(h512), v.sha3_512);
    // Only the "abc" vector has no SHAKE values, so only it skips this block.
    if (v.shake128_64 != nullptr) {
      Bytes out(64);
      ASSERT_TRUE(Shake128({S(v.msg)}, out));
      EXPECT_EQ(encoding::HexEncode(out), v.shake128_64);
      // out is reused: Shake256 overwrites all 64 bytes, so no bytes from Shake128 remain.
      ASSERT_TRUE(Shake256({S(v.msg)}, out));
      EXPECT_EQ(encoding::HexEncode(out), v.shake256_64);
    }
  }
}

TEST(Keccak, LongSqueezeAndSplitInput) {
  // 512 bytes of SHAKE128 output span four squeezes; the FIPS 202 example's last 32 bytes.
  Bytes out(512);
  ASSERT_TRUE(Shake128({S(kA3)}, out));
  EXPECT_EQ(encoding::HexEncode(std::span(out).last(32)),
            "44c9fb359fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439");
  // The input in pieces, across the 136-byte rate, hashes as the whole.
  for (size_t cut : {0, 1, 135, 136, 137, 199, 200}) {
    SCOPED_TRACE(cut);
    std::array<uint8_t, 32> h;
    // With cut 200, substr(cut) is allowed and gives an empty b.
    const std::string a = kA3.substr(0, cut), b = kA3.substr(cut);
    ASSERT_TRUE(Sha3_256({S(a), S(b)}, h));
    // kVectors[2] is the 200-byte message, so every split must give its SHA3-256 digest.
    EXPECT_EQ(encoding::HexEncode(h), kVectors[2].sha3_256);
  }
}

}  // namespace
}  // namespace norvessa::pqc::keccak::fips202
