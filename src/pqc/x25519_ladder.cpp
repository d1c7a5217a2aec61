// X25519 (RFC 7748) of our own, for Windows: the system's BCrypt offers Curve25519 only on
// newer systems and Wine has none. Field elements are five 51-bit limbs; the Montgomery ladder
// swaps by mask, so neither branches nor memory addresses depend on the scalar. As with
// OpenSSL, an all-zero result (a low-order point) is refused.
#include <array>
#include <cstring>

#include "core/encoding.h"
#include "pqc/pqc.h"

namespace norvessa::pqc {
namespace {

using u128 = unsigned __int128;
using Fe = std::array<uint64_t, 5>;
// Five limbs of 51 bits weigh 2^0, 2^51, 2^102, 2^153 and 2^204.
constexpr uint64_t kMask = (uint64_t(1) << 51) - 1;

// Each limb is the 64-bit little-endian word at the byte holding its lowest bit, shifted by the
// remainder. Limb 1 starts at bit 51 = 6·8 + 3, hence word(6) >> 3. Limb 4 starts at bit 204 =
// 24·8 + 12.
Fe Load(std::span<const uint8_t, 32> b) {
  auto word = [&](int at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[size_t(at + i)];
    return v;
  };
  // The top bit of u is ignored (RFC 7748, 5).
  return Fe{word(0) & kMask, (word(6) >> 3) & kMask, (word(12) >> 6) & kMask,
            (word(19) >> 1) & kMask, (word(24) >> 12) & kMask};
}

// The excess above limb 4 weighs 2^255, which is 19 modulo p = 2^255 − 19, so it folds into limb 0
// times 19.
void Carry(Fe& f) {
  for (int i = 0; i < 4; ++i) {
    f[i + 1] += f[i] >> 51;
    f[i] &= kMask;
  }
  f[0] += 19 * (f[4] >> 51);
  f[4] &= kMask;
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r[i] = a[i] + b[i];
  return r;
}

// a - b, with 2p added so that no limb goes below zero.
Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  // The constants 2^52 − 38 and 2^52 − 2 are the limbs of 2p. The result stays congruent to a − b.
  r[0] = a[0] + 0xfffffffffffdaULL - b[0];
  for (int i = 1; i < 5; ++i) r[i] = a[i] + 0xffffffffffffeULL - b[i];
  Carry(r);
  return r;
}

Fe Mul(const Fe& a, const Fe& b) {
  // Products a[i]·b[j] with i + j ≥ 5 weigh 2^255 or more and reduce by 19, so those b limbs are
  // premultiplied. For example, a[1]·b[4] enters t0 as a[1]·19·b[4].
  const uint64_t b1 = b[1] * 19, b2 = b[2] * 19, b3 = b[3] * 19, b4 = b[4] * 19;
  u128 t0 =
      u128(a[0]) * b[0] + u128(a[1]) * b4 + u128(a[2]) * b3 + u128(a[3]) * b2 + u128(a[4]) * b1;
  u128 t1 =
      u128(a[0]) * b[1] + u128(a[1]) * b[0] + u128(a[2]) * b4 + u128(a[3]) * b3 + u128(a[4]) * b2;
  u128 t2 =
      u128(a[0]) * b[2] + u128(a[1]) * b[1] + u128(a[2]) * b[0] + u128(a[3]) * b4 + u128(a[4]) * b3;
  u128 t3 = u128(a[0]) * b[3] + u128(a[1]) * b[2] + u128(a[2]) * b[1] + u128(a[3]) * b[0] +
            u128(a[4]) * b4;
  u128 t4 = u128(a[0]) * b[4] + u128(a[1]) * b[3] + u128(a[2]) * b[2] + u128(a[3]) * b[1] +
            u128(a[4]) * b[0];
  Fe r;
  t1 += uint64_t(t0 >> 51);
  r[0] = uint64_t(t0) & kMask;
  t2 += uint64_t(t1 >> 51);
  r[1] = uint64_t(t1) & kMask;
  t3 += uint64_t(t2 >> 51);
  r[2] = uint64_t(t2) & kMask;
  t4 += uint64_t(t3 >> 51);
  r[3] = uint64_t(t3) & kMask;
  r[4] = uint64_t(t4) & kMask;
  r[0] += 19 * uint64_t(t4 >> 51);
  r[1] += r[0] >> 51;
  r[0] &= kMask;
  return r;
}

Fe Sq(const Fe& a) { return Mul(a, a); }

Fe MulSmall(const Fe& a, uint64_t k) {
  u128 c = 0;
  Fe r;
  for (int i = 0; i < 5; ++i) {
    c += u128(a[i]) * k;
    r[i] = uint64_t(c) & kMask;
    c >>= 51;
  }
  r[0] += 19 * uint64_t(c);
  r[1] += r[0] >> 51;
  r[0] &= kMask;
  return r;
}

// a^(p-2) = 1/a (0 for 0), by the usual addition chain.
Fe Invert(const Fe& z) {
  auto sqn = [](Fe a, int n) {
    for (int i = 0; i < n; ++i) a = Sq(a);
    return a;
  };
  // Computes z^(p − 2) = z^(2^255 − 21). Each z2_A_B holds z^(2^A − 2^B), and the final five
  // squarings times z11 give the low bits.
  Fe z2 = Sq(z);
  Fe z9 = Mul(sqn(z2, 2), z);
  Fe z11 = Mul(z9, z2);
  Fe z2_5_0 = Mul(Sq(z11), z9);
  Fe z2_10_0 = Mul(sqn(z2_5_0, 5), z2_5_0);
  Fe z2_20_0 = Mul(sqn(z2_10_0, 10), z2_10_0);
  Fe z2_40_0 = Mul(sqn(z2_20_0, 20), z2_20_0);
  Fe z2_50_0 = Mul(sqn(z2_40_0, 10), z2_10_0);
  Fe z2_100_0 = Mul(sqn(z2_50_0, 50), z2_50_0);
  Fe z2_200_0 = Mul(sqn(z2_100_0, 100), z2_100_0);
  Fe z2_250_0 = Mul(sqn(z2_200_0, 50), z2_50_0);
  return Mul(sqn(z2_250_0, 5), z11);
}

void Store(std::span<uint8_t, 32> out, Fe f) {
  Carry(f);
  Carry(f);
  // Subtract p once if f >= p, by mask.
  uint64_t q = (f[0] + 19) >> 51;
  q = (f[1] + q) >> 51;
  q = (f[2] + q) >> 51;
  q = (f[3] + q) >> 51;
  q = (f[4] + q) >> 51;
  // Adding 19q and then dropping bit 255 subtracts p when q is 1, and changes nothing when q is 0.
  f[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f[i + 1] += f[i] >> 51;
    f[i] &= kMask;
  }
  f[4] &= kMask;
  const uint64_t w0 = f[0] | (f[1] << 51), w1 = (f[1] >> 13) | (f[2] << 38),
                 w2 = (f[2] >> 26) | (f[3] << 25), w3 = (f[3] >> 39) | (f[4] << 12);
  const uint64_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 32; ++i) out[size_t(i)] = uint8_t(w[i / 8] >> (8 * (i % 8)));
}

