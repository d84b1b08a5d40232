#include "devhost/kbx_host/exchange.h"

#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "devhost/kbx_host/answer_sending.h"
#include "devhost/kbx_host/call_slots.h"
#include "devhost/kbx_host/connection_registry.h"
#include "devhost/kbx_host/request_route.h"
#include "devhost/kbx_host/serve_log.h"
#include "devhost/kbx_host/serve_stop.h"

namespace kbx_host {

namespace {

// The largest request body taken (and ignored: only GET is answered); a
// longer one is refused with 413 without being read.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The body of the answer to a request that serve ran out of memory for:
// static, so that sending it needs no memory of its own.
constexpr char kOutOfMemoryBody[] = "kbx-host: out of memory for this request\n";

// True when the Content-Length header `length` (digits, leading zeros
// allowed) declares more than kMaxBodyBytes.
bool DeclaresTooLarge(const char* length) {
  while (*length == '0') ++length;
  const std::size_t digits = std::strlen(length);
  return digits > 15 || std::strtoull(length, nullptr, 10) > kMaxBodyBytes;
}

// The headers that say how the request body is framed; the texts are the
// library's, valid for the request.
struct Framing {
  int lengths = 0;  // Content-Length headers
  bool lengths_differ = false;
  const char* length = nullptr;  // the first one's value
  int encodings = 0;             // Transfer-Encoding headers
  const char* encoding = nullptr;
};

// Counts the framing headers into the Framing `cls`; allocates nothing, so
// that nothing is thrown through the library.
enum MHD_Result CountFraming(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* framing = static_cast<Framing*>(cls);
  if (key == nullptr) return MHD_YES;
  const char* text = value != nullptr ? value : "";
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    if (framing->lengths++ == 0) {
      framing->length = text;
    } else if (std::strcmp(text, framing->length) != 0) {
      framing->lengths_differ = true;
    }
  } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
    if (framing->encodings++ == 0) framing->encoding = text;
  }
  return MHD_YES;
}

// The refusal of a request whose body is framed in a way that serve does
// not take, or null when its framing is sound. A body framed two ways (a
// length and chunks, or two lengths) could be read one way here and another
// way by a proxy in front, which would then take the rest of the body for a
// request of its own: such a request is refused and its connection closed.
// A length that is not a number the library refuses itself, before serve
// sees the request (docs/serve.md).
const char* FramingRefusal(const Framing& framing, unsigned* status) {
  *status = 400;
  if (framing.lengths > 0 && framing.encodings > 0) {
    return "the request has both Content-Length and Transfer-Encoding";
  }
  if (framing.lengths_differ) return "the request has Content-Length headers that differ";
  if (framing.encodings > 1 ||
      (framing.encodings == 1 && strcasecmp(framing.encoding, "chunked") != 0)) {
    *status = 501;
    return "the request body has a Transfer-Encoding other than chunked";
  }
  return nullptr;
}

}  // namespace

// Called once the request line is in, with the target as sent (the library
// splits and unescapes it later, in place).
//
// The library then splits the query into a record per piece in the
// connection's memory, which a query of a few hundred pieces exhausts: the
// library then ends the request without an answer and without its end
// notice. serve never reads those records (the query is decoded as sent,
// from the copy kept here), so the query is cut from the library's own copy
// of the line here: the library has found where the query starts before it
// calls this, and splits it after. A query of more than kMaxQueryPieces
// pieces is refused with 414.
Exchange* Exchanges::RequestLine(const char* uri, Connection* open) {
  Exchange* exchange = nullptr;
  try {
    exchange = new Exchange();
    exchange->connection = open;
    exchange->target = uri != nullptr ? uri : "";
  } catch (const std::bad_alloc&) {
    delete exchange;
    // Access finds no request and the library closes the connection.
    log_.OutOfMemory(open != nullptr ? &open->client : nullptr, nullptr,
                     "the connection was closed");
    return nullptr;
  }
  const std::size_t question = exchange->target.find('?');
  if (question != std::string::npos) {
    // The copy is made: the library's is cut after the '?'.
    const_cast<char*>(uri)[question + 1] = '\0';
    const std::size_t pieces =
        1 + static_cast<std::size_t>(
                std::count(exchange->target.begin() + static_cast<std::ptrdiff_t>(question),
                           exchange->target.end(), '&'));
    exchange->too_many_pieces = pieces > kMaxQueryPieces;
  }
  if (open != nullptr) {
    delete open->exchange;  // one the library dropped without its end notice
    open->exchange = exchange;
    open->exchange_open = true;
  }
  return exchange;
}

