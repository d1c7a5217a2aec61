/*
 * Replaces free() and realloc() so that, while holding, each freed block is recorded in a fixed
 * static array instead of going back to glibc. Keep makes the choice for each block, and both free
 * and a moving realloc pass through it. Find searches the recorded blocks and Release returns them
 * to glibc. Hold, StopHolding and Release share one counter and two flags, so Find and Release
 * belong after the code under test has stopped freeing.
 */
#include "freed_memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>

// glibc's own entry points, which the replacements below forward to.
extern "C" void* __libc_malloc(size_t n);
extern "C" void __libc_free(void* p);
extern "C" void* __libc_realloc(void* p, size_t n);

namespace {

constexpr size_t kCapacity = size_t(1) << 20;
// Static storage: keeping a block must not allocate.
void* g_blocks[kCapacity];
std::atomic<size_t> g_count{0};
std::atomic<bool> g_holding{false};
std::atomic<bool> g_overflow{false};

bool Keep(void* p) {
  if (!g_holding.load(std::memory_order_relaxed)) return false;
  // The counter keeps climbing past kCapacity and Held clamps it: after 2^20 + 3 kept frees, Held
  // reports 2^20 and Overflowed is true.
  const size_t i = g_count.fetch_add(1, std::memory_order_relaxed);
  if (i >= kCapacity) {
    g_overflow = true;
    return false;
  }
  g_blocks[i] = p;
  return true;
}

}  // namespace

extern "C" void free(void* p) {
  if (p && !Keep(p)) __libc_free(p);
}

extern "C" void* realloc(void* p, size_t n) {
  // With a null block or while not holding, glibc's realloc handles the call unchanged.
  if (!p || !g_holding.load(std::memory_order_relaxed)) return __libc_realloc(p, n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  // Always a new block, so the old one is freed here, where it can be kept.
  void* q = __libc_malloc(n);
  if (!q) return nullptr;
  // The old block's usable size can exceed what was asked for, so the copy takes the smaller of
  // that and n.
  std::memcpy(q, p, std::min(malloc_usable_size(p), n));
  free(p);
  return q;
}

namespace norvessa::freed {

void Hold() {
  g_overflow = false;
  g_holding = true;
}

void StopHolding() { g_holding = false; }

size_t Held() { return std::min(g_count.load(), kCapacity); }

bool Overflowed() { return g_overflow; }

std::vector<std::string> Find(const std::vector<Needle>& needles) {
  std::vector<std::string> hits;
  for (size_t i = 0; i < Held(); ++i) {
    const void* p = g_blocks[i];
    // The whole usable area is searched, including slack past the requested size where a secret
    // may also sit.
    const size_t n = malloc_usable_size(const_cast<void*>(p));
    for (const auto& needle : needles) {
      if (needle.bytes.empty()) continue;
      if (::memmem(p, n, needle.bytes.data(), needle.bytes.size()))
        hits.push_back(needle.name + " in a freed block of " + std::to_string(n) + " bytes");
    }
  }
  return hits;
}

void Release() {
  const size_t n = Held();
  // Zeroed before the frees, which go straight to glibc, so released blocks are never kept again
  // even if holding is still on.
  g_count = 0;
  for (size_t i = 0; i < n; ++i) __libc_free(g_blocks[i]);
}

}  // namespace norvessa::freed
