#include "devhost/kbx_host/memory_return.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace kbx_host {

namespace {

// jemalloc's control call, when the process has jemalloc; null otherwise.
using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
Mallctl JemallocControl() {
  static const Mallctl control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

}  // namespace

void PrepareAllocator(std::size_t own_mapping_from) {
  // glibc's malloc gives threads arenas of their own (up to eight per
  // core), which keeps them from waiting for each other's allocations:
  // bounding the arenas to one per core cost a third of the rate at 64
  // connections. What the arenas keep is bounded instead: blocks of
  // `own_mapping_from` bytes and more (an answer's text, the records of a large call) are mapped on
  // their own and unmapped when freed (by default the threshold grows with
  // each such block freed, up to 32 MiB, and later large blocks come from
  // the arenas, where they stay once freed), and GiveMemoryBack runs after
  // large answers and once the calls are idle.
  //
  // No fast bins: malloc_trim gives back the free pages inside an arena but
  // never the free top of a thread's arena, which shrinks only when a free
  // of 64 KiB or more (after merging) comes to it. A call's small records
  // all merge into that top, and the last small block freed, put in a fast
  // bin, would stay there unmerged, so that no such free comes: each arena
  // kept its peak (22 MB after a list of 200,000 hosts; 16 calls at once,
  // 340 MB for good). Without fast bins, that last free merges and trims
  // (the thread's own cache of small blocks still comes first).
  //
  // Under jemalloc these settings touch nothing that runs.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(own_mapping_from));
  mallopt(M_MXFAST, 0);
}

void GiveMemoryBack() {
  malloc_trim(0);
  // Every arena's unused pages, at once rather than at jemalloc's decay:
  // 4096 is jemalloc's MALLCTL_ARENAS_ALL.
  if (const Mallctl control = JemallocControl()) {
    control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  }
}

}  // namespace kbx_host
