// The core utility library's string hash, string list and last error code, as
// far as a module uses them.
//
// A hash or list handle belongs to whoever allocated it and is used by one
// thread at a time. The last error code is kept per thread.
#ifndef KBX_HOST_QARO_LIBC_H_
#define KBX_HOST_QARO_LIBC_H_

#include <stdint.h>

extern "C" {

// A string hash: NUL-terminated texts keyed by NUL-terminated texts.
typedef struct QLIBC_SZHASH QLIBC_SZHASH;

// A string list. Callers may read `count`, the number of items; everything
// else belongs to the library.
typedef struct QLIBC_SZLIST {
  int32_t capacity;
  int32_t count;
  void* items;
} QLIBC_SZLIST;

// Returns a new, empty hash sized for about `size` entries, or null when
// memory is short.
QLIBC_SZHASH* QLIBCSzHashAlloc(int size);

// Releases `hash` and everything it holds. Null is ignored.
void QLIBCSzHashFree(QLIBC_SZHASH* hash);

// Returns the value stored under `key`, or null when there is none. The text
// stays valid until the hash changes or is freed.
const char* QLIBCSzHashGetValue(QLIBC_SZHASH* hash, const char* key);

// Replaces the items of the list in `*list` with the keys of `hash`, one item
// each. The library may put another list handle into `*list`; the caller then
// owns that one. Returns 0, or a negative value on failure (see QLIBCErrGet).
int QLIBCSzHashEnumKey(QLIBC_SZHASH* hash, QLIBC_SZLIST** list);

// Returns a new, empty list sized for about `size` items, or null when memory
// is short.
QLIBC_SZLIST* QLIBCSzListAlloc(int size);

// Releases `list` and everything it holds. Null is ignored.
void QLIBCSzListFree(QLIBC_SZLIST* list);

// Returns the text of item `index` (from 0), or null when there is none. The
// text stays valid until the list changes or is freed.
const char* QLIBCSzListGet(QLIBC_SZLIST* list, int index);

// Returns the last error code that a failing call of this library, or of a
// platform library built on it, recorded on the calling thread.
int QLIBCErrGet(void);

}  // extern "C"

#endif  // KBX_HOST_QARO_LIBC_H_
