// The serving half of kbx-host is a shared object of its own,
// libkbx_host_serve.so, that kbx-host loads only for `serve`: the HTTP
// library, and the TLS and compression libraries that it links, are never
// loaded for `call`.
//
// The dependency goes one way. kbx-host finds the object's one exported
// name, KbxHostServeEntry, and calls through the entry it returns; the
// object never names a symbol of kbx-host (which exports none). What serving
// needs of the program, the answer to a request, kbx-host hands over as an
// AnswerSource, whose virtual call needs no symbol of the program either.
// This header is all that the two halves share: plain types of the C++
// standard library, no JSON and no module types.
//
// The entry is constant: safe to read from any thread.
#ifndef KBX_DEVHOST_KBX_HOST_SERVE_ENTRY_H_
#define KBX_DEVHOST_KBX_HOST_SERVE_ENTRY_H_

#include <signal.h>

#include <string>

namespace kbx_host {

// What the program answers to one GET /webapi.
struct ServedAnswer {
  int status = 200;  // the HTTP status
  bool json = true;  // the body is the modules' answer line, else a line of text
  std::string body;
};

// The program's side of serving: turns the query string of a request (what
// follows the '?', as sent) into its answer. Called on any number of
// threads at once.
class AnswerSource {
 public:
  virtual ServedAnswer Answer(const std::string& query) const = 0;

 protected:
  ~AnswerSource() = default;
};

// The most handlers that serve runs at once (--workers N, 1 to this).
constexpr unsigned kMaxWorkers = 1024;

// What the serving half offers; see http_server.h for each operation.
struct ServeEntry {
  bool (*parse_listen_address)(const std::string& text, std::string* host, int* port);
  sigset_t (*block_stop_signals)();
  int (*serve)(const AnswerSource& answers, const std::string& host, int port, bool quiet,
               unsigned workers);
};

// The name of the object's function that returns its entry.
constexpr char kServeEntrySymbol[] = "KbxHostServeEntry";
using ServeEntryFn = const ServeEntry* (*)();

}  // namespace kbx_host

// Returns the entry of the serving half; defined there alone.
extern "C" const kbx_host::ServeEntry* KbxHostServeEntry();

#endif  // KBX_DEVHOST_KBX_HOST_SERVE_ENTRY_H_
