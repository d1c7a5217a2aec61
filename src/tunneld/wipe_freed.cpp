// Linked into norvessa-tunneld only: every block that C++ code gives back is cleared before it
// returns to the allocator. The service handles WireGuard keys in short-lived buffers it does
// not all own (the JSON parser's token buffers grow by reallocation and cannot be told to
// wipe), so a freed block must never be left holding a key. The service's traffic is a few
// small requests, so the cost does not show.
#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>

namespace {

void Release(void* p) noexcept {
  if (!p) return;
  ::explicit_bzero(p, ::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// libstdc++'s operator new, plain and aligned, takes its blocks from malloc, so free() is the
// matching release for every form.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