void CSwap(Fe& a, Fe& b, uint64_t bit) {
  // Bit 1 gives an all-ones mask that swaps every limb. Bit 0 gives zero and swaps nothing, with
  // the same operations either way.
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    const uint64_t t = mask & (a[i] ^ b[i]);
    a[i] ^= t;
    b[i] ^= t;
  }
}

}  // namespace

Result<std::array<uint8_t, 32>> X25519(std::span<const uint8_t, 32> scalar,
                                       std::span<const uint8_t, 32> u) {
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), scalar.data(), 32);
  // Clamping is repeated here, so callers may pass unclamped scalars; an already clamped key is
  // unchanged.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  const Fe x1 = Load(u);
  Fe x2{1, 0, 0, 0, 0}, z2{0, 0, 0, 0, 0}, x3 = x1, z3{1, 0, 0, 0, 0};
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    // Bits run from 254 down, since bit 255 is cleared. Swap holds the previous bit, so the pairs
    // are exchanged only when the bit changes, plus once after the loop.
    const uint64_t bit = (k[size_t(t >> 3)] >> (t & 7)) & 1;
    swap ^= bit;
    CSwap(x2, x3, swap);
    CSwap(z2, z3, swap);
    swap = bit;
    const Fe a = Add(x2, z2), aa = Sq(a), b = Sub(x2, z2), bb = Sq(b), e = Sub(aa, bb);
    const Fe c = Add(x3, z3), d = Sub(x3, z3), da = Mul(d, a), cb = Mul(c, b);
    x3 = Sq(Add(da, cb));
    z3 = Mul(x1, Sq(Sub(da, cb)));
    x2 = Mul(aa, bb);
    // 121665 is (486662 − 2) / 4. These lines double (x2:z2) and add into (x3:z3).
    z2 = Mul(e, Add(aa, MulSmall(e, 121665)));
  }
  CSwap(x2, x3, swap);
  CSwap(z2, z3, swap);
  std::array<uint8_t, 32> out;
  // A zero z2 inverts to zero, so the output becomes all zeros and is refused below.
  Store(out, Mul(x2, Invert(z2)));
  encoding::Wipe(k.data(), k.size());
  encoding::Wipe(x2.data(), sizeof x2);
  encoding::Wipe(z2.data(), sizeof z2);
  encoding::Wipe(x3.data(), sizeof x3);
  encoding::Wipe(z3.data(), sizeof z3);
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (any == 0) return Fail("x25519: derive failed");
  return out;
}

}  // namespace norvessa::pqc
