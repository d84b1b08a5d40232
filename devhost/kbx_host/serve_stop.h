// The stop of serve: what is in flight (handlers running, answers of
// handlers not yet sent), the time each gets once a stop signal came, and
// the lines about the calls and answers that the stop cut off. The whole
// sequence (http_server.cpp): no new connections; the running handlers get
// until kStopHandlers to return, and the answers made until kStopSending
// to be sent; every other request is dropped; the log gets kStopLog for its
// last lines, so that the process has ended within a second, even when the
// system takes a few hundred ms to take back the memory of many large calls
// still running.
//
// Thread-safe: the connection threads count what they do in flight, and
// the thread that stops the server (one) calls Request, Drain and
// LogUnfinished.
#ifndef KBX_DEVHOST_KBX_HOST_SERVE_STOP_H_
#define KBX_DEVHOST_KBX_HOST_SERVE_STOP_H_

#include <atomic>
#include <chrono>

#include "devhost/kbx_host/connection_registry.h"
#include "devhost/kbx_host/serve_log.h"

namespace kbx_host {

constexpr std::chrono::milliseconds kStopHandlers{150};
constexpr std::chrono::milliseconds kStopSending{250};
constexpr std::chrono::milliseconds kStopLog{50};

class StopGate {
 public:
  // Counts one handler as running for its lifetime. Counted before the stop
  // is checked, so that Drain either sees it running or it sees the stop:
  // the handler may run only when admitted().
  class Handler {
   public:
    explicit Handler(StopGate& gate) : gate_(gate) { ++gate_.running_; }
    ~Handler() { --gate_.running_; }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    bool admitted() const { return !gate_.stop_requested_; }

   private:
    StopGate& gate_;
  };

  // An answer of a handler was queued, and it ended (sent or not).
  // Connection threads.
  void AnswerQueued() { ++unsent_; }
  void AnswerEnded() { --unsent_; }

  // True once the stop has begun. Any thread.
  bool requested() const { return stop_requested_; }

  // Begins the stop: no handler starts after this.
  void Request() { stop_requested_ = true; }

  // Waits, from `signalled` on, until kStopHandlers for the handlers to
  // return and until kStopSending for them and the answers being sent.
  // Returns true when no handler is still running.
  bool Drain(Clock::time_point signalled) const;

 private:
  std::atomic<int> running_{0};  // handlers running
  std::atomic<int> unsent_{0};   // answers of handlers made and not yet sent
  std::atomic<bool> stop_requested_{false};
};

// Logs, for every connection of `registry`, the call whose handler had not
// returned and the answer not all sent when the server stopped.
void LogUnfinished(ConnectionRegistry& registry, ServeLog& log);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_SERVE_STOP_H_
