// How serve's memory goes back to the system once calls are done, through
// whichever allocator the process runs: jemalloc, which kbx-host links, or
// the sanitizers' own in their builds.
#ifndef KBX_DEVHOST_KBX_HOST_MEMORY_RETURN_H_
#define KBX_DEVHOST_KBX_HOST_MEMORY_RETURN_H_

namespace kbx_host {

// Gives the unused memory of every arena back to the system. Any one
// thread.
void GiveMemoryBack();

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_MEMORY_RETURN_H_
