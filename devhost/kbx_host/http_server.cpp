#include "devhost/kbx_host/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "devhost/kbx_host/log_buffer.h"
#include "devhost/kbx_host/request_decoding.h"

namespace kbx_host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPath[] = "/webapi";

// The limits that keep slow and flooding clients from taking the server
// over; README states them.
constexpr unsigned kMaxConnections = 512;
// Memory for one connection's request head and answer head; a longer head
// is refused by the HTTP library with 431 (414 for a request line alone).
constexpr std::size_t kConnectionMemory = 32 * 1024;
// A connection without traffic for this long is closed: an idle keep-alive
// connection as much as a client that stopped sending halfway.
constexpr unsigned kIdleSeconds = 1;
// A request head must be complete this long after the connection opened or
// the previous answer was sent, however slowly it trickles in.
constexpr std::chrono::seconds kHeadDeadline{3};
// How often the head deadlines are checked.
constexpr std::chrono::milliseconds kDeadlineTick{100};
// On a stop, answers already made get this long to reach their clients.
constexpr std::chrono::milliseconds kStopGrace{500};
// The threads that read and write the connections and call the module.
// Each serves many connections in its event loop, so an idle or slow client
// holds none of them; a handler that runs holds its own thread.
unsigned NetworkThreads() { return std::max(4u, std::thread::hardware_concurrency()); }

// How the HTTP library's message about a request it refuses begins; the
// status follows.
constexpr char kRefusedRequestMessage[] = "Error processing request (HTTP response code is %u";

// What kbx-host answers to one request.
struct HttpAnswer {
  unsigned status = 200;
  const char* content_type = "application/json";
  std::string body;
};

HttpAnswer TextAnswer(unsigned status, const std::string& text) {
  return {status, "text/plain", "kbx-host: " + text + "\n"};
}

// Answers `method` on the request target `target` (path and raw query, as
// sent): the modules' answer line for GET /webapi with a valid query, else
// a line of text saying what is wrong. Every method but GET gets 405,
// whatever the path.
HttpAnswer AnswerRequest(const ModuleSet& modules, const std::string& method,
                         const std::string& target) {
  if (method != "GET") return TextAnswer(405, "method " + method + " not allowed: use GET");
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  if (path != kPath) return TextAnswer(404, "no such path: " + path + " (try " + kPath + ")");
  CallRequest request;
  std::string error;
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  if (!DecodeQuery(ParseQuery(query), &request, &error)) return TextAnswer(400, error);
  const Json::Value answer = modules.Call(request);
  return {static_cast<unsigned>(HttpStatus(answer)), "application/json", AnswerLine(answer)};
}

// Returns `text` with every byte that could end or forge a log line or
// drive a terminal (controls, DEL, non-ASCII, '"', '\\') written as \xNN.
std::string EscapeForLog(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// What the log says about one request. Empty texts and zeros are unknown
// and written as "-".
struct RequestLog {
  std::string client;  // ADDR:PORT
  std::string method;
  std::string target;
  unsigned status = 0;
  std::size_t bytes = 0;
  bool has_bytes = false;
  std::string note;  // why the request was not answered normally
};

// Returns the log line of one request:
// kbx-host: CLIENT "METHOD TARGET" STATUS BYTES[ (NOTE)]
std::string LogLineOf(const RequestLog& entry) {
  std::string line = "kbx-host: " + EscapeForLog(entry.client) + " \"";
  line += entry.method.empty() ? "-" : EscapeForLog(entry.method);
  if (!entry.target.empty()) line += " " + EscapeForLog(entry.target);
  line += "\" ";
  line += entry.status == 0 ? "-" : std::to_string(entry.status);
  line += entry.has_bytes ? " " + std::to_string(entry.bytes) : " -";
  if (!entry.note.empty()) line += " (" + entry.note + ")";
  line += "\n";
  return line;
}

std::string UrlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Returns "ADDR:PORT" ("[ADDR]:PORT" for IPv6) of `address`.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address == nullptr) return "?";
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return UrlHost(text) + ":" + std::to_string(port);
}

// One TCP connection, from the library's start notice to its close notice.
struct Connection {
  int fd = -1;
  std::string client;
  bool exchange_open = false;  // a request line came and its end did not yet
  // Written by the connection's network thread, read by the deadline thread
  // (the registry's mutex guards only the registry itself):
  std::atomic<bool> awaiting_head{true};
  std::atomic<bool> head_timed_out{false};
  std::atomic<Clock::rep> head_deadline{0};
  std::list<Connection*>::iterator registered;  // guarded by Server::registry_mutex_

