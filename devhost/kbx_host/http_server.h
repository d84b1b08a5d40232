// `kbx-host serve`: answers GET /webapi?api=A&version=V&method=M&NAME=VALUE...
// over HTTP with the body that `kbx-host call A V M NAME=VALUE...` prints.
//
// Each connection has a thread of its own (the HTTP library's thread per
// connection) that reads its requests, runs the handler and writes the
// answer: a slow handler holds its own connection alone, fast requests are
// answered beside it, and no request waits for a hand-over between threads.
// A handler that runs long yields the CPU to the others. The modules'
// handlers must be reentrant, as the framework requires of them anyway.
//
// Bounded, so that slow or flooding clients cannot hold the server: the
// number of connections (at the bound, the one that has waited longest for
// its request gives its place up), the memory for a request head, the
// pieces of a query, the size of a request body, the time for a whole
// request (head and body), and the time for a whole answer to be taken.
// Out of memory or out of descriptors, one request fails, not the server.
// Requests are answered only for a loopback Host (or the address listened
// on), so that a web page cannot read the answers through a name of its own
// that resolves to this machine. The log never waits for stderr
// (log_buffer.h), and the stop ends the process within a second.
#ifndef KBX_DEVHOST_KBX_HOST_HTTP_SERVER_H_
#define KBX_DEVHOST_KBX_HOST_HTTP_SERVER_H_

#include <signal.h>

#include <string>

#include "devhost/kbx_host/listen_address.h"
#include "devhost/kbx_host/serve_entry.h"

namespace kbx_host {

// The signals that stop `serve`, each with the whole stop sequence: SIGINT,
// SIGTERM, SIGHUP (the terminal closed) and SIGUSR1.
inline sigset_t StopSignalSet() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    sigaddset(&stop_signals, signal_number);
  }
  return stop_signals;
}

// Blocks the stop signals in the calling thread and returns their set.
// Called before the module is loaded, a stop signal that comes early waits
// for Serve instead of ending the program at once.
sigset_t BlockStopSignals();

// Serves the answers of `answers` on `host`:`port` (a numeric address as
// ParseListenAddress gives it; port 0: any free one) until a stop signal
// (StopSignalSet). Writes "kbx-host: listening on http://HOST:PORT/webapi" to stderr
// once the socket is bound (after a warning line when HOST is not a
// loopback address), then one line per request unless `quiet`. Returns the
// exit status: 0 after a signal, 2 when the address cannot be bound. Runs
// at most `workers` handlers at once (0: the default, call_slots.h). When a
// handler is still running at the end of the stop, ends the process with
// status 0 itself, running no destructor under the handler.
int Serve(const AnswerSource& answers, const std::string& host, int port, bool quiet,
          unsigned workers);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_HTTP_SERVER_H_
