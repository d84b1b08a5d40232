/* A C library function that the toolchain's headers or its C++ runtime
   call but that the appliance's oldest C library has under no version,
   built on what that library has; linked into each module built with the
   kit for the appliance (the floor's libc.so script names its object).
   docs/writing-a-module.md says where it differs from the newer function. */
#define _GNU_SOURCE
#include <sys/stat.h>

#include "floor_hidden.h"

/* GLIBC_2.33 moved stat and its kin from inline wrappers into the library;
   the older library has them as __xstat and friends, given the version of
   the structure (_STAT_VER_LINUX, 3 on 32-bit PowerPC), which is the
   layout of the newer headers' struct stat and struct stat64. */
enum { kStatVersion = 3 };

int __xstat(int, const char*, struct stat*);
int __lxstat(int, const char*, struct stat*);
int __fxstat(int, int, struct stat*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __xstat64(int, const char*, struct stat64*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstat64(int, int, struct stat64*);
int __fxstatat64(int, int, const char*, struct stat64*, int);

KBX_FLOOR_HIDDEN int stat(const char* path, struct stat* buf) {
  return __xstat(kStatVersion, path, buf);
}
KBX_FLOOR_HIDDEN int lstat(const char* path, struct stat* buf) {
  return __lxstat(kStatVersion, path, buf);
}
KBX_FLOOR_HIDDEN int fstat(int fd, struct stat* buf) { return __fxstat(kStatVersion, fd, buf); }
KBX_FLOOR_HIDDEN int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  return __fxstatat(kStatVersion, dirfd, path, buf, flags);
}
KBX_FLOOR_HIDDEN int stat64(const char* path, struct stat64* buf) {
  return __xstat64(kStatVersion, path, buf);
}
KBX_FLOOR_HIDDEN int lstat64(const char* path, struct stat64* buf) {
  return __lxstat64(kStatVersion, path, buf);
}
KBX_FLOOR_HIDDEN int fstat64(int fd, struct stat64* buf) {
  return __fxstat64(kStatVersion, fd, buf);
}
KBX_FLOOR_HIDDEN int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  return __fxstatat64(kStatVersion, dirfd, path, buf, flags);
}
