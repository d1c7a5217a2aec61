// Known-answer tests against the official vectors in tests/data/vectors: ML-KEM-768
// (NIST ACVP), HKDF-SHA256 (RFC 5869 A.1-A.3) and X25519 (RFC 7748 5.2, 6.1).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "pqc/pqc.h"

namespace norvessa::pqc {
namespace {

using Bytes = std::vector<uint8_t>;
// Adjacent literals concatenate only if NORVESSA_SOURCE_DIR expands to a string literal, which
// ties the path to the source tree and not to the directory the tests run from.
const std::string kVectors = NORVESSA_SOURCE_DIR "/tests/data/vectors";

nlohmann::json Load(const std::string& name) {
  std::ifstream in(kVectors + "/" + name);
  // Missing vectors must fail loudly rather than let the suite pass empty.
  if (!in) ADD_FAILURE() << "test vectors missing: " << kVectors << "/" << name;
  // A missing file yields an object with an empty tests array, so each count assertion below fails
  // instead of a loop passing over nothing.
  if (!in) return nlohmann::json::object({{"tests", nlohmann::json::array()}});
  return nlohmann::json::parse(in);
}

// Reads two hex digits per byte with std::stoi base 16, so "0aff" gives {0x0a, 0xff}; an odd
// trailing digit is dropped, an empty string gives an empty vector, and a pair that begins with a
// non-hex character makes std::stoi throw.
Bytes Unhex(const nlohmann::json& j) {
  const std::string s = j.get<std::string>();
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(s.substr(2 * i, 2), nullptr, 16);
  return out;
}
std::string Hex(std::span<const uint8_t> b) { return encoding::HexEncode(b); }

template <size_t N>
std::span<const uint8_t, N> Fixed(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  return std::span<const uint8_t, N>(b.data(), N);
}

TEST(MLKEMVectors, KeyGen) {
  const auto v = Load("mlkem768/keygen.json");
  // The exact case count catches a truncated or unexpected file before any case runs.
  ASSERT_EQ(v["tests"].size(), 25u);
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE(t["tcId"].get<int>());
    const Bytes d = Unhex(t["d"]), z = Unhex(t["z"]);
    std::array<uint8_t, kEncapKeySize> ek;
    std::array<uint8_t, kDecapKeySize> dk;
    // Key generation from the seeds d and z is deterministic, so both encodings must match the
    // file byte for byte.
    ASSERT_TRUE(mlkem::KeyGen(Fixed<32>(d), Fixed<32>(z), ek, dk));
    EXPECT_EQ(Hex(ek), t["ek"].get<std::string>());
    EXPECT_EQ(Hex(dk), t["dk"].get<std::string>());
  }
}

TEST(MLKEMVectors, EncapsAndDecapsBack) {
  const auto v = Load("mlkem768/encap.json");
  ASSERT_EQ(v["tests"].size(), 25u);
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE(t["tcId"].get<int>());
    const Bytes ek = Unhex(t["ek"]), m = Unhex(t["m"]), dk = Unhex(t["dk"]);
    std::array<uint8_t, 32> k, k2;
    std::array<uint8_t, kCiphertextSize> c;
    // With m fixed, encapsulation is deterministic, so c and k are compared exactly; decapsulating
    // c with the matching dk must then give back the same k.
    ASSERT_TRUE(mlkem::Encaps(ek, Fixed<32>(m), k, c));
    EXPECT_EQ(Hex(c), t["c"].get<std::string>());
    EXPECT_EQ(Hex(k), t["k"].get<std::string>());
    ASSERT_TRUE(mlkem::Decaps(dk, c, k2));
    EXPECT_EQ(Hex(k2), t["k"].get<std::string>());
  }
}

// Both key formats, valid and modified ciphertexts; the modified ones must give J(z || c).
TEST(MLKEMVectors, DecapsIncludingImplicitRejection) {
  const auto v = Load("mlkem768/decap.json");
  ASSERT_EQ(v["tests"].size(), 20u);
  int rejected = 0;
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE(t["tcId"].get<int>());
    Bytes dk = Unhex(t["dk"]);
    // Every case must carry a dk string, read above before the format is checked; seed cases
    // replace it with the key KeyGen derives from d and z.
    if (t["keyFormat"] == "seed") {
      const Bytes d = Unhex(t["d"]), z = Unhex(t["z"]);
      std::array<uint8_t, kEncapKeySize> ek;
      std::array<uint8_t, kDecapKeySize> derived;
      ASSERT_TRUE(mlkem::KeyGen(Fixed<32>(d), Fixed<32>(z), ek, derived));
      dk.assign(derived.begin(), derived.end());
    }
    std::array<uint8_t, 32> k;
    // Modified ciphertexts still decapsulate successfully, so success is required for all 20
    // cases.
    ASSERT_TRUE(mlkem::Decaps(dk, Unhex(t["c"]), k));
    EXPECT_EQ(Hex(k), t["k"].get<std::string>());
    // The bool adds 0 or 1; exactly 10 cases must be flagged, so a file with shifted flags is
    // caught.
    rejected += t["implicitRejection"].get<bool>();
  }
  EXPECT_EQ(rejected, 10);
}

