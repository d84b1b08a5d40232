/* For measuring kbx-host under valgrind, which it cannot run as it is:
 * valgrind 3.19 stops with an assertion (has_nonempty_rw) when a process
 * maps an ELF file private and writable, as kbx-host's check of a module
 * file does. Preloaded, this maps such a file as anonymous memory and reads
 * the file into it, so that the process does the same work with read(2)
 * instead of the page faults of the mapping.
 *
 *   cc -shared -fPIC -O2 -o /tmp/mmap_as_read.so bench/mmap_as_read.c -ldl
 *   LD_PRELOAD=/tmp/mmap_as_read.so valgrind --tool=callgrind kbx-host ...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static void* (*next)(void*, size_t, int, int, int, off_t);
  if (next == NULL) next = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  if (fd < 0 || address != NULL || (flags & MAP_PRIVATE) == 0 || (protection & PROT_WRITE) == 0 ||
      (protection & PROT_EXEC) != 0) {
    return next(address, length, protection, flags, fd, offset);
  }
  void* const bytes = next(NULL, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return bytes;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, (char*)bytes + done, length - done, offset + (off_t)done);
    if (n <= 0) break; /* the rest stays zero, as a mapping past the end reads */
    done += (size_t)n;
  }
  return bytes;
}
