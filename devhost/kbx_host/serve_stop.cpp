/*
 * Waits a bounded time for the work in flight when serve stops, then logs what was cut off.
 */
#include "devhost/kbx_host/serve_stop.h"

#include <thread>

#include "devhost/kbx_host/answer_sending.h"

namespace kbx_host {

// Both limits count from the signal, not from each other: the second loop ends at 250 ms, not at
// 150 + 250.
bool StopGate::Drain(Clock::time_point signalled) const {
  while (running_ > 0 && Clock::now() < signalled + kStopHandlers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Handlers are waited for here too, since one that returns late may still have its answer sent.
  while ((running_ > 0 || unsent_ > 0) && Clock::now() < signalled + kStopSending) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return running_ == 0;
}

void LogUnfinished(ConnectionRegistry& registry, ServeLog& log) {
  registry.ForEach([&log](const Connection& open) {
    RequestLog entry;
    entry.client = open.client;
    if (open.handler_running) {
      entry.method = open.running_method;
      entry.target = open.running_target;
      entry.note = "dropped: the handler had not returned when the server stopped";
    } else if (open.answer_unsent) {
      const std::size_t size = open.answer_size;
      entry.method = open.running_method;
      entry.target = open.running_target;
      entry.status = open.answer_status;
      // Up to kSendBlock the byte count is left unknown, and the log line shows "-" for it.
      entry.has_bytes = size > kSendBlock;
      entry.bytes = BodyBytesTaken(open, open.answer_sent, size);
      entry.note = "not all sent: " + std::to_string(size) + " bytes in the answer";
    } else {
      return;
    }
    log.Request(entry);
  });
}

}  // namespace kbx_host
