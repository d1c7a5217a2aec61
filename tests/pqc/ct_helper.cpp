// Run under valgrind memcheck by the pqc_constant_time test. Secret inputs are marked as
// undefined memory, so any branch or memory index that depends on them is reported as a use
// of an uninitialised value; the test fails on any report (--error-exitcode).
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "pqc/pqc.h"

namespace pqc = norvessa::pqc;

namespace {

template <class T>
void Secret(T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size());
}
template <class T>
void Public(T&& v) {
  VALGRIND_MAKE_MEM_DEFINED(v.data(), v.size());
}

bool Run() {
  std::array<uint8_t, 32> d, z, m;
  for (size_t i = 0; i < 32; ++i) {
    d[i] = static_cast<uint8_t>(i * 7 + 1);
    z[i] = static_cast<uint8_t>(i * 13 + 5);
    m[i] = static_cast<uint8_t>(i * 29 + 3);
  }
  std::array<uint8_t, pqc::kEncapKeySize> ek;
  std::array<uint8_t, pqc::kDecapKeySize> dk;
  Secret(d);
  Secret(z);
  if (!pqc::mlkem::KeyGen(d, z, ek, dk)) return false;

  std::array<uint8_t, 32> k1, k2, k3;
  std::array<uint8_t, pqc::kCiphertextSize> ct;
  Secret(m);
  if (!pqc::mlkem::Encaps(ek, m, k1, ct)) return false;

  // The decapsulation key's secret parts: the s-vector at the front and z at the end. The
  // embedded ek and its hash are public.
  Public(dk);
  VALGRIND_MAKE_MEM_UNDEFINED(dk.data(), 1152);
  VALGRIND_MAKE_MEM_UNDEFINED(dk.data() + dk.size() - 32, 32);
  if (!pqc::mlkem::Decaps(dk, ct, k2)) return false;
  ct[5] ^= 0x40;  // the implicit-rejection path
  if (!pqc::mlkem::Decaps(dk, ct, k3)) return false;

  auto psk = pqc::DerivePSK(k2, k3);
  if (!psk) return false;

  Public(k1);
  Public(k2);
  Public(k3);
  Public(psk->bytes());
  return std::memcmp(k1.data(), k2.data(), 32) == 0 && std::memcmp(k2.data(), k3.data(), 32) != 0;
}

}  // namespace

int main() {
  if (!Run()) {
    std::fprintf(stderr, "ct_helper: ML-KEM round trip failed\n");
    return 2;
  }
  return 0;
}
