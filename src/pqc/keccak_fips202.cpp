// Keccak-f[1600] and the SHA-3 sponge of FIPS 202, our own. The permutation works on 25 lanes with
// fixed rotations and a fixed round count; the absorb and squeeze loops depend only on the
// lengths, never on the bytes, so the whole hash runs in time independent of secret inputs.
#include <array>
#include <cstring>

#include "core/encoding.h"
#include "pqc/keccak.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Set only when the valgrind header exists; Declassify then issues the memcheck request and
// otherwise does nothing.
#define NORVESSA_HAVE_MEMCHECK 1
#endif

namespace norvessa::pqc::keccak {
namespace {

// Iota constants, one per round, indexed by the round counter of Permute's 24-round loop.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The & 63 keeps the right shift below 64: for n = 0 it shifts by 0 and returns x, where a shift
// by 64 would be undefined.
constexpr uint64_t Rol(uint64_t x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

// The permutation with the lanes in named variables (A[x + 5y] = a<x><y>), which lets the
// compiler keep them in registers.
void Permute(std::array<uint64_t, 25>& st) {
  // Lane (x, y) is st[x + 5y], so st[7] is a21; the write-back after the loop uses the same order.
  uint64_t a00 = st[0], a10 = st[1], a20 = st[2], a30 = st[3], a40 = st[4];
  uint64_t a01 = st[5], a11 = st[6], a21 = st[7], a31 = st[8], a41 = st[9];
  uint64_t a02 = st[10], a12 = st[11], a22 = st[12], a32 = st[13], a42 = st[14];
  uint64_t a03 = st[15], a13 = st[16], a23 = st[17], a33 = st[18], a43 = st[19];
  uint64_t a04 = st[20], a14 = st[21], a24 = st[22], a34 = st[23], a44 = st[24];
  for (int round = 0; round < 24; ++round) {
    // theta
    const uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    // d_x = c_(x-1) ^ rot(c_(x+1), 1) with x taken mod 5, so d0 uses c4 and c1; each d_x then goes
    // into all five lanes of column x.
    const uint64_t d0 = c4 ^ Rol(c1, 1), d1 = c0 ^ Rol(c2, 1), d2 = c1 ^ Rol(c3, 1),
                   d3 = c2 ^ Rol(c4, 1), d4 = c3 ^ Rol(c0, 1);
    a00 ^= d0, a01 ^= d0, a02 ^= d0, a03 ^= d0, a04 ^= d0;
    a10 ^= d1, a11 ^= d1, a12 ^= d1, a13 ^= d1, a14 ^= d1;
    a20 ^= d2, a21 ^= d2, a22 ^= d2, a23 ^= d2, a24 ^= d2;
    a30 ^= d3, a31 ^= d3, a32 ^= d3, a33 ^= d3, a34 ^= d3;
    a40 ^= d4, a41 ^= d4, a42 ^= d4, a43 ^= d4, a44 ^= d4;
    // rho and pi: B[y][2x+3y] = rot(A[x][y], r[x][y])
    const uint64_t b00 = a00;
    // b<x><y> names where pi sends the lane: a01 (x 0, y 1) goes to (1, 2*0 + 3*1) = b13 after its
    // rho rotation.
    const uint64_t b13 = Rol(a01, 36);
    const uint64_t b21 = Rol(a02, 3);
    const uint64_t b34 = Rol(a03, 41);
    const uint64_t b42 = Rol(a04, 18);
    const uint64_t b02 = Rol(a10, 1);
    const uint64_t b10 = Rol(a11, 44);
    const uint64_t b23 = Rol(a12, 10);
    const uint64_t b31 = Rol(a13, 45);
    const uint64_t b44 = Rol(a14, 2);
    const uint64_t b04 = Rol(a20, 62);
    const uint64_t b12 = Rol(a21, 6);
    const uint64_t b20 = Rol(a22, 43);
    const uint64_t b33 = Rol(a23, 15);
    const uint64_t b41 = Rol(a24, 61);
    const uint64_t b01 = Rol(a30, 28);
    const uint64_t b14 = Rol(a31, 55);
    const uint64_t b22 = Rol(a32, 25);
    const uint64_t b30 = Rol(a33, 21);
    const uint64_t b43 = Rol(a34, 56);
    const uint64_t b03 = Rol(a40, 27);
    const uint64_t b11 = Rol(a41, 20);
    const uint64_t b24 = Rol(a42, 39);
    const uint64_t b32 = Rol(a43, 8);
    const uint64_t b40 = Rol(a44, 14);
    // chi: A[x][y] = B[x][y] ^ (~B[x+1][y] & B[x+2][y]); iota on A[0][0]
    a00 = b00 ^ (~b10 & b20) ^ kRoundConstants[round];
    a10 = b10 ^ (~b20 & b30);
    a20 = b20 ^ (~b30 & b40);
    // x wraps mod 5 here: lane 3 of the row uses b40 and b00.
    a30 = b30 ^ (~b40 & b00);
    a40 = b40 ^ (~b00 & b10);
    a01 = b01 ^ (~b11 & b21);
    a11 = b11 ^ (~b21 & b31);
    a21 = b21 ^ (~b31 & b41);
    a31 = b31 ^ (~b41 & b01);
    a41 = b41 ^ (~b01 & b11);
    a02 = b02 ^ (~b12 & b22);
    a12 = b12 ^ (~b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = b32 ^ (~b42 & b02);
    a42 = b42 ^ (~b02 & b12);
    a03 = b03 ^ (~b13 & b23);
    a13 = b13 ^ (~b23 & b33);
    a23 = b23 ^ (~b33 & b43);
    a33 = b33 ^ (~b43 & b03);
    a43 = b43 ^ (~b03 & b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = b14 ^ (~b24 & b34);
    a24 = b24 ^ (~b34 & b44);
    a34 = b34 ^ (~b44 & b04);
    a44 = b44 ^ (~b04 & b14);
  }
  st = {a00, a10, a20, a30, a40, a01, a11, a21, a31, a41, a02, a12, a22,
        a32, a42, a03, a13, a23, a33, a43, a04, a14, a24, a34, a44};
}

// Little-endian whatever the host: bytes 01 02 .. 08 give 0x0807060504030201, matching how the
// squeeze loop extracts bytes.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The sponge with rate `rate` bytes and domain byte `suffix` (0x06 SHA-3, 0x1f SHAKE).
void Sponge(size_t rate, uint8_t suffix, Input in, std::span<uint8_t> out) {
  std::array<uint64_t, 25> st{};
  std::array<uint8_t, 168> block{};  // the largest rate, SHAKE128's
  // Bytes waiting in block; it stays below rate between parts, so a block split across parts is
  // joined here.
  size_t fill = 0;
  for (auto part : in) {
    const uint8_t* p = part.data();
    size_t n = part.size();
    // Whole blocks straight from the input once the buffer is empty.
    while (fill == 0 && n >= rate) {
      for (size_t i = 0; i < rate / 8; ++i) st[i] ^= Load64(p + 8 * i);
      Permute(st);
      p += rate;
      n -= rate;
    }
    while (n > 0) {
      const size_t take = std::min(n, rate - fill);
      std::memcpy(block.data() + fill, p, take);
      fill += take;
      p += take;
      n -= take;
      if (fill == rate) {
        for (size_t i = 0; i < rate / 8; ++i) st[i] ^= Load64(block.data() + 8 * i);
        Permute(st);
        fill = 0;
      }
    }
  }
  // Padding: zero the tail, xor the suffix at the first free byte and 0x80 at the last; when fill
  // is rate - 1 both share one byte, and input ending on a block boundary, empty included, absorbs
  // a whole padding block.
  std::memset(block.data() + fill, 0, rate - fill);
  block[fill] ^= suffix;
  block[rate - 1] ^= 0x80;
  for (size_t i = 0; i < rate / 8; ++i) st[i] ^= Load64(block.data() + 8 * i);
  Permute(st);
  size_t at = 0;
  // Permutes only when more output remains: SHAKE128 filling 672 bytes permutes three more times,
  // while SHA3-256's 32 bytes need none.
  while (at < out.size()) {
    const size_t take = std::min(out.size() - at, rate);
    // Byte i is byte i % 8 of lane i / 8, the inverse of Load64.
    for (size_t i = 0; i < take; ++i) out[at + i] = uint8_t(st[i / 8] >> (8 * (i % 8)));
    at += take;
    if (at < out.size()) Permute(st);
  }
  encoding::Wipe(st.data(), sizeof st);
  // Bytes before fill still hold input, so block is wiped as well as the state.
  encoding::Wipe(block.data(), block.size());
}

}  // namespace

namespace fips202 {
// Rate 136 = 200 - 2 * 32; the sponge has no failure path, so this always returns true.
bool Sha3_256(Input in, std::span<uint8_t, 32> out) {
  Sponge(136, 0x06, in, out);
  return true;
}
// Rate 72 = 200 - 2 * 64.
bool Sha3_512(Input in, std::span<uint8_t, 64> out) {
  Sponge(72, 0x06, in, out);
  return true;
}
// Rate 168 = 200 - 2 * 16; any output length is accepted.
bool Shake128(Input in, std::span<uint8_t> out) {
  Sponge(168, 0x1f, in, out);
  return true;
}
bool Shake256(Input in, std::span<uint8_t> out) {
  Sponge(136, 0x1f, in, out);
  return true;
}

}  // namespace fips202

// Under valgrind, marks the n bytes at p as defined so memcheck no longer reports branches on
// them; otherwise the arguments are just discarded.
void Declassify(const void* p, size_t n) {
#ifdef NORVESSA_HAVE_MEMCHECK
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace norvessa::pqc::keccak
