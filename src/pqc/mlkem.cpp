// ML-KEM-768 (FIPS 203). Polynomials are kept as signed 16-bit coefficients; products go
// through Montgomery reduction (R = 2^16) and sums through Barrett reduction, as in the
// reference implementation. Nothing here branches on or indexes memory by a secret value;
// the only data-dependent branch is the rejection sampling of the public matrix.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/encoding.h"
#include "pqc/keccak.h"
#include "pqc/pqc.h"

namespace norvessa::pqc::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPolyVecBytes = kK * kPolyBytes;  // 1152: dk_PKE, and ek without rho
constexpr size_t kPolyCompressedU = 320;           // d_u = 10
constexpr size_t kPolyCompressedV = 128;           // d_v = 4
constexpr size_t kCtU = kK * kPolyCompressedU;     // 960
constexpr size_t kPrfBytes = 64 * 2;               // eta1 = eta2 = 2
constexpr size_t kXofFirstTry = 4 * 168;           // four SHAKE128 blocks
static_assert(kCtU + kPolyCompressedV == kCiphertextSize);
static_assert(kPolyVecBytes + 32 == kEncapKeySize);
static_assert(kPolyVecBytes + kEncapKeySize + 64 == kDecapKeySize);

struct Poly {
  std::array<int16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// Wipes the referenced objects when the scope ends, whichever way it ends.
template <class... T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T&... objs) : objs_(objs...) {}
  ~WipeOnExit() {
    std::apply([](auto&... o) { (encoding::Wipe(&o, sizeof(o)), ...); }, objs_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::tuple<T&...> objs_;
};

// ---- arithmetic mod q

constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16

constexpr int16_t MontgomeryReduce(int32_t a) {
  const auto t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
constexpr int16_t BarrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

constexpr int16_t FqMul(int16_t a, int16_t b) {
  return MontgomeryReduce(static_cast<int32_t>(a) * b);
}

// Maps (-q, q) to [0, q) without a branch.
constexpr uint16_t Canonical(int16_t a) { return static_cast<uint16_t>(a + ((a >> 15) & kQ)); }

constexpr int PowModQ(int base, int exp) {
  int r = 1;
  for (int i = 0; i < exp; ++i) r = r * base % kQ;
  return r;
}

constexpr int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr int kMont = (1 << 16) % kQ;

constexpr int16_t Centered(int x) { return static_cast<int16_t>(x > kQ / 2 ? x - kQ : x); }

// zeta^BitRev7(i) for zeta = 17, the table of FIPS 203 Appendix A, in Montgomery form.
constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = Centered(PowModQ(17, BitRev7(i)) * kMont % kQ);
  return z;
}();
static_assert(PowModQ(17, BitRev7(1)) == 1729 && PowModQ(17, BitRev7(2)) == 2580 &&
              PowModQ(17, BitRev7(3)) == 3289 && PowModQ(17, BitRev7(127)) == 2154);
static_assert(kZetas[0] == -1044 && kZetas[1] == -758);

// 128^-1 * R^2 mod q: the inverse transform's scaling, leaving its output times R.
constexpr int16_t kInvNttScale = [] {
  const int r2 = kMont * kMont % kQ;
  const int inv128 = PowModQ(128, kQ - 2);
  return static_cast<int16_t>(r2 * inv128 % kQ);
}();
static_assert(kInvNttScale == 1441);
constexpr int16_t kR2 = static_cast<int16_t>(kMont * kMont % kQ);

// floor(n / q) for n < 2^23 by one multiplication: ceil(2^36 / q) errs by less than 1/q
// (checked exhaustively over that range).
constexpr uint32_t DivQ(uint32_t n) {
  constexpr uint64_t m = ((uint64_t{1} << 36) + kQ - 1) / kQ;
  return static_cast<uint32_t>((n * m) >> 36);
}
static_assert(DivQ(kQ - 1) == 0 && DivQ(kQ) == 1 && DivQ((kQ << 10) + kQ / 2) == 1024 &&
              DivQ(kQ * 2047 + kQ - 1) == 2047 && DivQ(8388607) == 8388607 / kQ);

// Compress_d of a coefficient in [0, q).
template <int D>
constexpr uint32_t Compress(uint16_t x) {
  return DivQ((static_cast<uint32_t>(x) << D) + kQ / 2) & ((1u << D) - 1);
}
template <int D>
constexpr int16_t Decompress(uint32_t y) {
  return static_cast<int16_t>((y * kQ + (1u << (D - 1))) >> D);
}
static_assert(Compress<1>(832) == 0 && Compress<1>(833) == 1 && Compress<1>(2496) == 1 &&
              Compress<1>(2497) == 0 && Compress<10>(3328) == 0);

// ---- polynomials

void Reduce(Poly& p) {
  for (auto& x : p.c) x = BarrettReduce(x);
}

void Add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

void ToMont(Poly& p) {
  for (auto& x : p.c) x = MontgomeryReduce(static_cast<int32_t>(x) * kR2);
}

// FIPS 203 Algorithm 9; output reduced.
void Ntt(Poly& p) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = FqMul(zeta, p.c[j + len]);
        p.c[j + len] = static_cast<int16_t>(p.c[j] - t);
        p.c[j] = static_cast<int16_t>(p.c[j] + t);
      }
    }
  }
  Reduce(p);
}

