// Speed of the connect-time key material: ML-KEM-768 key generation, encapsulation and
// decapsulation (the three together are one connect's share), DerivePSK and the WireGuard key.
#include <benchmark/benchmark.h>

#include "pqc/pqc.h"

namespace pqc = norvessa::pqc;

namespace {

void BM_KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pqc::GenerateMLKEMKeyPair());
}
BENCHMARK(BM_KeyGen);

void BM_Encapsulate(benchmark::State& state) {
  auto kp = pqc::GenerateMLKEMKeyPair();
  for (auto _ : state) benchmark::DoNotOptimize(pqc::Encapsulate(kp->EncapKey));
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& state) {
  auto kp = pqc::GenerateMLKEMKeyPair();
  auto enc = pqc::Encapsulate(kp->EncapKey);
  for (auto _ : state) benchmark::DoNotOptimize(kp->Decapsulate(enc->ciphertext));
}
BENCHMARK(BM_Decapsulate);

// The deterministic core without the random source and the API's vectors.
void BM_KeyGenEncapsDecapsInternal(benchmark::State& state) {
  std::array<uint8_t, 32> d{1}, z{2}, m{3}, k1, k2;
  std::array<uint8_t, pqc::kEncapKeySize> ek;
  std::array<uint8_t, pqc::kDecapKeySize> dk;
  std::array<uint8_t, pqc::kCiphertextSize> ct;
  for (auto _ : state) {
    (void)pqc::mlkem::KeyGen(d, z, ek, dk);
    (void)pqc::mlkem::Encaps(ek, m, k1, ct);
    (void)pqc::mlkem::Decaps(dk, ct, k2);
    benchmark::DoNotOptimize(k2);
  }
}
BENCHMARK(BM_KeyGenEncapsDecapsInternal);

// One connect's ML-KEM work through the public API.
void BM_ConnectExchange(benchmark::State& state) {
  auto peer = pqc::GenerateMLKEMKeyPair();
  for (auto _ : state) {
    auto ours = pqc::GenerateMLKEMKeyPair();
    auto ct1 = pqc::Encapsulate(ours->EncapKey);  // the exit side's first ciphertext
    auto ss1 = ours->Decapsulate(ct1->ciphertext);
    auto ss2 = pqc::Encapsulate(peer->EncapKey);
    benchmark::DoNotOptimize(pqc::DerivePSK(ss1->bytes(), ss2->shared_secret.bytes()));
  }
}
BENCHMARK(BM_ConnectExchange);

void BM_DerivePSK(benchmark::State& state) {
  std::array<uint8_t, 32> a{7}, b{9};
  for (auto _ : state) benchmark::DoNotOptimize(pqc::DerivePSK(a, b));
}
BENCHMARK(BM_DerivePSK);

void BM_WireGuardKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pqc::GenerateWireGuardKey());
}
BENCHMARK(BM_WireGuardKey);

}  // namespace

BENCHMARK_MAIN();
