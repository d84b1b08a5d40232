// The serving half of kbx-host is a shared object of its own,
// libkbx_host_serve.so, that kbx-host loads only for `serve`: the HTTP
// library, and the TLS and compression libraries that it links, are never
// loaded for `call`. The object calls back into the program for the module
// set and the answer lines (the program exports its symbols for it).
//
// The entry is constant: safe to read from any thread.
#ifndef KBX_DEVHOST_KBX_HOST_SERVE_ENTRY_H_
#define KBX_DEVHOST_KBX_HOST_SERVE_ENTRY_H_

#include <signal.h>

#include <string>

#include "devhost/kbx_host/module.h"

namespace kbx_host {

// What the serving half offers; see http_server.h for each operation.
struct ServeEntry {
  bool (*parse_listen_address)(const std::string& text, std::string* host, int* port);
  sigset_t (*block_stop_signals)();
  int (*serve)(const ModuleSet& modules, const std::string& host, int port, bool quiet);
};

// The name of the object's function that returns its entry.
constexpr char kServeEntrySymbol[] = "KbxHostServeEntry";
using ServeEntryFn = const ServeEntry* (*)();

}  // namespace kbx_host

// Returns the entry of the serving half; defined there alone.
extern "C" const kbx_host::ServeEntry* KbxHostServeEntry();

#endif  // KBX_DEVHOST_KBX_HOST_SERVE_ENTRY_H_