// FIPS 203 Algorithm 10, output multiplied by R (cancelling BaseMul's R^-1).
void InvNttToMont(Poly& p) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = p.c[j];
        p.c[j] = BarrettReduce(static_cast<int16_t>(t + p.c[j + len]));
        p.c[j + len] = FqMul(zeta, static_cast<int16_t>(p.c[j + len] - t));
      }
    }
  }
  for (auto& x : p.c) x = FqMul(x, kInvNttScale);
}

// r = sum a[i] * b[i] in the NTT domain (FIPS 203 Algorithm 11 on each pair of
// coefficients), times R^-1, reduced. Products are summed in 32 bits and reduced once per
// output: with inputs below 2^12 the sum stays far inside Montgomery's range of q * 2^15.
void InnerProduct(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (int i = 0; i < kN / 2; ++i) {
    const int16_t zeta = (i & 1) ? static_cast<int16_t>(-kZetas[64 + i / 2]) : kZetas[64 + i / 2];
    int32_t even = 0, odd = 0;
    for (int k = 0; k < kK; ++k) {
      const int16_t a0 = a[k].c[2 * i], a1 = a[k].c[2 * i + 1];
      const int16_t b0 = b[k].c[2 * i], b1 = b[k].c[2 * i + 1];
      even += static_cast<int32_t>(FqMul(a1, b1)) * zeta + static_cast<int32_t>(a0) * b0;
      odd += static_cast<int32_t>(a0) * b1 + static_cast<int32_t>(a1) * b0;
    }
    r.c[2 * i] = BarrettReduce(MontgomeryReduce(even));
    r.c[2 * i + 1] = BarrettReduce(MontgomeryReduce(odd));
  }
}

// ---- encodings

void Encode12(uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t t0 = Canonical(p.c[2 * i]);
    const uint16_t t1 = Canonical(p.c[2 * i + 1]);
    out[3 * i] = static_cast<uint8_t>(t0);
    out[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}

void Decode12(Poly& p, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<int16_t>((in[3 * i] | (in[3 * i + 1] << 8)) & 0xfff);
    p.c[2 * i + 1] = static_cast<int16_t>(((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4)) & 0xfff);
  }
}

void EncodeVec12(uint8_t* out, const PolyVec& v) {
  for (int i = 0; i < kK; ++i) Encode12(out + i * kPolyBytes, v[i]);
}
void DecodeVec12(PolyVec& v, const uint8_t* in) {
  for (int i = 0; i < kK; ++i) Decode12(v[i], in + i * kPolyBytes);
}

void CompressU(uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    uint32_t t[4];
    for (int j = 0; j < 4; ++j) t[j] = Compress<10>(Canonical(p.c[4 * i + j]));
    uint8_t* o = out + 5 * i;
    o[0] = static_cast<uint8_t>(t[0]);
    o[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    o[2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    o[3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    o[4] = static_cast<uint8_t>(t[3] >> 2);
  }
}

void DecompressU(Poly& p, const uint8_t* in) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* a = in + 5 * i;
    const uint32_t t[4] = {(a[0] | (uint32_t{a[1]} << 8)) & 0x3ff,
                           ((a[1] >> 2) | (uint32_t{a[2]} << 6)) & 0x3ff,
                           ((a[2] >> 4) | (uint32_t{a[3]} << 4)) & 0x3ff,
                           ((a[3] >> 6) | (uint32_t{a[4]} << 2)) & 0x3ff};
    for (int j = 0; j < 4; ++j) p.c[4 * i + j] = Decompress<10>(t[j]);
  }
}

