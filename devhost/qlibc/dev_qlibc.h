// What the development stand-in of the core utility library offers beyond
// what a module uses: filling a hash and setting the last error code, which
// the other platform stand-ins build on.
#ifndef KBX_DEVHOST_QLIBC_DEV_QLIBC_H_
#define KBX_DEVHOST_QLIBC_DEV_QLIBC_H_

#include "host/qaro_libc.h"

extern "C" {

// Error codes that the stand-ins record (QLIBCErrGet).
enum {
  QLIBC_ERR_NONE = 0x0000,
  QLIBC_ERR_NOMEM = 0x0101,
  QLIBC_ERR_INVALID = 0x0102,
  QLIBC_ERR_FHOST_NO_FILE = 0x0201,
  QLIBC_ERR_FHOST_READ = 0x0202,
  QLIBC_ERR_FHOST_FORMAT = 0x0203,
};

// Stores a copy of `value` under a copy of `key`, replacing an earlier value.
// Returns 0, or a negative value (and records the error) on failure.
int QLIBCSzHashSet(QLIBC_SZHASH* hash, const char* key, const char* value);

// Returns the number of entries of `hash`.
int QLIBCSzHashCount(QLIBC_SZHASH* hash);

// Records `code` as the calling thread's last error.
void QLIBCErrSet(int code);

}  // extern "C"

#endif  // KBX_DEVHOST_QLIBC_DEV_QLIBC_H_