enum MHD_Result Exchanges::Access(MHD_Connection* connection, const char* method,
                                  std::size_t* upload_data_size, Exchange* exchange) {
  if (exchange == nullptr) return MHD_NO;
  try {
    return Answer(connection, method, upload_data_size, exchange);
  } catch (const std::bad_alloc&) {
    // Out of memory anywhere in answering: the request gets a 500 of static
    // text, or, when even that cannot be queued, its connection is closed;
    // the server goes on.
    if (exchange->handled || exchange->queued) return MHD_NO;
    const Connection* open = exchange->connection;
    log_.OutOfMemory(open != nullptr ? &open->client : nullptr, nullptr, "answered 500");
    try {
      exchange->answer.body.clear();
      exchange->answer.body.shrink_to_fit();
    } catch (const std::bad_alloc&) {
    }
    exchange->answer.status = 500;
    exchange->answer.content_type = "text/plain";
    return QueueStatic(connection, exchange, 500, kOutOfMemoryBody);
  }
}

enum MHD_Result Exchanges::Answer(MHD_Connection* connection, const char* method,
                                  std::size_t* upload_data_size, Exchange* exchange) {
  if (!exchange->head_seen) return HeadIn(connection, method, exchange);
  if (*upload_data_size != 0) return BodyPiece(upload_data_size, exchange);
  return RequestIn(connection, exchange);
}

enum MHD_Result Exchanges::HeadIn(MHD_Connection* connection, const char* method,
                                  Exchange* exchange) {
  exchange->head_seen = true;
  exchange->method = method != nullptr ? method : "-";
  Framing framing;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountFraming, &framing);
  unsigned status = 0;
  if (const char* refusal = FramingRefusal(framing, &status)) {
    exchange->answer = TextAnswer(status, refusal);
  } else if (framing.length != nullptr && *framing.length != '\0' &&
             DeclaresTooLarge(framing.length)) {
    // Refused before the body is read.
    exchange->answer =
        TextAnswer(413, "the request body is larger than " + std::to_string(kMaxBodyBytes) +
                            " bytes: serve answers GET");
  } else {
    return MHD_YES;
  }
  if (exchange->connection != nullptr && !exchange->connection->EndDeadline()) return MHD_NO;
  return Queue(connection, exchange, true);
}

// A request body is counted and not read otherwise; one that passes the
// bound (sent in chunks, of no declared length) ends the connection.
enum MHD_Result Exchanges::BodyPiece(std::size_t* upload_data_size, Exchange* exchange) {
  exchange->body_bytes += *upload_data_size;
  *upload_data_size = 0;
  return exchange->body_bytes > kMaxBodyBytes ? MHD_NO : MHD_YES;
}

enum MHD_Result Exchanges::RequestIn(MHD_Connection* connection, Exchange* exchange) {
  Connection* open = exchange->connection;
  if (open != nullptr && !open->EndDeadline()) return MHD_NO;
  HttpAnswer refusal;
  std::string query;
  if (Route(connection, *exchange, names_, &refusal, &query)) {
    exchange->answer = std::move(refusal);
    return Queue(connection, exchange, false);
  }
  {
    const CallSlot slot(slots_);
    if (!slot.held()) return Busy(connection, exchange);
    if (!RunHandler(query, exchange)) return MHD_NO;
  }
  const std::size_t size = exchange->answer.body.size();
  // The handler's own memory is given back while its answer goes out.
  if (size >= kTrimAfterBytes) registry_.WantTrim();
  if (open != nullptr) {
    open->AnswerMade(exchange->answer.status, size,
                     Clock::now() + std::chrono::seconds(AllowedSeconds(size)));
  }
  const enum MHD_Result queued = Queue(connection, exchange, false);
  if (queued == MHD_YES) {
    exchange->handled = true;
    stop_.AnswerQueued();
    if (open != nullptr) open->answer_unsent = true;
  }
  return queued;
}