void CompressV(uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    out[i] = static_cast<uint8_t>(Compress<4>(Canonical(p.c[2 * i])) |
                                  (Compress<4>(Canonical(p.c[2 * i + 1])) << 4));
  }
}

void DecompressV(Poly& p, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = Decompress<4>(in[i] & 0xf);
    p.c[2 * i + 1] = Decompress<4>(in[i] >> 4);
  }
}

// Decompress_1(ByteDecode_1(m)): each bit becomes 0 or (q+1)/2, by masking.
void FromMessage(Poly& p, const uint8_t m[32]) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      const auto mask = static_cast<int16_t>(-static_cast<int16_t>((m[i] >> j) & 1));
      p.c[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

void ToMessage(uint8_t m[32], const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      byte = static_cast<uint8_t>(byte | (Compress<1>(Canonical(p.c[8 * i + j])) << j));
    }
    m[i] = byte;
  }
}

// ---- sampling

// SamplePolyCBD_2 (FIPS 203 Algorithm 8) of PRF_2(seed, nonce) = SHAKE256(seed || nonce).
bool SampleCbd(Poly& p, const uint8_t seed[32], uint8_t nonce) {
  std::array<uint8_t, kPrfBytes> buf;
  WipeOnExit wipe(buf);
  if (!keccak::Shake256({{seed, 32}, {&nonce, 1}}, buf)) return false;
  for (int i = 0; i < kN / 8; ++i) {
    uint32_t t;
    std::memcpy(&t, &buf[4 * i], 4);  // little-endian hosts only, like the encodings
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
  return true;
}

// SampleNTT (FIPS 203 Algorithm 7) over a finished XOF output; returns how many
// coefficients it filled.
int RejectSample(Poly& p, std::span<const uint8_t> buf) {
  int n = 0;
  for (size_t i = 0; i + 3 <= buf.size() && n < kN; i += 3) {
    const uint16_t d1 = buf[i] | ((buf[i + 1] & 0x0f) << 8);
    const uint16_t d2 = (buf[i + 1] >> 4) | (buf[i + 2] << 4);
    if (d1 < kQ) p.c[n++] = static_cast<int16_t>(d1);
    if (d2 < kQ && n < kN) p.c[n++] = static_cast<int16_t>(d2);
  }
  return n;
}

// Four blocks almost always suffice (a shortfall has probability near 2^-120); the longer
// retries exist only so that the function is correct for every seed.
bool SampleNtt(Poly& p, const uint8_t rho[32], uint8_t x, uint8_t y) {
  const uint8_t idx[2] = {x, y};
  std::array<uint8_t, kXofFirstTry> buf;
  if (!keccak::Shake128({{rho, 32}, {idx, 2}}, buf)) return false;
  if (RejectSample(p, buf) == kN) return true;
  for (size_t len = 2 * kXofFirstTry; len <= 64 * kXofFirstTry; len *= 2) {
    std::vector<uint8_t> more(len);
    if (!keccak::Shake128({{rho, 32}, {idx, 2}}, more)) return false;
    if (RejectSample(p, more) == kN) return true;
  }
  return false;
}

// A-hat (transposed = false) or its transpose: entry (i, j) of A-hat is
// SampleNTT(rho || j || i).
bool ExpandMatrix(Matrix& a, const uint8_t rho[32], bool transposed) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto x = static_cast<uint8_t>(transposed ? i : j);
      const auto y = static_cast<uint8_t>(transposed ? j : i);
      if (!SampleNtt(a[i][j], rho, x, y)) return false;
    }
  }
  return true;
}

const Error& HashFailed() {
  static const Error e("sha3 digest failed");
  return e;
}

// ---- K-PKE

