// Replaces the global operator new and delete with counting ones over malloc.
#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_allocated{0};

}  // namespace

namespace bench {

size_t AllocatedBytes() { return g_allocated.load(std::memory_order_relaxed); }

}  // namespace bench

void* operator new(size_t size) {
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, size_t) noexcept { std::free(p); }