enum MHD_Result Exchanges::Busy(MHD_Connection* connection, Exchange* exchange) {
  if (stop_.requested()) return MHD_NO;
  exchange->answer = TextAnswer(503, "all " + std::to_string(slots_.slots()) +
                                         " handler workers are busy (waited " +
                                         std::to_string(kSlotWait.count()) + " ms): try again");
  return Queue(connection, exchange, false);
}

bool Exchanges::RunHandler(const std::string& query, Exchange* exchange) {
  const StopGate::Handler running(stop_);
  if (!running.admitted()) return false;
  Connection* open = exchange->connection;
  if (open == nullptr) {
    Handle(query, &exchange->answer);
    return true;
  }
  open->HandlerStarts(exchange->method, exchange->target);
  registry_.CallStarted();
  // Unmarked also when the handler's answer runs out of memory.
  struct Unmark {
    Connection& open;
    ConnectionRegistry& registry;
    ~Unmark() {
      open.HandlerReturned();
      registry.CallEnded();
    }
  } unmark{*open, registry_};
  Handle(query, &exchange->answer);
  return true;
}

void Exchanges::Handle(const std::string& query, HttpAnswer* answer) {
  ServedAnswer served = answers_.Answer(query);
  answer->status = static_cast<unsigned>(served.status);
  if (served.json) {
    answer->body = std::move(served.body);
  } else {
    *answer = TextAnswer(answer->status, served.body);
  }
}

void Exchanges::Completed(MHD_Connection* connection, Exchange* exchange,
                          enum MHD_RequestTerminationCode code) {
  Connection* open = exchange->connection;
  if (open != nullptr && open->exchange == exchange) open->exchange = nullptr;
  const int phase = open != nullptr ? open->phase.load() : Connection::kComplete;
  if (open != nullptr) open->StartDeadline();
  if (exchange->handled) {
    if (open != nullptr) open->answer_unsent = false;
    stop_.AnswerEnded();
  }
  try {
    LogCompleted(connection, *exchange, phase, code);
  } catch (const std::bad_alloc&) {
  }
  if (open != nullptr) open->exchange_open = false;
  if (exchange->answer.body.size() >= kTrimAfterBytes) registry_.WantTrim();
  delete exchange;
}

void Exchanges::LogCompleted(MHD_Connection* connection, const Exchange& exchange, int phase,
                             enum MHD_RequestTerminationCode code) {
  const Connection* open = exchange.connection;
  RequestLog entry;
  entry.client = open != nullptr ? open->client : "?";
  entry.method = exchange.method;
  entry.target = exchange.target;
  if (exchange.static_body > 0) {
    entry.status = 500;
    entry.has_bytes = code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    entry.bytes = exchange.static_body;
    entry.note = "out of memory";
  } else if (exchange.queued) {
    const std::size_t size = exchange.answer.body.size();
    entry.status = exchange.answer.status;
    entry.has_bytes = true;
    entry.bytes = size;
    if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      entry.note = "not all sent: " + std::to_string(size) + " bytes in the answer";
      if (size > kSendBlock) {
        entry.bytes = open != nullptr ? BodyBytesTaken(*open, exchange.sent, size) : exchange.sent;
      } else {
        entry.has_bytes = false;
      }
      if (open != nullptr && open->answer_late) {
        entry.note +=
            "; the client did not take it within " + std::to_string(AllowedSeconds(size)) + " s";
      }
    }
  } else {
    const MHD_ConnectionInfo* status =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
    if (status != nullptr) {
      entry.status = status->http_status;
      entry.note = "refused: the request head is too large or malformed";
    } else if (exchange.body_bytes > kMaxBodyBytes) {
      entry.note =
          "refused: the request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    } else if (phase == Connection::kTimedOut) {
      entry.note = "dropped: the request took longer than " +
                   std::to_string(kRequestDeadline.count()) + " s";
    } else if (phase == Connection::kShed) {
      entry.note = "dropped: the request was not complete after " +
                   std::to_string(kShedAfter.count()) + " ms and its connection went to a new one";
    } else if (code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN || stop_.requested()) {
      entry.note = "dropped: the server stopped";
    } else if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED) {
      entry.note = "dropped: the client sent nothing for too long";
    } else {
      entry.note = "dropped: the client closed the connection";
    }
  }
  log_.Request(entry);
}

}  // namespace kbx_host
