// One line of the framework stand-in on stderr, written so that the caller
// never waits for it: a terminal that is not scrolled, or a pipe whose reader
// stopped reading, cannot hold up the call that reports something.
//
// A line that stderr does not take at once is dropped and counted; the next
// line that it takes says how many were dropped before it. Thread-safe: any
// number of threads may write lines at once, each line kept whole.
#ifndef KBX_DEVHOST_WEBAPI_STDERR_LINE_H_
#define KBX_DEVHOST_WEBAPI_STDERR_LINE_H_

#include <string>

namespace devhost {

// Writes `line` (without its '\n') to file descriptor 2 if it takes it now;
// returns true when it was written.
//
// A pipe or a terminal is written through a description of its own, opened
// non-blocking (so that the flag changes nothing for other processes that
// share it), a socket with MSG_DONTWAIT; any other file takes what it is
// given. A pipe or terminal that cannot be opened again (no /proc) is not
// written to.
// Hidden: the stand-in exports the framework's names alone.
__attribute__((visibility("hidden"))) bool WriteStderrLine(std::string line);

}  // namespace devhost

#endif  // KBX_DEVHOST_WEBAPI_STDERR_LINE_H_
