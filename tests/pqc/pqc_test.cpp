// The pqc API: key pair round trips, error texts and sizes, parsing, the pre-shared key's
// argument order and byte ordering, and the WireGuard key pair.
#include "pqc/pqc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"

namespace norvessa::pqc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

TEST(MLKEM, RoundTripAndImplicitRejection) {
  auto kp = GenerateMLKEMKeyPair();
  ASSERT_TRUE(kp) << kp.error().message();
  ASSERT_EQ(kp->EncapKey.size(), kEncapKeySize);
  EXPECT_EQ(kp->EncapKeyBase64().size(), 1580u);

  auto enc = Encapsulate(kp->EncapKey);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(EncodeCiphertextBase64(enc->ciphertext).size(), 1452u);
  auto ss = kp->Decapsulate(enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_EQ(encoding::HexEncode(ss->bytes()), encoding::HexEncode(enc->shared_secret.bytes()));

  // A flipped bit, and a random well-sized ciphertext: both succeed with a secret that
  // matches nothing, and the same ciphertext always gives the same secret.
  Bytes flipped = enc->ciphertext;
  flipped[100] ^= 1;
  Bytes random(kCiphertextSize);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 131 + 7);
  for (const Bytes& ct : {flipped, random}) {
    auto bad = kp->Decapsulate(ct);
    ASSERT_TRUE(bad);
    EXPECT_NE(encoding::HexEncode(bad->bytes()), encoding::HexEncode(ss->bytes()));
    EXPECT_EQ(encoding::HexEncode(kp->Decapsulate(ct)->bytes()), encoding::HexEncode(bad->bytes()));
  }
}

TEST(MLKEM, FreshKeysAndSecretsEachTime) {
  auto a = GenerateMLKEMKeyPair(), b = GenerateMLKEMKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->EncapKey, b->EncapKey);
  auto e1 = Encapsulate(a->EncapKey), e2 = Encapsulate(a->EncapKey);
  ASSERT_TRUE(e1 && e2);
  EXPECT_NE(e1->ciphertext, e2->ciphertext);
}