  void StartHeadDeadline() {
    head_deadline.store((Clock::now() + kHeadDeadline).time_since_epoch().count(),
                        std::memory_order_relaxed);
    awaiting_head.store(true, std::memory_order_release);
  }
};

// One request on a connection, from its request line to its end.
struct Exchange {
  Connection* connection = nullptr;
  std::string target;  // as sent
  std::string method;
  bool queued = false;  // the answer is made and handed to the library
  HttpAnswer answer;    // its body is sent from here, without a copy
};

// The HTTP server: the library's callbacks, which answer each request on
// the network thread that read it, and the connection registry that the
// head deadline works on.
class Server {
 public:
  // Makes a server of `modules`; `quiet` leaves out the line per request.
  Server(const ModuleSet& modules, bool quiet) : modules_(modules), quiet_(quiet) {}

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on the listening socket `listening`. Returns false when
  // the library cannot start.
  bool Start(int listening) {
    // MHD_USE_ITC: the stop takes the listening socket out of the running
    // event loops, which needs their wake-up channel.
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    daemon_ = MHD_start_daemon(
        flags, 0, &Server::AcceptPolicy, this, &Server::Access, this,
        // First, so that the library's messages all come here.
        MHD_OPTION_EXTERNAL_LOGGER, &Server::LibraryMessage, this, MHD_OPTION_LISTEN_SOCKET,
        listening, MHD_OPTION_THREAD_POOL_SIZE, NetworkThreads(),
        // The library's own bound, which it splits among the network
        // threads, lies above kMaxConnections, so that AcceptPolicy (with its
        // log line) is the bound that is hit.
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections + 64u, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, &Server::RequestLine, this, MHD_OPTION_NOTIFY_COMPLETED,
        &Server::Completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Server::ConnectionNotice, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    deadlines_ = std::thread([this] { EnforceHeadDeadlines(); });
    return true;
  }

  // Stops as README says: no new connections, the running handlers finish
  // and their answers get a short grace to be sent, every other request is
  // dropped.
  void Stop() {
    stop_requested_ = true;
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    // A handler that started before the stop was seen runs to its end.
    while (running_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Clock::time_point give_up = Clock::now() + kStopGrace;
    while (unsent_ > 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard<std::mutex> lock(registry_mutex_);
      deadlines_done_ = true;
    }
    deadline_wake_.notify_all();
    deadlines_.join();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listening != MHD_INVALID_SOCKET) close(listening);
    log_.Flush();
  }

  // Writes out the log lines gathered so far.
  void FlushLog() { log_.Flush(); }

 private:
  void LogRequest(const RequestLog& entry) {
    if (!quiet_) log_.Add(LogLineOf(entry));
  }

  static enum MHD_Result AcceptPolicy(void* cls, const sockaddr* address, socklen_t) {
    auto* server = static_cast<Server*>(cls);
    if (server->open_connections_.load() < static_cast<int>(kMaxConnections)) return MHD_YES;
    server->LogRefusal(AddressText(address));
    return MHD_NO;
  }

  // One line per second at most while the limit holds, counting the
  // connections refused since the previous line (this one included).
  void LogRefusal(const std::string& client) {
    std::lock_guard<std::mutex> lock(refusal_mutex_);
    ++refused_;
    const Clock::time_point now = Clock::now();
    if (now - last_refusal_line_ < std::chrono::seconds(1)) return;
    log_.Add("kbx-host: refused a connection from " + EscapeForLog(client) + ": " +
             std::to_string(kMaxConnections) + " connections are open, the most served at once (" +
             std::to_string(refused_) + " refused since the last such line)\n");
    last_refusal_line_ = now;
    refused_ = 0;
  }

  static void ConnectionNotice(void* cls, MHD_Connection* connection, void** socket_context,
                               enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* open = new Connection();
      const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* address =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      open->fd = fd != nullptr ? fd->connect_fd : -1;
      open->client = AddressText(address != nullptr ? address->client_addr : nullptr);
      open->StartHeadDeadline();
      {
        std::lock_guard<std::mutex> lock(server->registry_mutex_);
        open->registered = server->registry_.insert(server->registry_.end(), open);
      }
      ++server->open_connections_;
      *socket_context = open;
      return;
    }
    auto* closed = static_cast<Connection*>(*socket_context);
    if (closed == nullptr) return;
    {
      // The library closes the socket only after this notice, so the
      // deadline thread never shuts down a socket number used again.
      std::lock_guard<std::mutex> lock(server->registry_mutex_);
      server->registry_.erase(closed->registered);
    }
    if (closed->head_timed_out && !closed->exchange_open) {
      RequestLog entry;
      entry.client = closed->client;
      entry.note =
          "dropped: no request line within " + std::to_string(kHeadDeadline.count()) + " s";
      server->LogRequest(entry);
    }
    delete closed;
    *socket_context = nullptr;
    --server->open_connections_;
  }