// K-PKE.Encrypt (FIPS 203 Algorithm 14) with a decoded t-hat.
bool PkeEncrypt(std::span<uint8_t, kCiphertextSize> ct, const PolyVec& t_hat, const uint8_t rho[32],
                const uint8_t m[32], const uint8_t coins[32]) {
  Matrix at;
  PolyVec y, e1, u;
  Poly e2, v, mu;
  WipeOnExit wipe(y, e1, u, e2, v, mu);
  if (!ExpandMatrix(at, rho, true)) return false;
  uint8_t nonce = 0;
  for (auto& p : y) {
    if (!SampleCbd(p, coins, nonce++)) return false;
  }
  for (auto& p : e1) {
    if (!SampleCbd(p, coins, nonce++)) return false;
  }
  if (!SampleCbd(e2, coins, nonce++)) return false;
  for (auto& p : y) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    InnerProduct(u[i], at[i], y);
    InvNttToMont(u[i]);
    Add(u[i], e1[i]);
    Reduce(u[i]);
    CompressU(ct.data() + i * kPolyCompressedU, u[i]);
  }
  InnerProduct(v, t_hat, y);
  InvNttToMont(v);
  FromMessage(mu, m);
  Add(v, e2);
  Add(v, mu);
  Reduce(v);
  CompressV(ct.data() + kCtU, v);
  return true;
}

// K-PKE.Decrypt (FIPS 203 Algorithm 15).
void PkeDecrypt(uint8_t m[32], const uint8_t* dk_pke, std::span<const uint8_t> ct) {
  PolyVec s_hat, u;
  Poly v, w;
  WipeOnExit wipe(s_hat, u, v, w);
  for (int i = 0; i < kK; ++i) {
    DecompressU(u[i], ct.data() + i * kPolyCompressedU);
    Ntt(u[i]);
  }
  DecompressV(v, ct.data() + kCtU);
  DecodeVec12(s_hat, dk_pke);
  InnerProduct(w, s_hat, u);
  InvNttToMont(w);
  for (int i = 0; i < kN; ++i) w.c[i] = static_cast<int16_t>(v.c[i] - w.c[i]);
  Reduce(w);
  ToMessage(m, w);
}

bool KeyGenInner(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z,
                 EncapKeyBytes ek, DecapKeyBytes dk) {
  std::array<uint8_t, 64> rho_sigma;
  Matrix a;
  PolyVec s, e, t;
  WipeOnExit wipe(rho_sigma, s, e, t);
  const uint8_t k = kK;
  if (!keccak::Sha3_512({d, {&k, 1}}, rho_sigma)) return false;
  const uint8_t* rho = rho_sigma.data();
  const uint8_t* sigma = rho_sigma.data() + 32;
  keccak::Declassify(rho, 32);  // public: it is the tail of ek
  if (!ExpandMatrix(a, rho, false)) return false;
  uint8_t nonce = 0;
  for (auto& p : s) {
    if (!SampleCbd(p, sigma, nonce++)) return false;
  }
  for (auto& p : e) {
    if (!SampleCbd(p, sigma, nonce++)) return false;
  }
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    InnerProduct(t[i], a[i], s);
    ToMont(t[i]);
    Add(t[i], e[i]);
    Reduce(t[i]);
  }
  EncodeVec12(ek.data(), t);
  std::memcpy(ek.data() + kPolyVecBytes, rho, 32);
  keccak::Declassify(ek.data(), ek.size());
  EncodeVec12(dk.data(), s);
  std::memcpy(dk.data() + kPolyVecBytes, ek.data(), kEncapKeySize);
  uint8_t* h = dk.data() + kPolyVecBytes + kEncapKeySize;
  if (!keccak::Sha3_256({ek}, std::span<uint8_t, 32>(h, 32))) return false;
  std::memcpy(h + 32, z.data(), 32);
  return true;
}

// 0xff when a and b differ, 0 when they are equal, without a data-dependent branch.
uint8_t DiffMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= a[i] ^ b[i];
  // Keeps the compiler from turning the accumulation into an early exit.
  __asm__("" : "+r"(acc));
  const uint32_t nonzero = (acc | (0u - acc)) >> 31;
  return static_cast<uint8_t>(0u - nonzero);
}

// dst = mask ? src : dst, branch-free.
void Select(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t mask) {
  for (size_t i = 0; i < dst.size(); ++i) {
    dst[i] = static_cast<uint8_t>(dst[i] ^ (mask & (dst[i] ^ src[i])));
  }
}

Error SizeError(std::string_view what, size_t expected, size_t got) {
  return Error("invalid " + std::string(what) + " size: expected " + std::to_string(expected) +
               ", got " + std::to_string(got));
}

}  // namespace

