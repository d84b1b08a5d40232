// The data of one request of serve that the rooms share: the answer that
// goes out (HttpAnswer) and where the request stands (Exchange). Data
// alone, below every room that works on a request (exchange.h drives it,
// request_route.h and answer_sending.h read and fill it, the registry frees
// one that the library dropped), so that those rooms include this and not
// each other.
//
// An Exchange belongs to the thread of its connection: the library calls
// its callbacks for a request (exchange.h) on that thread, one after the
// other; the connection's close notice, on the library's listening thread
// once the connection's thread has ended, frees an exchange that the
// library dropped without its end notice (connection_registry.h).
#ifndef KBX_DEVHOST_KBX_HOST_EXCHANGE_STATE_H_
#define KBX_DEVHOST_KBX_HOST_EXCHANGE_STATE_H_

#include <cstddef>
#include <string>

#include "devhost/kbx_host/connection.h"

namespace kbx_host {

// What kbx-host answers to one request.
struct HttpAnswer {
  unsigned status = 200;
  const char* content_type = "application/json";
  std::string body;
};

// Returns the text answer "kbx-host: TEXT\n" with `status`.
inline HttpAnswer TextAnswer(unsigned status, const std::string& text) {
  return {status, "text/plain", "kbx-host: " + text + "\n"};
}

struct Exchange {
  Connection* connection = nullptr;  // null when there was no memory for it
  std::string target;                // as sent
  std::string method;
  bool head_seen = false;
  std::size_t body_bytes = 0;
  bool queued = false;   // the answer is handed to the library
  bool handled = false;  // ... and it is a handler's (counted by the StopGate)
  std::size_t sent = 0;  // of a body sent in blocks
  HttpAnswer answer;     // its body is sent from here, without a copy
  // The query has more than kMaxQueryPieces pieces.
  bool too_many_pieces = false;
  // The size of the static body of an answer queued out of memory, or 0.
  std::size_t static_body = 0;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_EXCHANGE_STATE_H_
