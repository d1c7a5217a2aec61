// Cross-check against an independent ML-KEM-768 (@noble/post-quantum, run by node from
// tests/crosscheck): each side decapsulates the other's ciphertext, and both derive the same
// pre-shared key. The peer prints only SHA-256 digests of secrets, never the secrets.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/encoding.h"
#include "pqc/pqc.h"
#include "testutil/testutil.h"

namespace norvessa::pqc {
namespace {

const std::string kPeerDir = NORVESSA_SOURCE_DIR "/tests/crosscheck";
constexpr std::string_view kLabel = "norvessa-pqc-wg-psk-v1";

std::string Sha256Hex(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> d;
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr), 1);
  return encoding::HexEncode(d);
}

nlohmann::json RunPeer(std::vector<std::string> args) {
  args.insert(args.begin(), {"node", kPeerDir + "/mlkem.mjs"});
  testutil::Process peer(args);
  auto line = peer.ReadLine(std::chrono::seconds(20));
  auto status = peer.Wait(std::chrono::seconds(10));
  EXPECT_TRUE(status && *status == 0) << "peer failed";
  if (!line) {
    ADD_FAILURE() << "no answer from the node peer";
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(*line);
}

TEST(CrossCheck, BothWaysAndSamePreSharedKey) {
  ASSERT_TRUE(std::filesystem::exists(kPeerDir + "/node_modules/@noble/post-quantum"))
      << "run `npm ci` in tests/crosscheck (./dev deps does)";
  testutil::TempDir dir;
  const std::string state = dir.file("peer-state.json");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto ours = GenerateMLKEMKeyPair();
    ASSERT_TRUE(ours);

    // Peer encapsulates to our key; we decapsulate.
    const auto first = RunPeer({"encap", state, ours->EncapKeyBase64()});
    ASSERT_TRUE(first.contains("ct"));
    auto ct1 = ParseCiphertextBase64(first["ct"].get<std::string>());
    ASSERT_TRUE(ct1);
    auto ss1 = ours->Decapsulate(*ct1);
    ASSERT_TRUE(ss1);
    EXPECT_EQ(Sha256Hex(ss1->bytes()), first["ss_sha256"].get<std::string>());

    // We encapsulate to the peer's key; it decapsulates and derives the key its own way.
    auto peer_ek = ParseEncapKeyBase64(first["ek"].get<std::string>());
    ASSERT_TRUE(peer_ek);
    auto enc = Encapsulate(*peer_ek);
    ASSERT_TRUE(enc);
    auto psk = DerivePSK(ss1->bytes(), enc->shared_secret.bytes());
    ASSERT_TRUE(psk);
    const auto second =
        RunPeer({"decap", state, EncodeCiphertextBase64(enc->ciphertext), std::string(kLabel)});
    ASSERT_TRUE(second.contains("psk_sha256"));
    EXPECT_EQ(Sha256Hex(enc->shared_secret.bytes()), second["ss_sha256"].get<std::string>());
    EXPECT_EQ(Sha256Hex(psk->bytes()), second["psk_sha256"].get<std::string>());
  }
}

}  // namespace
}  // namespace norvessa::pqc