bool CheckEncapKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapKeySize) return false;
  for (int i = 0; i < kK; ++i) {
    Poly p;
    std::array<uint8_t, kPolyBytes> again;
    Decode12(p, ek.data() + i * kPolyBytes);
    // ByteDecode_12 reduces mod q, so a coefficient of q or more cannot re-encode to itself;
    // Decode12 keeps the raw 12 bits, hence the explicit reduction.
    for (auto& x : p.c) x = static_cast<int16_t>(x >= kQ ? x - kQ : x);
    Encode12(again.data(), p);
    if (std::memcmp(again.data(), ek.data() + i * kPolyBytes, kPolyBytes) != 0) return false;
  }
  return true;
}

bool CheckDecapKey(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapKeySize) return false;
  std::array<uint8_t, 32> h;
  if (!keccak::Sha3_256({dk.subspan(kPolyVecBytes, kEncapKeySize)}, h)) return false;
  // The stored hash is public, so a plain compare is fine here.
  return std::memcmp(h.data(), dk.data() + kPolyVecBytes + kEncapKeySize, 32) == 0;
}

Result<void> KeyGen(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z,
                    EncapKeyBytes ek, DecapKeyBytes dk) {
  if (KeyGenInner(d, z, ek, dk)) return {};
  encoding::Wipe(ek.data(), ek.size());
  encoding::Wipe(dk.data(), dk.size());
  return Fail(HashFailed());
}

Result<void> Encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kSeedSize> m,
                    std::span<uint8_t, kSharedSecretSize> shared_secret,
                    std::span<uint8_t, kCiphertextSize> ciphertext) {
  std::ranges::fill(shared_secret, 0);
  std::ranges::fill(ciphertext, 0);
  if (ek.size() != kEncapKeySize) return Fail(SizeError("encap key", kEncapKeySize, ek.size()));
  if (!CheckEncapKey(ek)) return Fail("encapsulation key coefficient out of range");
  std::array<uint8_t, 64> kr;  // K || r
  PolyVec t_hat;
  WipeOnExit wipe(kr);
  std::array<uint8_t, 32> h;
  bool ok = keccak::Sha3_256({ek}, h) && keccak::Sha3_512({m, h}, kr);
  if (ok) {
    DecodeVec12(t_hat, ek.data());
    ok = PkeEncrypt(ciphertext, t_hat, ek.data() + kPolyVecBytes, m.data(), kr.data() + 32);
  }
  if (!ok) {
    std::ranges::fill(ciphertext, 0);
    return Fail(HashFailed());
  }
  keccak::Declassify(ciphertext.data(), ciphertext.size());
  std::memcpy(shared_secret.data(), kr.data(), 32);
  return {};
}

Result<void> Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext,
                    std::span<uint8_t, kSharedSecretSize> shared_secret) {
  std::ranges::fill(shared_secret, 0);
  if (dk.size() != kDecapKeySize) return Fail(SizeError("decap key", kDecapKeySize, dk.size()));
  if (ciphertext.size() != kCiphertextSize) {
    return Fail(SizeError("ciphertext", kCiphertextSize, ciphertext.size()));
  }
  if (!CheckDecapKey(dk)) return Fail("decapsulation key hash mismatch");
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + kPolyVecBytes;
  const uint8_t* h = ek + kEncapKeySize;
  const uint8_t* z = h + 32;
  std::array<uint8_t, 32> m;
  std::array<uint8_t, 64> kr;  // K' || r'
  std::array<uint8_t, 32> k_bar;
  std::array<uint8_t, kCiphertextSize> again;
  PolyVec t_hat;
  WipeOnExit wipe(m, kr, k_bar, again);
  PkeDecrypt(m.data(), dk_pke, ciphertext);
  DecodeVec12(t_hat, ek);
  const bool ok = keccak::Sha3_512({m, {h, 32}}, kr) &&
                  keccak::Shake256({{z, 32}, ciphertext}, k_bar) &&
                  PkeEncrypt(again, t_hat, ek + kPolyVecBytes, m.data(), kr.data() + 32);
  if (!ok) return Fail(HashFailed());
  // Implicit rejection: a ciphertext that does not re-encrypt to itself yields J(z || c).
  const uint8_t reject = DiffMask(ciphertext, again);
  Select(std::span(kr).first(32), k_bar, reject);
  std::memcpy(shared_secret.data(), kr.data(), 32);
  return {};
}

}  // namespace norvessa::pqc::mlkem
