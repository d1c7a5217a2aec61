// The exit side of the post-quantum exchange, built on the client's own pqc primitives so
// both ends derive the pre-shared key with one piece of code.
#include "account.h"
#include "pqc/pqc.h"

namespace norvessa::devstack::account {
namespace {

// Holds shared secret 1 and the exit's key pair from connect until finalize.
class Pending : public PQCPending {
 public:
  Pending(pqc::PQCKeyPair kp, pqc::SharedSecret ss1) : kp_(std::move(kp)), ss1_(std::move(ss1)) {}

  Result<std::vector<uint8_t>> Finish(std::string_view ciphertext2_b64) override {
    auto ct2 = pqc::ParseCiphertextBase64(ciphertext2_b64);
    if (!ct2) return Fail(ct2.error());
    auto ss2 = kp_.Decapsulate(*ct2);
    if (!ss2) return Fail(ss2.error());
    auto psk = pqc::DerivePSK(ss1_.bytes(), ss2->bytes());
    if (!psk) return Fail(psk.error());
    return std::vector<uint8_t>(psk->data(), psk->data() + psk->size());
  }

 private:
  pqc::PQCKeyPair kp_;
  pqc::SharedSecret ss1_;
};

}  // namespace

bool PQCAvailable() { return true; }

Result<PQCStart> PQCBegin(std::string_view client_encap_key_b64) {
  auto ek = pqc::ParseEncapKeyBase64(client_encap_key_b64);
  if (!ek) return Fail(ek.error());
  auto enc = pqc::Encapsulate(*ek);
  if (!enc) return Fail(enc.error());
  auto kp = pqc::GenerateMLKEMKeyPair();
  if (!kp) return Fail(kp.error());
  PQCStart out;
  out.AgentEncapKeyB64 = kp->EncapKeyBase64();
  out.Ciphertext1B64 = pqc::EncodeCiphertextBase64(enc->ciphertext);
  out.Pending = std::make_unique<Pending>(std::move(*kp), std::move(enc->shared_secret));
  return out;
}

}  // namespace norvessa::devstack::account