TEST(MLKEM, MovedKeyPairKeepsWorkingAndSourceIsEmptied) {
  auto kp = GenerateMLKEMKeyPair();
  ASSERT_TRUE(kp);
  auto enc = Encapsulate(kp->EncapKey);
  ASSERT_TRUE(enc);
  PQCKeyPair moved = std::move(*kp);
  EXPECT_TRUE(kp->EncapKey.empty());
  auto ss = moved.Decapsulate(enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_EQ(encoding::HexEncode(ss->bytes()), encoding::HexEncode(enc->shared_secret.bytes()));
  // The emptied pair holds no key any more: it refuses rather than decapsulating with zeros.
  EXPECT_FALSE(kp->Decapsulate(enc->ciphertext));
}

struct SizeCase {
  size_t size;
  const char* want;
};

TEST(MLKEM, SizeErrors) {
  auto kp = GenerateMLKEMKeyPair();
  ASSERT_TRUE(kp);
  for (const SizeCase& c : {SizeCase{0, "invalid ciphertext size: expected 1088, got 0"},
                            SizeCase{1087, "invalid ciphertext size: expected 1088, got 1087"},
                            SizeCase{1089, "invalid ciphertext size: expected 1088, got 1089"}}) {
    auto r = kp->Decapsulate(Bytes(c.size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  for (const SizeCase& c : {SizeCase{1183, "invalid encap key size: expected 1184, got 1183"},
                            SizeCase{1600, "invalid encap key size: expected 1184, got 1600"}}) {
    auto r = Encapsulate(Bytes(c.size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A well-sized key with one coefficient equal to q (3329 = 0xd01) fails the modulus check;
// the largest valid coefficient q-1 in the same place passes.
TEST(MLKEM, EncapsulateChecksEveryCoefficient) {
  auto kp = GenerateMLKEMKeyPair();
  ASSERT_TRUE(kp);
  for (size_t poly_offset : {size_t{0}, size_t{384 * 2 + 381}}) {
    Bytes ek = kp->EncapKey;
    ek[poly_offset] = 0x01;  // low 12 bits of the coefficient pair's first value: 0xd01
    ek[poly_offset + 1] = static_cast<uint8_t>((ek[poly_offset + 1] & 0xf0) | 0x0d);
    auto r = Encapsulate(ek);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse encap key: encapsulation key coefficient out of range");
    ek[poly_offset] = 0x00;  // 0xd00 = 3328
    EXPECT_TRUE(Encapsulate(ek)) << poly_offset;
  }
  // The rho tail is not coefficients: any bytes are accepted there.
  Bytes ek = kp->EncapKey;
  std::fill(ek.end() - 32, ek.end(), 0xff);
  EXPECT_TRUE(Encapsulate(ek));
}

TEST(Parse, Base64AndSizes) {
  const std::string ek_text = encoding::Base64Encode(Filled(kEncapKeySize, 7));
  const std::string ct_text = encoding::Base64Encode(Filled(kCiphertextSize, 9));
  ASSERT_TRUE(ParseEncapKeyBase64(ek_text));
  EXPECT_EQ(*ParseEncapKeyBase64(ek_text), Filled(kEncapKeySize, 7));
  EXPECT_EQ(*ParseCiphertextBase64(ct_text), Filled(kCiphertextSize, 9));
  EXPECT_EQ(EncodeCiphertextBase64(Filled(kCiphertextSize, 9)), ct_text);

  const std::string short_text = encoding::Base64Encode(Filled(1183, 1));
  struct Case {
    Result<std::vector<uint8_t>> (*parse)(std::string_view);
    std::string text;
    std::string want_prefix;
  };
  const Case cases[] = {
      {ParseEncapKeyBase64, short_text, "invalid encap key size: expected 1184, got 1183"},
      {ParseCiphertextBase64, short_text, "invalid ciphertext size: expected 1088, got 1183"},
      {ParseEncapKeyBase64, ct_text, "invalid encap key size: expected 1184, got 1088"},
      {ParseEncapKeyBase64, ek_text.substr(0, ek_text.size() - 1), "invalid base64: "},
      {ParseCiphertextBase64, "AAA*" + ct_text.substr(4), "invalid base64: "},
      {ParseCiphertextBase64, ct_text + "\n", "invalid base64: "},
      {ParseEncapKeyBase64, "", "invalid encap key size: expected 1184, got 0"},
  };
  for (const Case& c : cases) {
    auto r = c.parse(c.text);
    ASSERT_FALSE(r) << c.want_prefix;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    if (c.want_prefix == "invalid base64: ") {
      ASSERT_NE(r.error().cause(), nullptr);  // the decoder's own error stays reachable
      EXPECT_EQ(r.error().message(), "invalid base64: " + r.error().cause()->message());
    }
  }
}

Bytes Secret32(uint8_t first, uint8_t last) {
  Bytes s(32, 0x55);
  s[0] = first;
  s[31] = last;
  return s;
}

std::string PSKHex(const Bytes& a, const Bytes& b) {
  auto psk = DerivePSK(a, b);
  EXPECT_TRUE(psk) << psk.error().message();
  return psk ? encoding::HexEncode(psk->bytes()) : "";
}

// The label both sides of the exchange use; changing it breaks every tunnel handshake.
constexpr std::string_view kLabel = "norvessa-pqc-wg-psk-v1";

std::string Hkdf(const Bytes& first, const Bytes& second) {
  Bytes ikm = first;
  ikm.insert(ikm.end(), second.begin(), second.end());
  Bytes out(32);
  EXPECT_TRUE(HKDFSHA256(
      ikm, {}, std::span(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()), out));
  return encoding::HexEncode(out);
}

// The key is HKDF over the smaller secret then the larger one, in either argument order; the
// reverse layout gives a different key, so a wrong or signed compare shows.
TEST(DerivePSK, OrdersSecretsByUnsignedBytes) {
  static_assert(kLabel.size() == 22);
  struct Case {
    Bytes lo, hi;
  };
  const Case cases[] = {
      {Secret32(0x7f, 0), Secret32(0x80, 0)},        // 0x80 sorts after 0x7f
      {Secret32(0x00, 0x01), Secret32(0x00, 0x02)},  // only the last byte differs
      {Secret32(0x01, 0xff), Secret32(0x02, 0x00)},  // the first difference decides
      {Secret32(0x00, 0x80), Secret32(0xff, 0x00)},
  };
  for (const Case& c : cases) {
    const std::string want = Hkdf(c.lo, c.hi);
    EXPECT_EQ(PSKHex(c.lo, c.hi), want);
    EXPECT_EQ(PSKHex(c.hi, c.lo), want);
    EXPECT_NE(Hkdf(c.hi, c.lo), want);
  }
}

TEST(DerivePSK, SizeErrorsAndEqualSecrets) {
  const Bytes s = Secret32(1, 2);
  EXPECT_EQ(PSKHex(s, s), Hkdf(s, s));
  struct Case {
    size_t a, b;
    const char* want;
  };
  for (const Case& c : {Case{31, 32, "invalid shared secret sizes: 31, 32"},
                        Case{32, 31, "invalid shared secret sizes: 32, 31"},
                        Case{0, 33, "invalid shared secret sizes: 0, 33"}}) {
    auto r = DerivePSK(Bytes(c.a), Bytes(c.b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(WireGuard, GeneratedKeysAreClampedAndConsistent) {
  auto kp = GenerateWireGuardKey();
  ASSERT_TRUE(kp) << kp.error().message();
  ASSERT_EQ(kp->PrivateKey.size(), 44u);
  ASSERT_EQ(kp->PublicKey.size(), 44u);
  auto priv = encoding::Base64Decode(kp->PrivateKey);
  ASSERT_TRUE(priv);
  EXPECT_EQ((*priv)[0] & 7, 0);
  EXPECT_EQ((*priv)[31] & 0xc0, 0x40);
  auto pub = WireGuardPublicKey(kp->PrivateKey);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, kp->PublicKey);
  auto other = GenerateWireGuardKey();
  ASSERT_TRUE(other);
  EXPECT_NE(other->PrivateKey, kp->PrivateKey);
}

TEST(WireGuard, PublicKeyErrors) {
  auto bad64 = WireGuardPublicKey("not base64!");
  ASSERT_FALSE(bad64);
  EXPECT_TRUE(bad64.error().message().starts_with("invalid base64: "));
  auto short_key = WireGuardPublicKey(encoding::Base64Encode(Bytes(31, 1)));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "invalid private key size: expected 32, got 31");
}

}  // namespace
}  // namespace norvessa::pqc
