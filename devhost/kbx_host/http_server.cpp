#include "devhost/kbx_host/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
// A whole request, head and body, must be in this long after the connection
// opened or the previous answer was sent, however slowly it trickles in.
constexpr std::chrono::seconds kRequestDeadline{3};
// At the bound of connections, one whose request has not come whole after
// this long gives its place to a new connection.
constexpr std::chrono::milliseconds kShedAfter{1000};
// A handler that has run this long has its thread's nice value raised to
// kSlowNice, so that the calls beside it get the CPU first.
constexpr std::chrono::milliseconds kDemoteAfter{100};
constexpr int kSlowNice = 10;
constexpr Clock::rep kTicksPerMs =
    std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
// How often the request deadlines are checked.
constexpr std::chrono::milliseconds kDeadlineTick{100};
// The largest request body taken (and ignored: only GET is answered); a
// longer one is refused with 413 without being read.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// The most bytes that one client text takes in a log line, escapes
// included.
constexpr std::size_t kMaxLoggedText = 2048;
// An answer body beyond this size is sent in blocks of this size, so that
// the log can say how much of it went out.
constexpr std::size_t kSendBlock = 64 * 1024;
// After a call whose answer was this large, the memory it freed is given
// back to the system.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
// The stop: handlers get this long to return, and their answers and those
// being sent this long to go out, and the log its last lines, so that the
// process has ended within a second, even when the system takes a few
// hundred ms to take back the memory of many large calls still running.
constexpr std::chrono::milliseconds kStopHandlers{250};
constexpr std::chrono::milliseconds kStopSending{400};
constexpr std::chrono::milliseconds kStopLog{50};

// How the HTTP library's message about a request it refuses begins; the
// status follows.
constexpr char kRefusedRequestMessage[] = "Error processing request (HTTP response code is %u";
// How the library's message about a connection that ended mid-request
// begins; the request's own line says so already.
constexpr char kClosedMessage[] = "Connection socket is closed";

// What kbx-host answers to one request.
struct HttpAnswer {
  unsigned status = 200;
  const char* content_type = "application/json";
  std::string body;
};

HttpAnswer TextAnswer(unsigned status, const std::string& text) {
  return {status, "text/plain", "kbx-host: " + text + "\n"};
}

// Returns `text` with every byte that could end or forge a log line or
// drive a terminal (controls, DEL, non-ASCII, '"', '\\') written as \xNN,
// cut to at most kMaxLoggedText bytes: a longer one ends in
// "...[N bytes]", N its length as sent.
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
  if (escaped.size() <= kMaxLoggedText) return escaped;
  const std::string note = "...[" + std::to_string(text.size()) + " bytes]";
  std::size_t cut = kMaxLoggedText - note.size();
  // Not inside an escape: a '\\' in the output always starts one.
  const std::size_t backslash = escaped.rfind('\\', cut - 1);
  if (backslash != std::string::npos && backslash + 4 > cut) cut = backslash;
  escaped.resize(cut);
  return escaped + note;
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

// A numeric address, IPv4 or IPv6, as bytes.
struct NumericAddress {
  int family = 0;  // 0: not a numeric address
  unsigned char bytes[16] = {};

  bool operator==(const NumericAddress& other) const {
    return family != 0 && family == other.family &&
           std::memcmp(bytes, other.bytes, family == AF_INET ? 4 : 16) == 0;
  }
};

// Parses a numeric address in its full form: dotted decimal IPv4 or IPv6
// (without brackets).
NumericAddress ParseNumeric(const std::string& text) {
  NumericAddress address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) {
    address.family = AF_INET6;
  }
  return address;
}

bool IsLoopback(const NumericAddress& address) {
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.family == AF_INET) return address.bytes[0] == 127;
  if (address.family != AF_INET6) return false;
  return std::memcmp(address.bytes, kV6Loopback, 16) == 0 ||
         (std::memcmp(address.bytes, kV4Mapped, 12) == 0 && address.bytes[12] == 127);
}

