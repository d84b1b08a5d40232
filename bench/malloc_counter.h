// Counts what the program takes from malloc, which this program replaces
// with counting wrappers over glibc's allocator: every block of the program
// and of the libraries it loads (JsonCpp's texts, the stand-ins' containers,
// operator new) counts, by its usable size. Safe to read from any thread.
#ifndef KBX_BENCH_MALLOC_COUNTER_H_
#define KBX_BENCH_MALLOC_COUNTER_H_

#include <cstddef>

namespace bench {

// Returns the bytes handed out since the program started.
size_t MallocTotal();

// Returns the bytes held now.
size_t MallocLive();

// Returns the most bytes held at once since the last ResetMallocPeak.
size_t MallocPeak();

// Starts a new peak from the bytes held now.
void ResetMallocPeak();

}  // namespace bench

#endif  // KBX_BENCH_MALLOC_COUNTER_H_
