// The HTTP server of `kbx-host serve` as a whole: starts the HTTP library
// with its callbacks, each handed to the room of its job (the connection
// registry, one exchange, the log), and runs the stop sequence. Serve and
// the Server are the main thread's; the callbacks run on the library's
// threads, and touch only the rooms, which say who may touch what. The
// rooms form a one-way stack: each includes only rooms listed below it.
//
//   entry_export.cpp       the one exported name, the entry (serve_entry.h)
//   http_server.h          this: the server as a whole
//   exchange.h             one request, step by step from its line to its end
//   serve_stop.h           what is in flight, the stop's times and lines
//   call_slots.h           the bound on handlers at once, the wait for one
//   request_route.h        which requests go to the handler, the refusals
//   answer_sending.h       queueing an answer, its time, the bytes sent
//   connection_registry.h  the bound, shedding, deadlines, priority, trimming
//   exchange_state.h       the data of one request: its answer, where it stands
//   connection.h           one connection's state, and which thread moves it
//   serve_log.h            the request line, the library's messages
//   log_buffer.h           the lines held in memory, written by a thread
//   listen_address.h       the address listened on, the Host rule
#include "devhost/kbx_host/http_server.h"

#include <malloc.h>
#include <microhttpd.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "devhost/kbx_host/call_slots.h"
#include "devhost/kbx_host/connection_registry.h"
#include "devhost/kbx_host/exchange.h"
#include "devhost/kbx_host/listen_address.h"
#include "devhost/kbx_host/request_route.h"
#include "devhost/kbx_host/serve_log.h"
#include "devhost/kbx_host/serve_stop.h"

namespace kbx_host {

namespace {

// Memory for one connection's request head and answer head; a longer head
// is refused by the HTTP library with 431 (414 for a request line alone).
constexpr std::size_t kConnectionMemory = 32 * 1024;

class Server {
 public:
  // Makes a server of `answers` for the address `listening`; `quiet` leaves
  // out the line per request.
  Server(const AnswerSource& answers, const OwnNames& names, bool quiet, unsigned workers)
      : log_(quiet),
        registry_(log_),
        slots_(workers),
        exchanges_(answers, names, log_, registry_, slots_, stop_) {}

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a line of the server's own to the log.
  void Log(const std::string& line) { log_.Line(line); }

  // Starts serving on the listening socket `listening`. Returns false when
  // the library cannot start.
  bool Start(int listening) {
    // A thread per connection, which reads the request, runs the handler
    // and sends the answer: a slow handler holds its own connection alone,
    // and a request costs no hand-over between threads. poll, not select,
    // so that any socket number serves; MHD_USE_ITC: the stop takes the
    // listening socket out of the listening thread's loop, which needs its
    // wake-up channel.
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_POLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    daemon_ = MHD_start_daemon(
        flags, 0, &Server::AcceptPolicy, this, &Server::Access, this,
        // First, so that the library's messages all come here.
        MHD_OPTION_EXTERNAL_LOGGER, &Server::LibraryMessage, this, MHD_OPTION_LISTEN_SOCKET,
        listening,
        // The library's own bound lies above ours, so that AcceptPolicy
        // (with its log line) is the bound that is hit.
        MHD_OPTION_CONNECTION_LIMIT, registry_.bound() + kLibraryMargin,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK,
        &Server::RequestLine, this, MHD_OPTION_NOTIFY_COMPLETED, &Server::Completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Server::ConnectionNotice, this, MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    registry_.StartDeadlines();
    return true;
  }

  // Stops as docs/serve.md says, within a second of `signalled` (serve_stop.h).
  // Returns false when a handler is still running: the caller must then end
  // the process without destroying the server.
  bool Stop(Clock::time_point signalled) {
    stop_.Request();
    slots_.Stop();
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (!stop_.Drain(signalled)) {
      LogUnfinished(registry_, log_);
      log_.Close(kStopLog);
      return false;
    }
    registry_.StopDeadlines();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listening != MHD_INVALID_SOCKET) close(listening);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        signalled + std::chrono::milliseconds(1000) - Clock::now());
    log_.Close(std::max(std::chrono::milliseconds(10), std::min(left, kStopLog)));
    return true;
  }

 private:
  // The library's callbacks, on its listening thread (AcceptPolicy and
  // ConnectionNotice) or on the thread of the connection (the others),
  // each handed to its room.
  static enum MHD_Result AcceptPolicy(void* cls, const sockaddr* address, socklen_t) {
    return static_cast<Server*>(cls)->registry_.Admit(address) ? MHD_YES : MHD_NO;
  }

  static void ConnectionNotice(void* cls, MHD_Connection* connection, void** socket_context,
                               enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* address =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      *socket_context = server->registry_.Opened(
          fd != nullptr ? fd->connect_fd : -1, address != nullptr ? address->client_addr : nullptr);
      return;
    }
    server->registry_.Closed(static_cast<Connection*>(*socket_context));
    *socket_context = nullptr;
  }

