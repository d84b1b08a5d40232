// One request of serve, from its request line to its end: cutting the
// query from the library's copy of the line, the bounds of the request
// body, routing (request_route.h), calling the handler through the
// AnswerSource, queueing the answer (answer_sending.h), out of memory, and
// the request's log line.
//
// An Exchange belongs to the thread of its connection: the library calls
// RequestLine, Access and Completed for a request on that thread, one
// after the other, and the connection's close notice, on the listening thread once the connection's
// thread has ended, frees an exchange that the library dropped without its
// end notice (connection_registry.h).
// Exchanges holds only references fixed at its making: its methods may be
// called on any number of connection threads at once.
#ifndef KBX_DEVHOST_KBX_HOST_EXCHANGE_H_
#define KBX_DEVHOST_KBX_HOST_EXCHANGE_H_

#include <microhttpd.h>

#include <cstddef>
#include <string>

#include "devhost/kbx_host/connection.h"
#include "devhost/kbx_host/listen_address.h"
#include "devhost/kbx_host/serve_entry.h"

namespace kbx_host {

class ConnectionRegistry;
class ServeLog;
class StopGate;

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

class Exchanges {
 public:
  // Answers with `answers` the requests for the server listening on
  // `names.listening`; logs to `log`, asks `registry` for trimming, and counts
  // handlers and their answers in `stop`.
  Exchanges(const AnswerSource& answers, const OwnNames& names, ServeLog& log,
            ConnectionRegistry& registry, StopGate& stop)
      : answers_(answers), names_(names), log_(log), registry_(registry), stop_(stop) {}

  Exchanges(const Exchanges&) = delete;
  Exchanges& operator=(const Exchanges&) = delete;

  // The library's request line callback for `uri` on `open` (null when
  // unknown): returns the new exchange, or null when there is no memory for
  // it (the library then closes the connection).
  Exchange* RequestLine(const char* uri, Connection* open);

  // The library's access callback for `exchange` (null: none, MHD_NO).
  enum MHD_Result Access(MHD_Connection* connection, const char* method,
                         std::size_t* upload_data_size, Exchange* exchange);

  // The library's end notice of `exchange`: logs it and deletes it.
  void Completed(MHD_Connection* connection, Exchange* exchange,
                 enum MHD_RequestTerminationCode code);

 private:
  // Access for a request whose exchange is known; may throw std::bad_alloc.
  enum MHD_Result Answer(MHD_Connection* connection, const char* method,
                         std::size_t* upload_data_size, Exchange* exchange);
  void Handle(const std::string& query, HttpAnswer* answer);
  void LogCompleted(MHD_Connection* connection, const Exchange& exchange, int phase,
                    enum MHD_RequestTerminationCode code);

  const AnswerSource& answers_;
  const OwnNames names_;
  ServeLog& log_;
  ConnectionRegistry& registry_;
  StopGate& stop_;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_EXCHANGE_H_
