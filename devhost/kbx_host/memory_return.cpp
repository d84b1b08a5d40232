#include "devhost/kbx_host/memory_return.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace kbx_host {

namespace {

// jemalloc's control call, when the process runs jemalloc; null otherwise.
using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
Mallctl JemallocControl() {
  static const Mallctl control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

}  // namespace

void GiveMemoryBack() {
  if (const Mallctl control = JemallocControl()) {
    // Every arena's unused pages at once, rather than at jemalloc's decay,
    // which runs only as threads allocate: 4096 is MALLCTL_ARENAS_ALL.
    control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    malloc_trim(0);
  }
}

}  // namespace kbx_host
