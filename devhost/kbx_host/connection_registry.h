// The open connections of serve and the rules that hold over all of them:
// the bound of connections (lowered to fit the descriptors the process may
// open), shedding at the bound (the connection that has waited longest for
// its request gives its place up), the request and answer deadlines, the
// lower CPU priority of long calls, and giving back to the system the
// memory that large answers freed. A thread of the registry's own, the
// deadline thread, enforces the deadlines, the priority and the trimming.
//
// Who may call what is said at each method. The registry's list is
// guarded by its mutex; the members of each Connection say who touches
// them (connection.h).
#ifndef KBX_DEVHOST_KBX_HOST_CONNECTION_REGISTRY_H_
#define KBX_DEVHOST_KBX_HOST_CONNECTION_REGISTRY_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devhost/kbx_host/connection.h"
#include "devhost/kbx_host/serve_log.h"

namespace kbx_host {

// The most connections served at once; docs/serve.md states it.
constexpr unsigned kMaxConnections = 512;
// At the bound of connections, one whose request has not come whole after
// this long gives its place to a new connection.
constexpr std::chrono::milliseconds kShedAfter{1000};
// The library's own bound of connections lies this far above ours, so that
// the bound that is hit is ours (with its log line).
constexpr unsigned kLibraryMargin = 64;
// After a call whose answer was this large, the memory it freed is given
// back to the system.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

class ConnectionRegistry {
 public:
  // Makes an empty registry that logs to `log`, with its bound taken from
  // the descriptors that the process may open now.
  explicit ConnectionRegistry(ServeLog& log);

  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // The most connections served at once: kMaxConnections, or fewer when the
  // descriptors that the process may open do not leave kSpareDescriptors
  // beside them. Constant: any thread.
  unsigned bound() const { return bound_; }

  // Says whether a connection just accepted from `address` may be served;
  // at the bound, sheds the connection that has waited longest for its
  // request, if it has waited kShedAfter, or logs the refusal. The
  // library's listening thread alone.
  bool Admit(const sockaddr* address);

  // Registers the connection that the library started on socket `fd` (-1
  // when unknown) from `address`. Returns it, or null when there is no
  // memory for it: its socket is then shut, so that the library ends it.
  // The library's listening thread, at its start notice, before the
  // connection's own thread starts.
  Connection* Opened(int fd, const sockaddr* address);

  // Forgets `closed` (null: one that Opened refused), logs what became of
  // the request it was waiting for, and deletes it with its exchange. The
  // library's listening thread, at its close notice: after the
  // connection's own thread has ended, before the library closes the
  // socket. Waits for a tick of the deadline thread that works on it.
  void Closed(Connection* closed);

  // Calls `visit` on every open connection, with the registry's mutex held.
  // The stop.
  void ForEach(const std::function<void(const Connection&)>& visit);

  // Asks the deadline thread to give the free memory back to the system.
  // Any thread.
  void WantTrim() { trim_wanted_ = true; }

  // A handler starts and returns: once none has run for a whole tick of
  // the deadline thread after some did, the memory that the calls freed is
  // given back (each thread's arena keeps it otherwise, whatever the size of
  // the answers). Any thread.
  void CallStarted() {
    ++calls_started_;
    ++calls_running_;
  }
  void CallEnded() { --calls_running_; }

  // Starts and ends the deadline thread; the thread that starts and stops
  // the server, once each.
  void StartDeadlines();
  void StopDeadlines();

 private:
  bool ShedOldest();
  void LogRefusal(const std::string& client);
  // What a tick of the deadline thread found due for one connection.
  struct Due {
    Connection* open;
    bool shut;    // its request is late: shut its socket
    bool reset;   // its answer was not taken in time: reset it
    bool demote;  // its handler runs long: lower its priority
  };
  // The deadline thread: shuts down the socket of every connection whose
  // request is late and resets every one whose answer has not been taken
  // in time (the library then sees the connection end and closes it),
  // lowers the priority of long calls, and trims the memory when asked to.
  void EnforceDeadlines();
  // Does what `due` says, without the mutex. The deadline thread.
  static void Act(const Due& due);

  ServeLog& log_;
  const unsigned bound_;
  // Connections started and not yet closed (the library's notices), and
  // those of them whose place went to a new one: changed and read on the
  // listening thread (notices and admissions; passed_on_ under mutex_),
  // atomic as the stop reads them too.
  std::atomic<int> open_connections_{0};
  std::atomic<int> passed_on_{0};
  std::atomic<bool> trim_wanted_{false};
  std::atomic<unsigned> calls_started_{0};
  std::atomic<int> calls_running_{0};
  // The deadline thread's own: calls_started_ at its previous tick and at
  // its last trim when idle.
  unsigned started_at_tick_ = 0;
  unsigned started_at_trim_ = 0;
  std::mutex mutex_;  // guards the members down to unpinned_, and Connection::pins
  std::list<Connection*> registry_;
  bool deadlines_done_ = false;
  std::condition_variable deadline_wake_;
  std::condition_variable unpinned_;  // a tick let its connections go
  std::thread deadlines_;
  // The deadline thread's own: what its tick found due, reserved for every
  // connection that the library may hold.
  std::vector<Due> due_;
  // The refusals since the last line that said them: admissions alone,
  // under refusal_mutex_.
  std::mutex refusal_mutex_;
  Clock::time_point last_refusal_line_;
  int refused_ = 0;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_CONNECTION_REGISTRY_H_
