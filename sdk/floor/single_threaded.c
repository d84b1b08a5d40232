/* A C library function that the toolchain's headers or its C++ runtime
   call but that the appliance's oldest C library has under no version,
   built on what that library has; linked into each module built with the
   kit for the appliance (the floor's libc.so script names its object).
   docs/writing-a-module.md says where it differs from the newer function. */
#define _GNU_SOURCE

#include "floor_hidden.h"

/* GLIBC_2.32: read by the C++ headers' reference counts. 0 means "maybe
   threaded", so that they stay atomic: always right, never the fast path. */
KBX_FLOOR_HIDDEN char __libc_single_threaded = 0;
