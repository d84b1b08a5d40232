/* A C library function that the toolchain's headers or its C++ runtime
   call but that the appliance's oldest C library has under no version,
   built on what that library has; linked into each module built with the
   kit for the appliance (the floor's libc.so script names its object).
   docs/writing-a-module.md says where it differs from the newer function. */
#define _GNU_SOURCE
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "floor_hidden.h"

/* GLIBC_2.6: through the system call, which the appliance's kernel has. */
KBX_FLOOR_HIDDEN int utimensat(int dirfd, const char* path, const struct timespec times[2],
                               int flags) {
  return (int)syscall(SYS_utimensat, dirfd, path, times, flags);
}
