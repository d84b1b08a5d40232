// One request of serve, from its request line to its end, step by step:
// cutting the query from the library's copy of the line, the framing and
// bounds of the request body, routing (request_route.h), the handler
// through the AnswerSource under the stop's gate, queueing the answer
// (answer_sending.h), out of memory, and the request's log line. Its data,
// the Exchange, is in exchange_state.h.
//
// The library calls RequestLine, Access and Completed for a request on the
// thread of its connection, one after the other. Exchanges holds only
// references fixed at its making: its methods may be called on any number
// of connection threads at once.
#ifndef KBX_DEVHOST_KBX_HOST_EXCHANGE_H_
#define KBX_DEVHOST_KBX_HOST_EXCHANGE_H_

#include <microhttpd.h>

#include <cstddef>
#include <string>

#include "devhost/kbx_host/connection.h"
#include "devhost/kbx_host/exchange_state.h"
#include "devhost/kbx_host/listen_address.h"
#include "devhost/kbx_host/serve_entry.h"

namespace kbx_host {

class CallSlots;
class ConnectionRegistry;
class ServeLog;
class StopGate;

class Exchanges {
 public:
  // Answers with `answers` the requests for the server listening on
  // `names.listening`; logs to `log`, asks `registry` for trimming, runs
  // each handler in a slot of `slots`, and counts handlers and their
  // answers in `stop`.
  Exchanges(const AnswerSource& answers, const OwnNames& names, ServeLog& log,
            ConnectionRegistry& registry, CallSlots& slots, StopGate& stop)
      : answers_(answers),
        names_(names),
        log_(log),
        registry_(registry),
        slots_(slots),
        stop_(stop) {}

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
  // Access for a request whose exchange is known: hands it to its step.
  // Each step may throw std::bad_alloc.
  enum MHD_Result Answer(MHD_Connection* connection, const char* method,
                         std::size_t* upload_data_size, Exchange* exchange);
  // The head is in: refuses a body framed in a way
  // not taken or declared too large.
  enum MHD_Result HeadIn(MHD_Connection* connection, const char* method, Exchange* exchange);
  // A piece of the body came: counted, not kept.
  static enum MHD_Result BodyPiece(std::size_t* upload_data_size, Exchange* exchange);
  // The whole request is in: routes it, and answers it with a refusal or
  // the handler's answer.
  enum MHD_Result RequestIn(MHD_Connection* connection, Exchange* exchange);
  // Answers a call that found no slot for its handler: 503, or nothing
  // once the stop has begun.
  enum MHD_Result Busy(MHD_Connection* connection, Exchange* exchange);
  // Runs the handler for `query` into the exchange's answer, unless the
  // stop has begun (then returns false), with the connection marked as
  // running it for the deadline thread and the stop.
  bool RunHandler(const std::string& query, Exchange* exchange);
  void Handle(const std::string& query, HttpAnswer* answer);
  void LogCompleted(MHD_Connection* connection, const Exchange& exchange, int phase,
                    enum MHD_RequestTerminationCode code);

  const AnswerSource& answers_;
  const OwnNames names_;
  ServeLog& log_;
  ConnectionRegistry& registry_;
  CallSlots& slots_;
  StopGate& stop_;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_EXCHANGE_H_
