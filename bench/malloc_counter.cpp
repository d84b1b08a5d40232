// malloc, free and their kin as counting wrappers over glibc's own entry
// points (__libc_malloc and so on). Defined in the executable, they take the
// place of glibc's for every library that the program loads.
#include "bench/malloc_counter.h"

#include <errno.h>
#include <malloc.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<size_t> g_total{0};
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Taken(void* p) {
  if (p == nullptr) return p;
  const size_t size = malloc_usable_size(p);
  g_total.fetch_add(size, std::memory_order_relaxed);
  const size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void Given(void* p) {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

namespace bench {

size_t MallocTotal() { return g_total.load(std::memory_order_relaxed); }

size_t MallocLive() { return g_live.load(std::memory_order_relaxed); }

size_t MallocPeak() { return g_peak.load(std::memory_order_relaxed); }

void ResetMallocPeak() { g_peak.store(MallocLive(), std::memory_order_relaxed); }

}  // namespace bench

extern "C" {

void* malloc(size_t size) { return Taken(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) { return Taken(__libc_calloc(count, size)); }

void* realloc(void* p, size_t size) {
  if (p == nullptr) return malloc(size);
  if (size == 0) {  // glibc frees the block and gives null
    free(p);
    return nullptr;
  }
  const size_t old_size = malloc_usable_size(p);
  void* moved = __libc_realloc(p, size);
  if (moved == nullptr) return nullptr;  // p stays as it was
  g_live.fetch_sub(old_size, std::memory_order_relaxed);
  g_total.fetch_sub(old_size, std::memory_order_relaxed);
  return Taken(moved);
}

void free(void* p) {
  Given(p);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t size) { return Taken(__libc_memalign(alignment, size)); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
