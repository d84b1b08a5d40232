// Counts the bytes that the benchmark program takes through operator new,
// which this program replaces. Safe to read from any thread.
#ifndef KBX_BENCH_ALLOC_COUNTER_H_
#define KBX_BENCH_ALLOC_COUNTER_H_

#include <cstddef>

namespace bench {

// Returns the bytes taken through operator new since the program started.
size_t AllocatedBytes();

}  // namespace bench

#endif  // KBX_BENCH_ALLOC_COUNTER_H_