  // Called once the request line is in, with the target as sent (the
  // library splits and unescapes it later, in place).
  static void* RequestLine(void*, const char* uri, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* exchange = new Exchange();
    exchange->connection =
        info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    exchange->target = uri != nullptr ? uri : "";
    if (exchange->connection != nullptr) exchange->connection->exchange_open = true;
    return exchange;
  }

  static enum MHD_Result Access(void* cls, MHD_Connection* connection, const char*,
                                const char* method, const char*, const char*,
                                std::size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<Server*>(cls);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return MHD_NO;
    if (exchange->method.empty()) {
      // The first call: the head is complete.
      exchange->method = method != nullptr ? method : "-";
      if (exchange->connection != nullptr) {
        exchange->connection->awaiting_head.store(false, std::memory_order_release);
      }
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      *upload_data_size = 0;  // a request body is not read
      return MHD_YES;
    }
    // The request is complete: answered here, on this network thread. Counted
    // as running before the stop is checked, so that Stop either sees it
    // running or it sees the stop.
    ++server->running_;
    if (server->stop_requested_) {
      --server->running_;
      return MHD_NO;
    }
    exchange->answer = AnswerRequest(server->modules_, exchange->method, exchange->target);
    const enum MHD_Result queued = server->Queue(connection, exchange);
    --server->running_;
    return queued;
  }

  // Hands the answer of `exchange` to the library; its body stays where it
  // is until the exchange ends.
  enum MHD_Result Queue(MHD_Connection* connection, Exchange* exchange) {
    const HttpAnswer& answer = exchange->answer;
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type);
    if (answer.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET");
    const enum MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    if (queued == MHD_YES) {
      exchange->queued = true;
      ++unsent_;
    }
    return queued;
  }

  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        enum MHD_RequestTerminationCode code) {
    auto* server = static_cast<Server*>(cls);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return;
    *con_cls = nullptr;
    Connection* open = exchange->connection;
    const bool timed_out = open != nullptr && open->head_timed_out;
    if (open != nullptr) open->StartHeadDeadline();
    RequestLog entry;
    entry.client = open != nullptr ? open->client : "?";
    entry.method = exchange->method;
    entry.target = exchange->target;
    if (exchange->queued) {
      --server->unsent_;
      entry.status = exchange->answer.status;
      entry.bytes = exchange->answer.body.size();
      entry.has_bytes = true;
      if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) entry.note = "not all sent";
    } else {
      const MHD_ConnectionInfo* status =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
      if (status != nullptr) {
        entry.status = status->http_status;
        entry.note = "refused: the request head is too large or malformed";
      } else if (timed_out) {
        entry.note = "dropped: the request head took longer than " +
                     std::to_string(kHeadDeadline.count()) + " s";
      } else if (code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN || server->stop_requested_) {
        entry.note = "dropped: the server stopped";
      } else if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED) {
        entry.note = "dropped: the client sent nothing for " + std::to_string(kIdleSeconds) + " s";
      } else {
        entry.note = "dropped: the client closed the connection";
      }
    }
    server->LogRequest(entry);
    if (open != nullptr) open->exchange_open = false;
    delete exchange;
  }

  // The library's own messages, one escaped line each.
  __attribute__((format(printf, 2, 0))) static void LibraryMessage(void* cls, const char* format,
                                                                   va_list arguments) {
    char text[512];
    if (std::strncmp(format, kRefusedRequestMessage, sizeof kRefusedRequestMessage - 1) == 0) {
      // Said without the page of HTML that follows the status.
      std::snprintf(text, sizeof text, "refused a request that it could not parse (HTTP status %u)",
                    va_arg(arguments, unsigned));
    } else {
      std::vsnprintf(text, sizeof text, format, arguments);
    }
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    static_cast<Server*>(cls)->log_.Add("kbx-host: http: " + EscapeForLog(message) + "\n");
  }

  // Shuts down the socket of every connection whose request head is late;
  // the library then sees the connection end and closes it.
  void EnforceHeadDeadlines() {
    std::unique_lock<std::mutex> lock(registry_mutex_);
    while (!deadlines_done_) {
      deadline_wake_.wait_for(lock, kDeadlineTick);
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (Connection* open : registry_) {
        if (open->awaiting_head.load(std::memory_order_acquire) && !open->head_timed_out &&
            now >= open->head_deadline.load(std::memory_order_relaxed) && open->fd >= 0) {
          open->head_timed_out = true;
          shutdown(open->fd, SHUT_RDWR);
        }
      }
    }
  }

  // First, so that it outlives every callback that logs; its lines go to
  // stderr in blocks (flushed by Serve every second and when stopped).
  LogBuffer log_{stderr};
  const ModuleSet& modules_;
  const bool quiet_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<int> running_{0};  // handlers running
  std::atomic<int> unsent_{0};   // answers made and not yet sent
  std::atomic<int> open_connections_{0};
  std::atomic<bool> stop_requested_{false};
  std::mutex registry_mutex_;
  std::list<Connection*> registry_;
  bool deadlines_done_ = false;
  std::condition_variable deadline_wake_;
  std::thread deadlines_;
  std::mutex refusal_mutex_;
  Clock::time_point last_refusal_line_;
  int refused_ = 0;
};

