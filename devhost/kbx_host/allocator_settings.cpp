// The settings of jemalloc, the allocator that kbx-host runs with (in every
// build but the sanitizers', whose allocators are their own). jemalloc reads
// them at its first allocation, from this name of the program's.
//
// Pages freed and unused for a second go back to the system (jemalloc's
// default waits ten), so that a server never idle still gives back what a
// burst of calls took; serve also gives every arena's unused pages back at
// once when the calls are idle (memory_return.h).
//
// A setting that jemalloc does not know would be written to stderr at every
// start, which kbx-host's tests read.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:1000";
}