// True when `authority` (a Host header, or the authority of an
// absolute-form target) names this server: a loopback name or address, or
// `listening`, with or without a port.
bool IsOwnAuthority(std::string authority, const NumericAddress& listening) {
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    authority.erase(0, close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    authority.erase(0, colon == std::string::npos ? authority.size() : colon);
    if (host.find(':') != std::string::npos) return false;
  }
  if (!authority.empty()) {
    if (authority.front() != ':' || authority.size() > 6) return false;
    for (std::size_t i = 1; i < authority.size(); ++i) {
      if (authority[i] < '0' || authority[i] > '9') return false;
    }
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "localhost.") return true;
  const NumericAddress address = ParseNumeric(host);
  if (address.family == AF_INET && host.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  return IsLoopback(address) || address == listening;
}

// One TCP connection, from the library's start notice to its close notice.
struct Connection {
  int fd = -1;
  std::string client;
  bool exchange_open = false;  // a request line came and its end did not yet
  // Where the connection is; moved by the connection's thread, and by the
  // deadline thread or a new connection from kAwaiting alone (the
  // registry's mutex guards only the registry itself).
  enum Phase { kAwaiting, kComplete, kTimedOut, kShed };
  std::atomic<int> phase{kAwaiting};
  std::atomic<Clock::rep> deadline{0};
  std::atomic<bool> handler_running{false};
  // The thread of the connection (set by itself before handler_running),
  // when its handler started, and whether it runs with less CPU priority.
  std::atomic<pid_t> thread_id{0};
  std::atomic<Clock::rep> handler_started{0};
  bool demoted = false;  // the deadline thread's own
  // What the running handler answers, set before handler_running.
  std::string running_method;
  std::string running_target;
  // The handler's answer that is being sent: its status and size, and what
  // went out of it (of one sent in blocks).
  std::atomic<bool> answer_unsent{false};
  std::atomic<unsigned> answer_status{0};
  std::atomic<std::size_t> answer_size{0};
  std::atomic<std::size_t> answer_sent{0};
  bool slot_passed_on = false;                  // its place among kMaxConnections went to a new one
  std::list<Connection*>::iterator registered;  // guarded by Server::registry_mutex_

  // Starts the time for the next request (unless the connection is being
  // closed already).
  void StartDeadline() {
    deadline.store((Clock::now() + kRequestDeadline).time_since_epoch().count(),
                   std::memory_order_relaxed);
    int complete = kComplete;
    phase.compare_exchange_strong(complete, kAwaiting);
  }
  // The request is complete. Returns false when the connection was given up
  // on first (late, or shed for a new one).
  bool EndDeadline() {
    int awaiting = kAwaiting;
    return phase.compare_exchange_strong(awaiting, kComplete) || awaiting == kComplete;
  }
  // Gives the connection up as `why` (kTimedOut, kShed) when it still
  // awaits its request, shutting its socket; the library then sees it end.
  bool GiveUp(int why) {
    int awaiting = kAwaiting;
    if (fd < 0 || !phase.compare_exchange_strong(awaiting, why)) return false;
    shutdown(fd, SHUT_RDWR);
    return true;
  }
  bool given_up() const {
    const int now = phase.load();
    return now == kTimedOut || now == kShed;
  }
};

// One request on a connection, from its request line to its end.
struct Exchange {
  Connection* connection = nullptr;
  std::string target;  // as sent
  std::string method;
  bool head_seen = false;
  std::size_t body_bytes = 0;
  bool queued = false;   // the answer is handed to the library
  bool handled = false;  // ... and it is a handler's (counted in unsent_)
  std::size_t sent = 0;  // of a body sent in blocks
  HttpAnswer answer;     // its body is sent from here, without a copy
};

// The HTTP server: the library's callbacks, which answer each request on
// the thread of its connection, and the connection registry that the
// request deadline and the stop work on.
class Server {
 public:
  // Makes a server of `answers`; `quiet` leaves out the line per request.
  Server(const AnswerSource& answers, const NumericAddress& listening, bool quiet)
      : answers_(answers), listening_(listening), quiet_(quiet) {}

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a line of the server's own to the log.
  void Log(const std::string& line) {
    log_.Add(line);
    log_.Flush();
  }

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
        // The library's own bound lies above kMaxConnections, so that
        // AcceptPolicy (with its log line) is the bound that is hit.
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections + 64u, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, &Server::RequestLine, this, MHD_OPTION_NOTIFY_COMPLETED,
        &Server::Completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Server::ConnectionNotice, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    deadlines_ = std::thread([this] { EnforceDeadlines(); });
    return true;
  }

  // Stops as README says, within a second of `signalled`: no new
  // connections; the running handlers get until kStopHandlers to return, and
  // the answers made until kStopSending to be sent; every other request is
  // dropped. Returns false when a handler is still running: the caller must
  // then end the process without destroying the server.
  bool Stop(Clock::time_point signalled) {
    stop_requested_ = true;
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    while (running_ > 0 && Clock::now() < signalled + kStopHandlers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while ((running_ > 0 || unsent_ > 0) && Clock::now() < signalled + kStopSending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (running_ > 0) {
      {
        std::lock_guard<std::mutex> lock(registry_mutex_);
        for (Connection* open : registry_) {
          RequestLog entry;
          entry.client = open->client;
          if (open->handler_running) {
            entry.method = open->running_method;
            entry.target = open->running_target;
            entry.note = "dropped: the handler had not returned when the server stopped";
          } else if (open->answer_unsent) {
            const std::size_t size = open->answer_size;
            entry.method = open->running_method;
            entry.target = open->running_target;
            entry.status = open->answer_status;
            entry.has_bytes = size > kSendBlock;
            entry.bytes = open->answer_sent;
            entry.note = "not all sent: " + std::to_string(size) + " bytes in the answer";
          } else {
            continue;
          }
          LogRequest(entry);
        }
      }
      log_.Close(kStopLog);
      return false;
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        signalled + std::chrono::milliseconds(1000) - Clock::now());
    log_.Close(std::max(std::chrono::milliseconds(10), std::min(left, kStopLog)));
    return true;
  }

 private:
  void LogRequest(const RequestLog& entry) {
    if (!quiet_) log_.Add(LogLineOf(entry));
  }

  // Takes a place among the kMaxConnections before the connection is set
  // up, so that parallel accepts cannot pass the bound; ConnectionNotice
  // gives it back when the connection closes. At the bound, the connection
  // that has waited longest for its request, if it has waited kShedAfter,
  // is closed and its place goes to the new one: clients that hold
  // connections open without finishing a request cannot shut others out.
  static enum MHD_Result AcceptPolicy(void* cls, const sockaddr* address, socklen_t) {
    auto* server = static_cast<Server*>(cls);
    if (server->open_connections_.fetch_add(1) < static_cast<int>(kMaxConnections)) return MHD_YES;
    --server->open_connections_;
    if (server->ShedOldest()) return MHD_YES;
    server->LogRefusal(AddressText(address));
    return MHD_NO;
  }

  bool ShedOldest() {
    const std::lock_guard<std::mutex> lock(registry_mutex_);
    const Clock::rep latest =
        (Clock::now() + kRequestDeadline - kShedAfter).time_since_epoch().count();
    Connection* oldest = nullptr;
    for (Connection* open : registry_) {
      if (open->phase.load() != Connection::kAwaiting || open->slot_passed_on) continue;
      const Clock::rep deadline = open->deadline.load(std::memory_order_relaxed);
      if (deadline <= latest &&
          (oldest == nullptr || deadline < oldest->deadline.load(std::memory_order_relaxed))) {
        oldest = open;
      }
    }
    if (oldest == nullptr || !oldest->GiveUp(Connection::kShed)) return false;
    oldest->slot_passed_on = true;
    return true;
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
      open->StartDeadline();
      {
        std::lock_guard<std::mutex> lock(server->registry_mutex_);
        open->registered = server->registry_.insert(server->registry_.end(), open);
      }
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
    if (!closed->exchange_open) {
      RequestLog entry;
      entry.client = closed->client;
      if (closed->phase == Connection::kTimedOut) {
        entry.note =
            "dropped: no request line within " + std::to_string(kRequestDeadline.count()) + " s";
        server->LogRequest(entry);
      } else if (closed->phase == Connection::kShed) {
        entry.note = "dropped: no request line after " + std::to_string(kShedAfter.count()) +
                     " ms and its connection went to a new one";
        server->LogRequest(entry);
      }
    }
    bool passed_on = false;
    {
      std::lock_guard<std::mutex> lock(server->registry_mutex_);
      passed_on = closed->slot_passed_on;
    }
    delete closed;
    *socket_context = nullptr;
    if (!passed_on) --server->open_connections_;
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
    if (exchange->connection != nullptr) {
      exchange->connection->exchange_open = true;
    }
    return exchange;
  }

  // The Host headers of a request.
  struct HostHeaders {
    int count = 0;
    std::string value;
  };

  static enum MHD_Result CountHost(void* cls, enum MHD_ValueKind, const char* key,
                                   const char* value) {
    if (key != nullptr && strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
      auto* hosts = static_cast<HostHeaders*>(cls);
      ++hosts->count;
      hosts->value = value != nullptr ? value : "";
    }
    return MHD_YES;
  }

  // Returns true and the answer for a request that is answered without a
  // handler (a refusal); false with the query in `query` for one that goes
  // to the handler pool.
  bool Route(MHD_Connection* connection, Exchange* exchange, HttpAnswer* answer,
             std::string* query) const {
    HostHeaders hosts;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &Server::CountHost, &hosts);
    if (hosts.count != 1) {
      *answer = TextAnswer(400, hosts.count == 0 ? "the request has no Host header"
                                                 : "the request has more than one Host header");
      return true;
    }
    if (!IsOwnAuthority(hosts.value, listening_)) {
      *answer = TextAnswer(403,
                           "Host is not this server: serve answers requests for localhost, "
                           "127.0.0.1 or [::1] (or the address it listens on) alone");
      return true;
    }
    if (exchange->method != "GET") {
      *answer = TextAnswer(405, "method " + exchange->method + " not allowed: use GET");
      return true;
    }
    std::string target = exchange->target;
    // An absolute-form target for this server is answered as its path.
    static const char kScheme[] = "http://";
    if (target.size() >= sizeof kScheme - 1 &&
        strncasecmp(target.c_str(), kScheme, sizeof kScheme - 1) == 0) {
      const std::size_t start = sizeof kScheme - 1;
      const std::size_t end = std::min(target.find_first_of("/?", start), target.size());
      if (!IsOwnAuthority(target.substr(start, end - start), listening_)) {
        *answer = TextAnswer(403, "the target names another server");
        return true;
      }
      target = target.substr(end);
      if (target.empty() || target.front() == '?') target.insert(0, "/");
    }
    const std::size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    if (path != kPath) {
      *answer = TextAnswer(404, "no such path: " + path + " (try " + kPath + ")");
      return true;
    }
    *query = question == std::string::npos ? "" : target.substr(question + 1);
    return false;
  }

  static enum MHD_Result Access(void* cls, MHD_Connection* connection, const char*,
                                const char* method, const char*, const char*,
                                std::size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<Server*>(cls);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return MHD_NO;
    if (!exchange->head_seen) {
      // The first call: the head is complete. A body beyond the bound is
      // refused before it is read.
      exchange->head_seen = true;
      exchange->method = method != nullptr ? method : "-";
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr && std::strlen(length) > 0 &&
          (std::strlen(length) > 15 || std::strtoull(length, nullptr, 10) > kMaxBodyBytes)) {
        if (exchange->connection != nullptr && !exchange->connection->EndDeadline()) return MHD_NO;
        exchange->answer =
            TextAnswer(413, "the request body is larger than " + std::to_string(kMaxBodyBytes) +
                                " bytes: serve answers GET");
        return server->Queue(connection, exchange, true);
      }
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      // A request body is counted and not read otherwise; one that passes
      // the bound (sent in chunks, of no declared length) ends the
      // connection.
      exchange->body_bytes += *upload_data_size;
      *upload_data_size = 0;
      return exchange->body_bytes > kMaxBodyBytes ? MHD_NO : MHD_YES;
    }
    Connection* open = exchange->connection;
    if (open != nullptr && !open->EndDeadline()) return MHD_NO;
    HttpAnswer answer;
    std::string query;
    if (server->Route(connection, exchange, &answer, &query)) {
      exchange->answer = std::move(answer);
      return server->Queue(connection, exchange, false);
    }
    // Counted as running before the stop is checked, so that Stop either
    // sees it running or it sees the stop.
    ++server->running_;
    if (server->stop_requested_) {
      --server->running_;
      return MHD_NO;
    }
    if (open != nullptr) {
      open->running_method = exchange->method;
      open->running_target = exchange->target;
      if (open->thread_id == 0) open->thread_id = gettid();
      open->handler_started = Clock::now().time_since_epoch().count();
      open->handler_running = true;
    }
    server->Handle(query, &exchange->answer);
    if (open != nullptr) open->handler_running = false;
    const enum MHD_Result queued = server->Queue(connection, exchange, false);
    if (queued == MHD_YES) {
      exchange->handled = true;
      ++server->unsent_;
      if (open != nullptr) {
        open->answer_status = exchange->answer.status;
        open->answer_size = exchange->answer.body.size();
        open->answer_sent = 0;
        open->answer_unsent = true;
      }
    }
    --server->running_;
    return queued;
  }

  void Handle(const std::string& query, HttpAnswer* answer) {
    ServedAnswer served = answers_.Answer(query);
    answer->status = static_cast<unsigned>(served.status);
    if (served.json) {
      answer->body = std::move(served.body);
    } else {
      *answer = TextAnswer(answer->status, served.body);
    }
  }

  // Hands out the body of a large answer block by block; `position` is what
  // the connection has sent of it so far.
  static ssize_t SendBlock(void* cls, uint64_t position, char* buffer, std::size_t max) {
    auto* exchange = static_cast<Exchange*>(cls);
    const std::string& body = exchange->answer.body;
    exchange->sent = static_cast<std::size_t>(position);
    if (exchange->connection != nullptr) exchange->connection->answer_sent = exchange->sent;
    if (position >= body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    const std::size_t n = std::min<std::size_t>(max, body.size() - position);
    std::memcpy(buffer, body.data() + position, n);
    return static_cast<ssize_t>(n);
  }

  // Hands the answer of `exchange` to the library; its body stays where it
  // is until the exchange ends. `close`: the connection ends after it.
  enum MHD_Result Queue(MHD_Connection* connection, Exchange* exchange, bool close) {
    const HttpAnswer& answer = exchange->answer;
    MHD_Response* response =
        answer.body.size() <= kSendBlock
            ? MHD_create_response_from_buffer(
                  answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_PERSISTENT)
            : MHD_create_response_from_callback(answer.body.size(), kSendBlock, &Server::SendBlock,
                                                exchange, nullptr);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type);
    if (answer.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET");
    if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const enum MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    if (queued == MHD_YES) exchange->queued = true;
    return queued;
  }

  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        enum MHD_RequestTerminationCode code) {
    auto* server = static_cast<Server*>(cls);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return;
    *con_cls = nullptr;
    Connection* open = exchange->connection;
    const int phase = open != nullptr ? open->phase.load() : Connection::kComplete;
    if (open != nullptr) open->StartDeadline();
    if (exchange->handled) {
      if (open != nullptr) open->answer_unsent = false;
      --server->unsent_;
    }
    RequestLog entry;
    entry.client = open != nullptr ? open->client : "?";
    entry.method = exchange->method;
    entry.target = exchange->target;
    if (exchange->queued) {
      const std::size_t size = exchange->answer.body.size();
      entry.status = exchange->answer.status;
      entry.has_bytes = true;
      entry.bytes = size;
      if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
        if (size > kSendBlock) {
          entry.bytes = exchange->sent;
          entry.note = "not all sent: " + std::to_string(size) + " bytes in the answer";
        } else {
          entry.has_bytes = false;
          entry.note = "not all sent: " + std::to_string(size) + " bytes in the answer";
        }
      }
    } else {
      const MHD_ConnectionInfo* status =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
      if (status != nullptr) {
        entry.status = status->http_status;
        entry.note = "refused: the request head is too large or malformed";
      } else if (exchange->body_bytes > kMaxBodyBytes) {
        entry.note =
            "refused: the request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
      } else if (phase == Connection::kTimedOut) {
        entry.note = "dropped: the request took longer than " +
                     std::to_string(kRequestDeadline.count()) + " s";
      } else if (phase == Connection::kShed) {
        entry.note = "dropped: the request was not complete after " +
                     std::to_string(kShedAfter.count()) +
                     " ms and its connection went to a new one";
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
    if (exchange->answer.body.size() >= kTrimAfterBytes) server->trim_wanted_ = true;
    delete exchange;
  }

  // The library's own messages, one escaped line each.
  __attribute__((format(printf, 2, 0))) static void LibraryMessage(void* cls, const char* format,
                                                                   va_list arguments) {
    char text[512];
    if (std::strncmp(format, kClosedMessage, sizeof kClosedMessage - 1) == 0) return;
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

  // Shuts down the socket of every connection whose request is late (the
  // library then sees the connection end and closes it), and gives back to
  // the system the memory that large answers freed.
  void EnforceDeadlines() {
    std::unique_lock<std::mutex> lock(registry_mutex_);
    while (!deadlines_done_) {
      deadline_wake_.wait_for(lock, kDeadlineTick);
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (Connection* open : registry_) {
        if (now >= open->deadline.load(std::memory_order_relaxed)) {
          open->GiveUp(Connection::kTimedOut);
        }
        // A long call yields the CPU to short ones: its thread keeps a lower
        // priority for the rest of its connection's life (raising a thread's
        // priority again needs privileges that serve does not ask for).
        if (!open->demoted && open->handler_running &&
            now - open->handler_started.load() >= kDemoteAfter.count() * kTicksPerMs) {
          setpriority(PRIO_PROCESS, static_cast<id_t>(open->thread_id.load()), kSlowNice);
          open->demoted = true;
        }
      }
      if (trim_wanted_.exchange(false)) {
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
    }
  }

  // First, so that it outlives every callback that logs.
  LogBuffer log_{STDERR_FILENO};
  const AnswerSource& answers_;
  const NumericAddress listening_;
  const bool quiet_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<int> running_{0};  // handlers running
  std::atomic<int> unsent_{0};   // answers of handlers made and not yet sent
  std::atomic<int> open_connections_{0};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> trim_wanted_{false};
  std::mutex registry_mutex_;
  std::list<Connection*> registry_;
  bool deadlines_done_ = false;
  std::condition_variable deadline_wake_;
  std::thread deadlines_;
  std::mutex refusal_mutex_;
  Clock::time_point last_refusal_line_;
  int refused_ = 0;
};

// Opens a listening socket on the numeric address `host`:`port` (port 0:
// any free one) and puts the port bound into `bound`. Returns -1 with errno
// set when it cannot (EADDRINUSE: the port is taken).
int Listen(const std::string& host, int port, int* bound) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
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
    if (ParseNumeric(parsed_host).family != AF_INET6) return false;
  } else if (parsed_host == "localhost") {
    parsed_host = kDefaultListenHost;
  } else if (ParseNumeric(parsed_host).family != AF_INET) {
    return false;  // a shorthand, a name, or an IPv6 address without brackets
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

int Serve(const AnswerSource& answers, const std::string& host, int port, bool quiet) {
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
  // free memory of every arena is given back after large answers
  // (EnforceDeadlines).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTrimAfterBytes));

  int bound = 0;
  const int listening = Listen(host, port, &bound);
  if (listening < 0) {
    std::fprintf(stderr, "kbx-host: cannot listen on %s:%d: %s\n", UrlHost(host).c_str(), port,
                 std::strerror(errno));
    return 2;
  }
  const NumericAddress address = ParseNumeric(host);
  // Made once and never destroyed while a handler may run: the stop ends
  // the process itself when one is still running.
  auto* server = new Server(answers, address, quiet);
  if (!server->Start(listening)) {
    close(listening);
    delete server;
    std::fprintf(stderr, "kbx-host: cannot start the HTTP server on %s:%d\n", UrlHost(host).c_str(),
                 bound);
    return 2;
  }
  if (!IsLoopback(address)) {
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