TEST(MLKEMVectors, KeyChecks) {
  for (const char* file : {"mlkem768/ek_check.json", "mlkem768/dk_check.json"}) {
    const auto v = Load(file);
    ASSERT_EQ(v["tests"].size(), 10u) << file;
    for (const auto& t : v["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      const bool is_ek = t.contains("ek");
      const Bytes key = Unhex(is_ek ? t["ek"] : t["dk"]);
      const bool accepted = is_ek ? mlkem::CheckEncapKey(key) : mlkem::CheckDecapKey(key);
      EXPECT_EQ(accepted, t["testPassed"].get<bool>());
      std::array<uint8_t, 32> k;
      // These zeroed buffers only give inputs of the right size: the check is whether Encaps or
      // Decaps returns a value, which must agree with the explicit key check.
      std::array<uint8_t, kCiphertextSize> c{};
      if (is_ek) {
        const std::array<uint8_t, 32> m{};
        EXPECT_EQ(mlkem::Encaps(key, m, k, c).has_value(), accepted);
      } else {
        EXPECT_EQ(mlkem::Decaps(key, c, k).has_value(), accepted);
      }
    }
  }
}

TEST(HKDFVectors, RFC5869) {
  const auto v = Load("hkdf-sha256.json");
  ASSERT_EQ(v["tests"].size(), 3u);
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE(t["name"].get<std::string>());
    // The buffer is sized from L before the call, so its length sets how much output is derived.
    Bytes okm(t["L"].get<size_t>());
    ASSERT_TRUE(HKDFSHA256(Unhex(t["ikm"]), Unhex(t["salt"]), Unhex(t["info"]), okm));
    EXPECT_EQ(Hex(okm), t["okm"].get<std::string>());
  }
}

TEST(X25519Vectors, RFC7748ScalarMult) {
  const auto v = Load("x25519.json");
  ASSERT_EQ(v["scalarMult"].size(), 2u);
  for (const auto& t : v["scalarMult"]) {
    const Bytes k = Unhex(t["scalar"]), u = Unhex(t["u"]);
    auto out = X25519(Fixed<32>(k), Fixed<32>(u));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(Hex(*out), t["output"].get<std::string>());
  }
}

// 1 and 1,000 iterations; the 1,000,000 one is left to the benchmark program.
TEST(X25519Vectors, RFC7748Iterated) {
  const auto v = Load("x25519.json")["iterated"];
  std::array<uint8_t, 32> k, u;
  const Bytes start = Unhex(v["start"]["k"]);
  std::copy(start.begin(), start.end(), k.begin());
  // Both k and u start from the given k; each step computes X25519(k, u), moves the old k into u
  // and the result into k.
  u = k;
  int done = 0, checked = 0;
  for (const auto& r : v["results"]) {
    // done carries over between results, so they must be listed by rising iteration count; the
    // 1,000 check continues from the state after 1.
    if (r.value("slow", false)) continue;
    for (; done < r["iterations"].get<int>(); ++done) {
      auto next = X25519(k, u);
      ASSERT_TRUE(next);
      u = k;
      k = *next;
    }
    EXPECT_EQ(Hex(k), r["k"].get<std::string>());
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

TEST(X25519Vectors, RFC7748DiffieHellmanAndWireGuardPublicKey) {
  const auto t = Load("x25519.json")["diffieHellman"];
  for (const auto& [priv, pub] :
       {std::pair{"alicePrivate", "alicePublic"}, std::pair{"bobPrivate", "bobPublic"}}) {
    // WireGuardPublicKey takes and returns base64, so the hex keys are re-encoded and compared in
    // base64.
    auto got = WireGuardPublicKey(encoding::Base64Encode(Unhex(t[priv])));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, encoding::Base64Encode(Unhex(t[pub])));
  }
  const Bytes a = Unhex(t["alicePrivate"]), b_pub = Unhex(t["bobPublic"]);
  // Alice's private scalar with Bob's public value must give the shared secret.
  auto shared = X25519(Fixed<32>(a), Fixed<32>(b_pub));
  ASSERT_TRUE(shared);
  EXPECT_EQ(Hex(*shared), t["shared"].get<std::string>());
}

}  // namespace
}  // namespace norvessa::pqc
