// The host discovery library: the hosts that the appliance knows.
//
// Calls may run on any thread at once. Failures leave their code in the core
// utility library's last error (QLIBCErrGet) of the calling thread.
#ifndef KBX_HOST_QARO_FHOST_H_
#define KBX_HOST_QARO_FHOST_H_

#include "qaro_libc.h"

extern "C" {

// Refreshes the library's table of known hosts. Returns 0, or a negative value
// on failure.
int QAROFHOSTDumpHost(void);

// Loads the known hosts into the hash in `*hash`: one entry per host, keyed by
// the host's name text (which may be followed by a part that begins with "("),
// holding the host's IP address text. The library may put another hash handle
// into `*hash`; the caller then owns that one. Returns 0, or a negative value
// on failure.
int QAROFHOSTGet2Hash(QLIBC_SZHASH** hash);

}  // extern "C"

#endif  // KBX_HOST_QARO_FHOST_H_
