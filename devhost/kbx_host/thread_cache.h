// serve's connection threads on a larger malloc thread cache.
//
// glibc's malloc keeps, per thread, a cache of up to 7 free blocks of each
// small size (up to 1,032 bytes); a call of the real module frees more
// than that of its sizes, and the rest goes to the thread's arena under
// its lock. With 128 per size, serve spends about a sixth less CPU per
// call and answers about 15% more calls a second at 64 connections
// (bench/README.md). The size is one of glibc's tunables, read from
// GLIBC_TUNABLES only while a program starts, so serve starts itself again
// with it set. What the caches hold is given back when a connection's
// thread ends, as before.
#ifndef KBX_DEVHOST_KBX_HOST_THREAD_CACHE_H_
#define KBX_DEVHOST_KBX_HOST_THREAD_CACHE_H_

namespace kbx_host {

// The tunable given to serve, added to the user's own GLIBC_TUNABLES.
inline constexpr char kThreadCacheTunable[] = "glibc.malloc.tcache_count=128";

// Starts the program `argv` again in this process (the same pid,
// descriptors and signal mask) with kThreadCacheTunable set, unless it
// already runs so, the user's GLIBC_TUNABLES names the cache's size
// itself, LD_PRELOAD is set (another allocator or a tool such as valgrind,
// which would not follow the new start), or the program runs set-user-ID.
// Returns when it does not start again (also when that fails: serve then
// runs on the default cache). In the program started again, puts
// GLIBC_TUNABLES back as the user gave it, so that what the modules run
// sees the user's environment.
void StartWithLargerThreadCache(char** argv);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_THREAD_CACHE_H_
