// How an answer goes out: handing it to the HTTP library (a small body from
// its buffer, a large one block by block so that the log can say how much
// went), the time a client has to take a handler's answer, and the bytes of
// a body that the kernel took.
//
// Queue and QueueStatic are called on the thread of the exchange's
// connection, as is the library's block callback; BodyBytesTaken also by
// the stop (serve_stop.h). The functions keep no state of their own: what
// they record, they record in the Exchange and its Connection, whose
// members say who may touch them.
#ifndef KBX_DEVHOST_KBX_HOST_ANSWER_SENDING_H_
#define KBX_DEVHOST_KBX_HOST_ANSWER_SENDING_H_

#include <microhttpd.h>

#include <chrono>
#include <cstddef>

#include "devhost/kbx_host/connection.h"
#include "devhost/kbx_host/exchange_state.h"

namespace kbx_host {

// An answer body beyond this size is sent in blocks of this size, so that
// the log can say how much of it went out.
constexpr std::size_t kSendBlock = 64 * 1024;
// A handler's answer must be taken whole by its client within
// size / kAnswerBytesPerSecond, and never less than kMinAnswerTime: a client
// that reads slower has its connection closed, and the answer's memory goes
// back, so that no client holds an answer for longer than that.
constexpr std::size_t kAnswerBytesPerSecond = 1000 * 1000;
constexpr std::chrono::seconds kMinAnswerTime{4};

// The seconds that an answer of `size` bytes may take to go out: its size
// at kAnswerBytesPerSecond, rounded up, and at least kMinAnswerTime.
long AllowedSeconds(std::size_t size);

// Returns the bytes of the body of the answer on `open` that the kernel
// took, `position` the most that is known to have gone (the library asked
// for the block after it), `size` the body's size.
std::size_t BodyBytesTaken(const Connection& open, std::size_t position, std::size_t size);

// Hands the answer of `exchange` to the library; its body stays where it
// is until the exchange ends. `close`: the connection ends after it.
enum MHD_Result Queue(MHD_Connection* connection, Exchange* exchange, bool close);

// Queues `body`, a static text, with `status`, and ends the connection
// after it; needs no memory of serve's own.
enum MHD_Result QueueStatic(MHD_Connection* connection, Exchange* exchange, unsigned status,
                            const char* body);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_ANSWER_SENDING_H_
