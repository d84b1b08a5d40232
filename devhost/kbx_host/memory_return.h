// How serve's memory goes back to the system once calls are done, through
// whichever allocator the process runs: glibc's malloc, or jemalloc when
// kbx-host links it (the sanitizer builds do not).
#ifndef KBX_DEVHOST_KBX_HOST_MEMORY_RETURN_H_
#define KBX_DEVHOST_KBX_HOST_MEMORY_RETURN_H_

#include <cstddef>

namespace kbx_host {

// Sets glibc's malloc up so that GiveMemoryBack can take back what the
// connection threads' arenas hold, blocks of `own_mapping_from` bytes and
// more mapped on their own. The main thread, before the server's threads
// start.
void PrepareAllocator(std::size_t own_mapping_from);

// Gives the free memory of every arena back to the system. Any one thread.
void GiveMemoryBack();

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_MEMORY_RETURN_H_