  static void* RequestLine(void* cls, const char* uri, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    Connection* open = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    return static_cast<Server*>(cls)->exchanges_.RequestLine(uri, open);
  }

  static enum MHD_Result Access(void* cls, MHD_Connection* connection, const char*,
                                const char* method, const char*, const char*,
                                std::size_t* upload_data_size, void** con_cls) {
    return static_cast<Server*>(cls)->exchanges_.Access(connection, method, upload_data_size,
                                                        static_cast<Exchange*>(*con_cls));
  }

  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        enum MHD_RequestTerminationCode code) {
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return;
    *con_cls = nullptr;
    static_cast<Server*>(cls)->exchanges_.Completed(connection, exchange, code);
  }

  __attribute__((format(printf, 2, 0))) static void LibraryMessage(void* cls, const char* format,
                                                                   va_list arguments) {
    static_cast<Server*>(cls)->log_.LibraryMessage(format, arguments);
  }

  // First, so that it outlives every callback that logs.
  ServeLog log_;
  StopGate stop_;
  ConnectionRegistry registry_;
  CallSlots slots_;
  Exchanges exchanges_;
  MHD_Daemon* daemon_ = nullptr;  // the main thread's
};

}  // namespace

sigset_t BlockStopSignals() {
  const sigset_t stop_signals = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

int Serve(const AnswerSource& answers, const std::string& host, int port, bool quiet,
          unsigned workers) {
  // The stop signals are blocked in every thread (the server's threads
  // inherit this mask) and taken here with sigtimedwait, so no work runs in
  // a signal handler.
  const sigset_t stop_signals = BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  // Every connection thread allocates for its handler, and malloc gives
  // threads arenas of their own (up to eight per core), which keeps them
  // from waiting for each other's allocations: bounding the arenas to one
  // per core cost a third of the rate at 64 connections (the threads then
  // queue on the arenas' locks). What the arenas keep is bounded instead:
  // blocks of a MiB and more (an answer's text, the records of a large
  // call) are mapped on their own and unmapped when freed (by default the
  // threshold grows with each such block freed, up to 32 MiB, and later
  // large blocks come from the arenas, where they stay once freed), and the
  // free memory of every arena is given back after large answers and once
  // the calls are idle (the registry's deadline thread,
  // connection_registry.h).
  //
  // No fast bins: malloc_trim gives back the free pages inside an arena but
  // never the free top of a thread's arena, which shrinks only when a free
  // of 64 KiB or more (after merging) comes to it. A call's small records
  // all merge into that top, and the last small block freed, put in a fast
  // bin, would stay there unmerged, so that no such free comes: each
  // arena kept its peak (22 MB after a list of 200,000 hosts; 16 calls at
  // once, 340 MB for good). Without fast bins, that last free merges and
  // trims (the thread's own cache of small blocks still comes first).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTrimAfterBytes));
  mallopt(M_MXFAST, 0);

  int bound = 0;
  const int listening = Listen(host, port, &bound);
  if (listening < 0) {
    std::fprintf(stderr, "kbx-host: cannot listen on %s:%d: %s\n", UrlHost(host).c_str(), port,
                 std::strerror(errno));
    return 2;
  }
  OwnNames names;
  names.listening = ParseNumeric(host);
  if (IsWildcard(names.listening)) names.host_name = OwnHostName();
  // Made once and never destroyed while a handler may run: the stop ends
  // the process itself when one is still running.
  auto* server = new Server(answers, names, quiet, workers != 0 ? workers : DefaultSlots());
  if (!server->Start(listening)) {
    close(listening);
    delete server;
    std::fprintf(stderr, "kbx-host: cannot start the HTTP server on %s:%d\n", UrlHost(host).c_str(),
                 bound);
    return 2;
  }
  if (IsWildcard(names.listening)) {
    server->Log("kbx-host: warning: " + UrlHost(host) +
                " is every address of this machine: anyone who can reach one of them can read "
                "the hosts list (requests are answered for a Host that names the address they "
                "came to" +
                (names.host_name.empty() ? std::string()
                                         : " or the host name " + EscapeForLog(names.host_name)) +
                ", with or without the port)\n");
  } else if (!IsLoopback(names.listening)) {
    server->Log("kbx-host: warning: " + UrlHost(host) +
                " is not a loopback address: anyone who can reach it can read the hosts list\n");
  }
  server->Log("kbx-host: listening on http://" + UrlHost(host) + ":" + std::to_string(bound) +
              kPath + "\n");

  int signal_number = -1;
  while (signal_number < 0) signal_number = sigwaitinfo(&stop_signals, nullptr);
  const Clock::time_point signalled = Clock::now();
  server->Log("kbx-host: stopping on signal " + std::to_string(signal_number) + "\n");
  if (!server->Stop(signalled)) _exit(0);
  delete server;
  return 0;
}

}  // namespace kbx_host
