// One TCP connection of serve, from the HTTP library's start notice to its
// close notice: where its request stands against the request deadline, the
// handler that runs for it, and the answer of that handler while it goes
// out.
//
// Four kinds of thread meet here, and each member says which may touch it:
// the connection's own thread (the library's thread for this connection,
// which runs its exchanges), the library's listening thread (which accepts
// the connection, admits it, and gives its start and close notices), the
// deadline thread (connection_registry.h), and the stop (serve_stop.h). A
// Connection is made by the registry at the start notice, before the
// connection's thread starts, and deleted at the close notice, after that
// thread has ended (the library joins it first), both on the listening
// thread; the deadline thread and the stop reach it only through the
// registry, under its mutex.
#ifndef KBX_DEVHOST_KBX_HOST_CONNECTION_H_
#define KBX_DEVHOST_KBX_HOST_CONNECTION_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>

#include "devhost/kbx_host/serve_log.h"

namespace kbx_host {

// A whole request, head and body, must be in this long after the connection
// opened or the previous answer was sent, however slowly it trickles in: an
// idle keep-alive connection is closed then as much as a client that
// stopped sending halfway. (The library's own idle timeout is not used: it
// counts in whole seconds and, in the last second, polls its connection
// without waiting, a core busy for each idle connection.)
constexpr std::chrono::seconds kRequestDeadline{3};

struct Exchange;

struct Connection {
  // Set before the connection is registered, constant after: any thread.
  int fd = -1;
  std::string client;  // ADDR:PORT

  // Where the connection is; moved by the connection's thread, and by the
  // deadline thread or a new connection from kAwaiting alone (the
  // registry's mutex guards only the registry itself).
  enum Phase { kAwaiting, kComplete, kTimedOut, kShed };
  std::atomic<int> phase{kAwaiting};
  // When the request must be in; set by the connection's thread, read by
  // the deadline thread and by admissions.
  std::atomic<Clock::rep> deadline{0};

  // The connection's thread, then the close notice once that thread has
  // ended: a request line came and its end did not yet; and the request
  // whose line came and whose end the library has not yet told, owned here,
  // so that a request that the library drops without its end notice is
  // freed (and logged) when the connection closes.
  bool exchange_open = false;
  Exchange* exchange = nullptr;

  // The running handler: set by the connection's thread (thread_id,
  // handler_started and the request's method and target before
  // handler_running), read by the deadline thread (to lower the priority
  // of a long call) and by the stop (to log a call that did not return).
  std::atomic<bool> handler_running{false};
  std::atomic<pid_t> thread_id{0};
  std::atomic<Clock::rep> handler_started{0};
  std::string running_method;
  std::string running_target;
  // Whether the thread runs with less CPU priority: the deadline thread's
  // own.
  bool demoted = false;

  // The handler's answer that is being sent: its status and size, and what
  // went out of it (of one sent in blocks). Set by the connection's thread;
  // read by the deadline thread (answer_unsent, answer_deadline) and the
  // stop; answer_late set by the deadline thread when it closes the
  // connection at answer_deadline, read by the connection's thread.
  std::atomic<bool> answer_unsent{false};
  std::atomic<unsigned> answer_status{0};
  std::atomic<std::size_t> answer_size{0};
  std::atomic<std::size_t> answer_sent{0};
  // What the kernel had taken of the connection when the body began to go
  // out (KernelTook, answer_sending.h), and when the whole answer must have
  // been taken.
  std::atomic<std::size_t> body_mark{0};
  std::atomic<Clock::rep> answer_deadline{0};
  std::atomic<bool> answer_late{false};

  // Guarded by the registry's mutex: its place among the bound of
  // connections went to a new one, where it stands in the registry, and
  // how many ticks of the deadline thread work on it outside the mutex (its
  // close notice waits for them, so that its socket number is not used
  // again under them).
  bool slot_passed_on = false;
  std::list<Connection*>::iterator registered;
  int pins = 0;

  // The handler of the call `method` `target` starts on the calling thread
  // (the connection's): what it runs is recorded before handler_running,
  // so that whoever sees it running sees which call and thread. The
  // connection's thread; HandlerReturned too.
  void HandlerStarts(const std::string& method, const std::string& target) {
    running_method = method;
    running_target = target;
    if (thread_id == 0) thread_id = gettid();
    handler_started = Clock::now().time_since_epoch().count();
    handler_running = true;
  }
  void HandlerReturned() { handler_running = false; }

  // The handler's answer, `size` bytes with `status`, is about to be
  // queued, and must be taken whole by `taken_by`. The connection's thread.
  void AnswerMade(unsigned status, std::size_t size, Clock::time_point taken_by) {
    answer_status = status;
    answer_size = size;
    answer_sent = 0;
    body_mark = 0;
    answer_deadline = taken_by.time_since_epoch().count();
    answer_late = false;
  }

  // Starts the time for the next request (unless the connection is being
  // closed already). The start notice, then the connection's thread.
  void StartDeadline() {
    deadline.store((Clock::now() + kRequestDeadline).time_since_epoch().count(),
                   std::memory_order_relaxed);
    int complete = kComplete;
    phase.compare_exchange_strong(complete, kAwaiting);
  }
  // The request is complete. Returns false when the connection was given up
  // on first (late, or shed for a new one). The connection's thread.
  bool EndDeadline() {
    int awaiting = kAwaiting;
    return phase.compare_exchange_strong(awaiting, kComplete) || awaiting == kComplete;
  }
  // Marks the connection given up as `why` (kTimedOut, kShed) when it
  // still awaits its request; the caller then shuts its socket, and the
  // library sees it end. The deadline thread or an admission, under the
  // registry's mutex.
  bool MarkGivenUp(int why) {
    int awaiting = kAwaiting;
    return fd >= 0 && phase.compare_exchange_strong(awaiting, why);
  }
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_CONNECTION_H_
