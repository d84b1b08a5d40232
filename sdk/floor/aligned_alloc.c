/* A C library function that the toolchain's headers or its C++ runtime
   call but that the appliance's oldest C library has under no version,
   built on what that library has; linked into each module built with the
   kit for the appliance (the floor's libc.so script names its object).
   docs/writing-a-module.md says where it differs from the newer function. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

#include "floor_hidden.h"

/* GLIBC_2.16: C++17's aligned operator new, through posix_memalign. */
KBX_FLOOR_HIDDEN void* aligned_alloc(size_t alignment, size_t size) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* memory = NULL;
  const int error = posix_memalign(&memory, alignment, size);
  if (error != 0) {
    errno = error;
    return NULL;
  }
  return memory;
}
