// Our Keccak beside OpenSSL's on the shapes ML-KEM-768 hashes: SHAKE128 squeezing a matrix
// row's worth (504 bytes from 34), SHA3-256 of an encapsulation key (1184 bytes), SHAKE256
// PRF output (128 bytes from 33).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "pqc/keccak.h"

namespace norvessa::pqc::keccak {
namespace {

template <bool kOurs>
void BM_Shake128Row(benchmark::State& state) {
  std::array<uint8_t, 34> seed{1, 2, 3};
  std::array<uint8_t, 504> out;
  for (auto _ : state) {
    bool ok = kOurs ? fips202::Shake128({seed}, out) : Shake128({seed}, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}

template <bool kOurs>
void BM_Sha3_256Key(benchmark::State& state) {
  std::vector<uint8_t> ek(1184, 7);
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    bool ok = kOurs ? fips202::Sha3_256({ek}, out) : Sha3_256({ek}, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}

template <bool kOurs>
void BM_Shake256Prf(benchmark::State& state) {
  std::array<uint8_t, 33> in{9};
  std::array<uint8_t, 128> out;
  for (auto _ : state) {
    bool ok = kOurs ? fips202::Shake256({in}, out) : Shake256({in}, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_Shake128Row<true>)->Name("Keccak/Shake128Row/ours");
BENCHMARK(BM_Shake128Row<false>)->Name("Keccak/Shake128Row/openssl");
BENCHMARK(BM_Sha3_256Key<true>)->Name("Keccak/Sha3_256Key/ours");
BENCHMARK(BM_Sha3_256Key<false>)->Name("Keccak/Sha3_256Key/openssl");
BENCHMARK(BM_Shake256Prf<true>)->Name("Keccak/Shake256Prf/ours");
BENCHMARK(BM_Shake256Prf<false>)->Name("Keccak/Shake256Prf/openssl");

}  // namespace
}  // namespace norvessa::pqc::keccak
