// `kbx-host serve`: answers GET /webapi?api=A&version=V&method=M&NAME=VALUE...
// over HTTP with the body that `kbx-host call A V M NAME=VALUE...` prints.
//
// Connections are served by an event loop on a pool of network threads, one
// per core, and each request is answered on the thread that read it, so
// handlers run many at once; the module's handlers must be reentrant, as the
// framework requires of them anyway. A slow client holds no thread; a slow
// handler holds its own, and the connections it serves, until it returns. The
// number of connections, the memory and the time for a request head are
// bounded, so that slow or flooding clients cannot hold the server.
#ifndef KBX_DEVHOST_KBX_HOST_HTTP_SERVER_H_
#define KBX_DEVHOST_KBX_HOST_HTTP_SERVER_H_

#include <signal.h>

#include <string>

#include "devhost/kbx_host/module.h"

namespace kbx_host {

// The address that `serve` listens on unless told otherwise.
constexpr char kDefaultListenHost[] = "127.0.0.1";
constexpr int kDefaultListenPort = 8631;

// Parses "ADDR:PORT" ("[ADDR]:PORT" for an IPv6 address; PORT 0 to 65535).
// Returns false and leaves the outputs untouched for any other text.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);

// Blocks SIGINT and SIGTERM in the calling thread and returns the set of
// the two. Called before the module is loaded, a stop signal that comes
// early waits for Serve instead of ending the program at once.
sigset_t BlockStopSignals();

// Serves `modules` on `host`:`port` (port 0: any free one) until SIGINT or
// SIGTERM. Writes "kbx-host: listening on http://HOST:PORT/webapi" to stderr
// once the socket is bound, then one line per request unless `quiet`; those
// lines are gathered and written out at least once a second and when it
// stops. Returns the exit status: 0 after a signal, 2 when the address
// cannot be bound.
int Serve(const ModuleSet& modules, const std::string& host, int port, bool quiet);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_HTTP_SERVER_H_
