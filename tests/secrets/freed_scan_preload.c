// An LD_PRELOAD library for tests: every block the process frees (free, operator delete, which
// calls free, and a realloc that moves) is searched, before it goes back to the allocator, for
// the byte strings in NORVESSA_FREED_NEEDLES (hex, comma-separated). Lines are appended to the
// file NORVESSA_FREED_REPORT:
//   "<pid> selftest ok|failed"   at start: a block holding the first needle, freed, was seen
//   "<pid> hit <i> <size>"       needle i was in a freed block of that size
//   "<pid> scanned <n>"          at exit: how many blocks were searched
// Nothing here allocates; it runs inside free().
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void* __libc_malloc(size_t n);
void __libc_free(void* p);
void* __libc_realloc(void* p, size_t n);

enum { kMaxNeedles = 16, kMaxNeedle = 128 };

static unsigned char needles[kMaxNeedles][kMaxNeedle];
static size_t needle_len[kMaxNeedles];
static int needle_count;
static int report_fd = -1;
static atomic_ulong scanned;
static atomic_int hits;
static volatile int quiet;  // the self-test's own hit is not reported

static void Report(const char* line) {
  if (report_fd >= 0) (void)!write(report_fd, line, strlen(line));
}

static int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

static void Scan(void* p) {
  if (needle_count == 0) return;
  atomic_fetch_add(&scanned, 1);
  const size_t n = malloc_usable_size(p);
  for (int i = 0; i < needle_count; ++i) {
    if (!memmem(p, n, needles[i], needle_len[i])) continue;
    atomic_fetch_add(&hits, 1);
    if (quiet) continue;
    char line[96];
    snprintf(line, sizeof line, "%d hit %d %zu\n", (int)getpid(), i, n);
    Report(line);
  }
}

void free(void* p) {
  if (!p) return;
  Scan(p);
  __libc_free(p);
}

void* realloc(void* p, size_t n) {
  if (!p) return __libc_malloc(n);
  if (n == 0) {
    free(p);
    return NULL;
  }
  void* q = __libc_malloc(n);
  if (!q) return NULL;
  size_t old = malloc_usable_size(p);
  memcpy(q, p, old < n ? old : n);
  free(p);
  return q;
}

__attribute__((constructor)) static void Start(void) {
  const char* spec = getenv("NORVESSA_FREED_NEEDLES");
  const char* path = getenv("NORVESSA_FREED_REPORT");
  if (!spec || !path) return;
  report_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  while (*spec && needle_count < kMaxNeedles) {
    size_t len = 0;
    while (spec[0] && spec[0] != ',' && spec[1] && spec[1] != ',' && len < kMaxNeedle) {
      int hi = Nibble(spec[0]), lo = Nibble(spec[1]);
      if (hi < 0 || lo < 0) break;
      needles[needle_count][len++] = (unsigned char)(hi << 4 | lo);
      spec += 2;
    }
    while (*spec && *spec != ',') ++spec;
    if (*spec == ',') ++spec;
    if (len > 0) needle_len[needle_count++] = len;
  }
  if (needle_count == 0) return;
  // Volatile stores: a plain copy into a block about to be freed is dropped as dead.
  volatile unsigned char* probe = __libc_malloc(needle_len[0] + 16);
  for (size_t i = 0; i < needle_len[0]; ++i) probe[8 + i] = needles[0][i];
  quiet = 1;
  free((void*)probe);
  quiet = 0;
  char line[64];
  snprintf(line, sizeof line, "%d selftest %s\n", (int)getpid(),
           atomic_exchange(&hits, 0) > 0 ? "ok" : "failed");
  Report(line);
  atomic_store(&scanned, 0);
}

__attribute__((destructor)) static void Stop(void) {
  if (needle_count == 0) return;
  char line[64];
  snprintf(line, sizeof line, "%d scanned %lu\n", (int)getpid(), atomic_load(&scanned));
  Report(line);
}