// Opens a listening socket on `host`:`port` (port 0: any free one) and
// puts the port bound into `bound`. Returns -1 with errno set when it cannot
// (EADDRINUSE: the port is taken).
int Listen(const std::string& host, int port, int* bound) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int listening = -1;
  int failure = EADDRNOTAVAIL;
  for (const addrinfo* candidate = found; candidate != nullptr && listening < 0;
       candidate = candidate->ai_next) {
    const int fd = socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the
    // same port and quietly take a share of the requests.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (candidate->ai_family == AF_INET6)
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      listening = fd;
      *bound = address.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                   : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    } else {
      failure = errno;
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listening < 0) errno = failure;
  return listening;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string parsed_host = text.substr(0, colon);
  if (parsed_host.front() == '[') {
    if (parsed_host.size() < 3 || parsed_host.back() != ']') return false;
    parsed_host = parsed_host.substr(1, parsed_host.size() - 2);
  } else if (parsed_host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  int parsed_port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    parsed_port = parsed_port * 10 + (text[i] - '0');
    if (parsed_port > 65535) return false;
  }
  *host = parsed_host;
  *port = parsed_port;
  return true;
}

sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

int Serve(const ModuleSet& modules, const std::string& host, int port, bool quiet) {
  // The stop signals are blocked in every thread (the server's threads
  // inherit this mask) and taken here with sigtimedwait, so no work runs in
  // a signal handler.
  const sigset_t stop_signals = BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  int bound = 0;
  const int listening = Listen(host, port, &bound);
  if (listening < 0) {
    std::fprintf(stderr, "kbx-host: cannot listen on %s:%d: %s\n", UrlHost(host).c_str(), port,
                 std::strerror(errno));
    return 2;
  }
  Server server(modules, quiet);
  if (!server.Start(listening)) {
    close(listening);
    std::fprintf(stderr, "kbx-host: cannot start the HTTP server on %s:%d\n", UrlHost(host).c_str(),
                 bound);
    return 2;
  }
  std::fprintf(stderr, "kbx-host: listening on http://%s:%d%s\n", UrlHost(host).c_str(), bound,
               kPath);

  // Waits in slices of a second, writing out the log after each.
  int signal_number = -1;
  while (signal_number < 0) {
    const timespec slice = {1, 0};
    signal_number = sigtimedwait(&stop_signals, nullptr, &slice);
    server.FlushLog();
  }
  std::fprintf(stderr, "kbx-host: stopping on signal %d\n", signal_number);
  server.Stop();
  return 0;
}

}  // namespace kbx_host
