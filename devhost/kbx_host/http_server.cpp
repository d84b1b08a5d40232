#include "devhost/kbx_host/http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include <new>
#include <thread>

#include "devhost/kbx_host/log_buffer.h"

namespace kbx_host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPath[] = "/webapi";

// The limits that keep slow and flooding clients from taking the server
// over; README states them.
constexpr unsigned kMaxConnections = 512;
// Descriptors kept free of connections, for the listening socket, the log,
// the library's wake-up channel and the files that the modules open: below
// kMaxConnections + this many descriptors, the bound of connections is
// lowered to fit, so that accepting never runs out of descriptors.
constexpr unsigned kSpareDescriptors = 32;
// Memory for one connection's request head and answer head; a longer head
// is refused by the HTTP library with 431 (414 for a request line alone).
constexpr std::size_t kConnectionMemory = 32 * 1024;
// A whole request, head and body, must be in this long after the connection
// opened or the previous answer was sent, however slowly it trickles in: an
// idle keep-alive connection is closed then as much as a client that
// stopped sending halfway. (The library's own idle timeout is not used: it
// counts in whole seconds and, in the last second, polls its connection
// without waiting, a core busy for each idle connection.)
constexpr std::chrono::seconds kRequestDeadline{3};
// At the bound of connections, one whose request has not come whole after
// this long gives its place to a new connection.
constexpr std::chrono::milliseconds kShedAfter{1000};
// A handler that has run this long has its thread's nice value raised by
// kSlowerBy (up to the highest, 19), so that the calls beside it get the CPU
// first.
constexpr std::chrono::milliseconds kDemoteAfter{100};
constexpr int kSlowerBy = 10;
constexpr int kHighestNice = 19;
constexpr Clock::rep kTicksPerMs =
    std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
// How often the request deadlines are checked.
constexpr std::chrono::milliseconds kDeadlineTick{100};
// The most pieces ('&'-separated) that a query may have; one with more is
// refused with 414.
constexpr std::size_t kMaxQueryPieces = 256;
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
// A handler's answer must be taken whole by its client within
// size / kAnswerBytesPerSecond, and never less than kMinAnswerTime: a client
// that reads slower has its connection closed, and the answer's memory goes
// back, so that no client holds an answer for longer than that.
constexpr std::size_t kAnswerBytesPerSecond = 1000 * 1000;
constexpr std::chrono::seconds kMinAnswerTime{4};
// The HTTP library's own log lines: at most this many a second; the lines
// beyond are counted, and the count is said once lines are let through
// again.
constexpr int kLibraryLinesPerSecond = 10;
// Out of descriptors, the library retries accept() at once, again and
// again: each failure holds the listening thread this long, so that the
// retries do not spin.
constexpr std::chrono::milliseconds kAcceptBackOff{20};
// The stop: handlers get this long to return, and their answers and those
// being sent this long to go out, and the log its last lines, so that the
// process has ended within a second, even when the system takes a few
// hundred ms to take back the memory of many large calls still running.
constexpr std::chrono::milliseconds kStopHandlers{150};
constexpr std::chrono::milliseconds kStopSending{250};
constexpr std::chrono::milliseconds kStopLog{50};

// How the HTTP library's message about a request it refuses begins; the
// status follows.
constexpr char kRefusedRequestMessage[] = "Error processing request (HTTP response code is %u";
// How the library's message about a connection that ended mid-request
// begins; the request's own line says so already.
constexpr char kClosedMessage[] = "Connection socket is closed";
// How the library's messages about a failed accept() begin.
constexpr char kAcceptFailedMessage[] = "Error accepting connection";
constexpr char kResourceLimitMessage[] = "Hit process or system resource limit";

// The body of the answer to a request that serve ran out of memory for:
// static, so that sending it needs no memory of its own.
constexpr char kOutOfMemoryBody[] = "kbx-host: out of memory for this request\n";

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

// Returns the bytes of the connection on `fd` that the kernel has taken
// from the server: those the client acknowledged and those still queued to
// go out. 0 when the kernel does not say.
std::size_t KernelTook(int fd) {
  if (fd < 0) return 0;
  tcp_info info = {};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return 0;
  }
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return static_cast<std::size_t>(info.tcpi_bytes_acked) + static_cast<std::size_t>(queued);
}

struct Exchange;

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
  // What the kernel had taken of the connection when the body began to go
  // out (KernelTook), and when the whole answer must have been taken.
  std::atomic<std::size_t> body_mark{0};
  std::atomic<Clock::rep> answer_deadline{0};
  std::atomic<bool> answer_late{false};  // closed at answer_deadline
  // The request whose line came and whose end the library has not yet
  // told: owned here, so that a request that the library drops without its
  // end notice is freed (and logged) when the connection closes.
  Exchange* exchange = nullptr;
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
  // The query has more than kMaxQueryPieces pieces.
  bool too_many_pieces = false;
  // The size of the static body of an answer queued out of memory, or 0.
  std::size_t static_body = 0;
};

// Returns the bytes of the body of the answer on `open` that the kernel
// took, `position` the most that is known to have gone (the library asked
// for the block after it), `size` the body's size.
std::size_t BodyBytesTaken(const Connection& open, std::size_t position, std::size_t size) {
  const std::size_t took = KernelTook(open.fd);
  const std::size_t mark = open.body_mark.load();
  std::size_t body = took > mark ? took - mark : 0;
  body = std::max(body, position);
  return std::min(body, size);
}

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
    max_connections_ = ConnectionBound();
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
        MHD_OPTION_CONNECTION_LIMIT, max_connections_ + 64u, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, &Server::RequestLine, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Server::Completed, this, MHD_OPTION_NOTIFY_CONNECTION,
        &Server::ConnectionNotice, this, MHD_OPTION_END);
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
            entry.bytes = BodyBytesTaken(*open, open->answer_sent, size);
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

  // LogRequest for the callbacks, which must not throw: a line that there
  // is no memory for is left out.
  void LogRequestSafely(const RequestLog& entry) noexcept {
    try {
      LogRequest(entry);
    } catch (const std::bad_alloc&) {
    }
  }

  // Says that serve ran out of memory for the request on `open` (or the
  // connection from `address`) and what became of it.
  void LogOutOfMemory(const Connection* open, const sockaddr* address, const char* what) noexcept {
    try {
      log_.Add("kbx-host: " + EscapeForLog(open != nullptr ? open->client : AddressText(address)) +
               " out of memory for the request: " + what + "\n");
    } catch (const std::bad_alloc&) {
    }
  }

  // kMaxConnections, or fewer when the descriptors that the process may
  // open do not leave kSpareDescriptors beside them.
  static unsigned ConnectionBound() {
    rlimit files = {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
      return kMaxConnections;
    }
    const rlim_t usable = files.rlim_cur > 2 * kSpareDescriptors
                              ? files.rlim_cur - kSpareDescriptors
                              : files.rlim_cur / 2;
    return static_cast<unsigned>(std::max<rlim_t>(1, std::min<rlim_t>(kMaxConnections, usable)));
  }

  // Says whether a connection just accepted may be served. The connections
  // are counted from the library's own notices (ConnectionNotice), so that a
  // connection that the library refuses after this (out of memory, no
  // thread) takes no place. The library accepts on its listening thread
  // alone, one connection after the other, and gives the start notice of a
  // connection before it accepts the next one, so the count seen here is
  // exact. At the bound, the connection that has waited longest for its
  // request, if it has waited kShedAfter, is closed and its place goes to
  // the new one: clients that hold connections open without finishing a
  // request cannot shut others out.
  static enum MHD_Result AcceptPolicy(void* cls, const sockaddr* address, socklen_t) {
    auto* server = static_cast<Server*>(cls);
    if (server->open_connections_.load() - server->passed_on_.load() <
        static_cast<int>(server->max_connections_)) {
      return MHD_YES;
    }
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
    ++passed_on_;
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
             std::to_string(max_connections_) + " connections are open, the most served at once (" +
             std::to_string(refused_) + " refused since the last such line)\n");
    last_refusal_line_ = now;
    refused_ = 0;
  }

  static void ConnectionNotice(void* cls, MHD_Connection* connection, void** socket_context,
                               enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      ++server->open_connections_;
      const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* address =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      Connection* open = nullptr;
      try {
        open = new Connection();
        open->fd = fd != nullptr ? fd->connect_fd : -1;
        open->client = AddressText(address != nullptr ? address->client_addr : nullptr);
        open->StartDeadline();
        std::lock_guard<std::mutex> lock(server->registry_mutex_);
        open->registered = server->registry_.insert(server->registry_.end(), open);
      } catch (const std::bad_alloc&) {
        // Not served: its socket is shut, so that the library ends it.
        delete open;
        open = nullptr;
        if (fd != nullptr) shutdown(fd->connect_fd, SHUT_RDWR);
        server->LogOutOfMemory(nullptr, address != nullptr ? address->client_addr : nullptr,
                               "the connection was closed");
      }
      *socket_context = open;
      return;
    }
    --server->open_connections_;
    auto* closed = static_cast<Connection*>(*socket_context);
    if (closed == nullptr) return;
    {
      // The library closes the socket only after this notice, so the
      // deadline thread never shuts down a socket number used again.
      std::lock_guard<std::mutex> lock(server->registry_mutex_);
      server->registry_.erase(closed->registered);
      if (closed->slot_passed_on) --server->passed_on_;
    }
    RequestLog entry;
    entry.client = closed->client;
    if (closed->exchange != nullptr) {
      // The library ended the request without its end notice.
      entry.method = closed->exchange->method;
      entry.target = closed->exchange->target;
      entry.note = "dropped: the HTTP library gave the request up";
      server->LogRequestSafely(entry);
      delete closed->exchange;
    } else if (!closed->exchange_open) {
      if (closed->phase == Connection::kTimedOut) {
        entry.note =
            "dropped: no request line within " + std::to_string(kRequestDeadline.count()) + " s";
        server->LogRequestSafely(entry);
      } else if (closed->phase == Connection::kShed) {
        entry.note = "dropped: no request line after " + std::to_string(kShedAfter.count()) +
                     " ms and its connection went to a new one";
        server->LogRequestSafely(entry);
      }
    }
    delete closed;
    *socket_context = nullptr;
  }

  // Called once the request line is in, with the target as sent (the
  // library splits and unescapes it later, in place).
  //
  // The library then splits the query into a record per piece in the
  // connection's memory, which a query of a few hundred pieces exhausts:
  // the library then ends the request without an answer and without its
  // end notice. serve never reads those records (the query is decoded as
  // sent, from the copy kept here), so the query is cut from the library's
  // own copy of the line here: the library has found where the query starts
  // before it calls this, and splits it after. A query of more than
  // kMaxQueryPieces pieces is refused with 414.
  static void* RequestLine(void* cls, const char* uri, MHD_Connection* connection) {
    auto* server = static_cast<Server*>(cls);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    Connection* open = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    Exchange* exchange = nullptr;
    try {
      exchange = new Exchange();
      exchange->connection = open;
      exchange->target = uri != nullptr ? uri : "";
    } catch (const std::bad_alloc&) {
      delete exchange;
      // Access finds no request and the library closes the connection.
      server->LogOutOfMemory(open, nullptr, "the connection was closed");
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

  // The Host headers of a request, and whether a header's name begins with
  // "Host" and goes on (what the library makes of a Host line folded over
  // two lines: it joins the second line to the name).
  struct HostHeaders {
    int count = 0;
    std::string value;
    bool folded = false;
  };

  static enum MHD_Result CountHost(void* cls, enum MHD_ValueKind, const char* key,
                                   const char* value) {
    auto* hosts = static_cast<HostHeaders*>(cls);
    if (key != nullptr && strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
      ++hosts->count;
      hosts->value = value != nullptr ? value : "";
    } else if (key != nullptr && strncasecmp(key, MHD_HTTP_HEADER_HOST, 4) == 0) {
      hosts->folded = true;
    }
    return MHD_YES;
  }

  // Returns true and the answer for a request that is answered without a
  // handler (a refusal); false with the query in `query` for one that goes
  // to the handler pool. The refusals quote the client's text escaped, as
  // the log does.
  bool Route(MHD_Connection* connection, Exchange* exchange, HttpAnswer* answer,
             std::string* query) const {
    HostHeaders hosts;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &Server::CountHost, &hosts);
    if (hosts.count != 1) {
      *answer =
          TextAnswer(400, hosts.count > 1 ? "the request has more than one Host header"
                          : hosts.folded  ? "the request has no Host header (a header line folded "
                                            "over several lines is not taken)"
                                          : "the request has no Host header");
      return true;
    }
    if (!IsOwnAuthority(hosts.value, listening_)) {
      *answer = TextAnswer(403,
                           "Host is not this server: serve answers requests for localhost, "
                           "127.0.0.1 or [::1] (or the address it listens on) alone");
      return true;
    }
    if (exchange->method != "GET") {
      *answer =
          TextAnswer(405, "method " + EscapeForLog(exchange->method) + " not allowed: use GET");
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
      *answer = TextAnswer(404, "no such path: " + EscapeForLog(path) + " (try " + kPath + ")");
      return true;
    }
    if (exchange->too_many_pieces) {
      *answer = TextAnswer(
          414, "the query has more than " + std::to_string(kMaxQueryPieces) + " parameters");
      return true;
    }
    *query = question == std::string::npos ? "" : target.substr(question + 1);
    return false;
  }

  // True when the Content-Length header `length` (digits, leading zeros
  // allowed) declares more than kMaxBodyBytes.
  static bool DeclaresTooLarge(const char* length) {
    while (*length == '0') ++length;
    const std::size_t digits = std::strlen(length);
    return digits > 15 || std::strtoull(length, nullptr, 10) > kMaxBodyBytes;
  }

  static enum MHD_Result Access(void* cls, MHD_Connection* connection, const char*,
                                const char* method, const char*, const char*,
                                std::size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<Server*>(cls);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return MHD_NO;
    try {
      return server->Answer(connection, method, upload_data_size, exchange);
    } catch (const std::bad_alloc&) {
      // Out of memory anywhere in answering: the request gets a 500 of
      // static text, or, when even that cannot be queued, its connection is
      // closed; the server goes on.
      if (exchange->handled || exchange->queued) return MHD_NO;
      server->LogOutOfMemory(exchange->connection, nullptr, "answered 500");
      try {
        exchange->answer.body.clear();
        exchange->answer.body.shrink_to_fit();
      } catch (const std::bad_alloc&) {
      }
      exchange->answer.status = 500;
      exchange->answer.content_type = "text/plain";
      return server->QueueStatic(connection, exchange, 500, kOutOfMemoryBody);
    }
  }

  // Access for a request whose exchange is known; may throw std::bad_alloc.
  enum MHD_Result Answer(MHD_Connection* connection, const char* method,
                         std::size_t* upload_data_size, Exchange* exchange) {
    if (!exchange->head_seen) {
      // The first call: the head is complete. A body beyond the bound is
      // refused before it is read.
      exchange->head_seen = true;
      exchange->method = method != nullptr ? method : "-";
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr && std::strlen(length) > 0 && DeclaresTooLarge(length)) {
        if (exchange->connection != nullptr && !exchange->connection->EndDeadline()) return MHD_NO;
        exchange->answer =
            TextAnswer(413, "the request body is larger than " + std::to_string(kMaxBodyBytes) +
                                " bytes: serve answers GET");
        return Queue(connection, exchange, true);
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
    if (Route(connection, exchange, &answer, &query)) {
      exchange->answer = std::move(answer);
      return Queue(connection, exchange, false);
    }
    // Counted as running before the stop is checked, so that Stop either
    // sees it running or it sees the stop.
    ++running_;
    struct Uncount {
      std::atomic<int>& running;
      ~Uncount() { --running; }
    } uncount{running_};
    if (stop_requested_) return MHD_NO;
    if (open != nullptr) {
      open->running_method = exchange->method;
      open->running_target = exchange->target;
      if (open->thread_id == 0) open->thread_id = gettid();
      open->handler_started = Clock::now().time_since_epoch().count();
      open->handler_running = true;
    }
    struct Unmark {
      Connection* open;
      ~Unmark() {
        if (open != nullptr) open->handler_running = false;
      }
    } unmark{open};
    Handle(query, &exchange->answer);
    if (open != nullptr) open->handler_running = false;
    unmark.open = nullptr;
    const std::size_t size = exchange->answer.body.size();
    // The handler's own memory is given back while its answer goes out.
    if (size >= kTrimAfterBytes) trim_wanted_ = true;
    if (open != nullptr) {
      open->answer_status = exchange->answer.status;
      open->answer_size = size;
      open->answer_sent = 0;
      open->body_mark = 0;
      const std::chrono::seconds allowed{AllowedSeconds(size)};
      open->answer_deadline = (Clock::now() + allowed).time_since_epoch().count();
      open->answer_late = false;
    }
    const enum MHD_Result queued = Queue(connection, exchange, false);
    if (queued == MHD_YES) {
      exchange->handled = true;
      ++unsent_;
      if (open != nullptr) open->answer_unsent = true;
    }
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
    Connection* open = exchange->connection;
    if (open != nullptr) {
      // What went out before the body is not the body's.
      if (position == 0) open->body_mark = KernelTook(open->fd);
      open->answer_sent = exchange->sent;
    }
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

  // Queues `body`, a static text, with `status`, and ends the connection
  // after it; needs no memory of serve's own.
  static enum MHD_Result QueueStatic(MHD_Connection* connection, Exchange* exchange,
                                     unsigned status, const char* body) {
    MHD_Response* response = MHD_create_response_from_buffer(
        std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const enum MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    if (queued == MHD_YES) exchange->static_body = std::strlen(body);
    return queued;
  }

  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        enum MHD_RequestTerminationCode code) {
    auto* server = static_cast<Server*>(cls);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return;
    *con_cls = nullptr;
    Connection* open = exchange->connection;
    if (open != nullptr && open->exchange == exchange) open->exchange = nullptr;
    const int phase = open != nullptr ? open->phase.load() : Connection::kComplete;
    if (open != nullptr) open->StartDeadline();
    if (exchange->handled) {
      if (open != nullptr) open->answer_unsent = false;
      --server->unsent_;
    }
    try {
      server->LogCompleted(connection, *exchange, phase, code);
    } catch (const std::bad_alloc&) {
    }
    if (open != nullptr) open->exchange_open = false;
    if (exchange->answer.body.size() >= kTrimAfterBytes) server->trim_wanted_ = true;
    delete exchange;
  }

  void LogCompleted(MHD_Connection* connection, const Exchange& exchange, int phase,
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
          entry.bytes =
              open != nullptr ? BodyBytesTaken(*open, exchange.sent, size) : exchange.sent;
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
                     std::to_string(kShedAfter.count()) +
                     " ms and its connection went to a new one";
      } else if (code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN || stop_requested_) {
        entry.note = "dropped: the server stopped";
      } else if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED) {
        entry.note = "dropped: the client sent nothing for too long";
      } else {
        entry.note = "dropped: the client closed the connection";
      }
    }
    LogRequest(entry);
  }

  // The seconds that an answer of `size` bytes may take to go out: its size
  // at kAnswerBytesPerSecond, rounded up, and at least kMinAnswerTime.
  static long AllowedSeconds(std::size_t size) {
    return std::max<long>(
        kMinAnswerTime.count(),
        static_cast<long>((size + kAnswerBytesPerSecond - 1) / kAnswerBytesPerSecond));
  }

  // The library's own messages, one escaped line each, at most
  // kLibraryLinesPerSecond a second (the rest counted). A failed accept()
  // holds the listening thread for kAcceptBackOff: out of descriptors, the
  // library would otherwise retry at once, again and again.
  __attribute__((format(printf, 2, 0))) static void LibraryMessage(void* cls, const char* format,
                                                                   va_list arguments) {
    auto* server = static_cast<Server*>(cls);
    if (std::strncmp(format, kClosedMessage, sizeof kClosedMessage - 1) == 0) return;
    const bool accept_failed =
        std::strncmp(format, kAcceptFailedMessage, sizeof kAcceptFailedMessage - 1) == 0 ||
        std::strncmp(format, kResourceLimitMessage, sizeof kResourceLimitMessage - 1) == 0;
    if (accept_failed) std::this_thread::sleep_for(kAcceptBackOff);
    char text[512];
    if (std::strncmp(format, kRefusedRequestMessage, sizeof kRefusedRequestMessage - 1) == 0) {
      // Said without the page of HTML that follows the status.
      std::snprintf(text, sizeof text, "refused a request that it could not parse (HTTP status %u)",
                    va_arg(arguments, unsigned));
    } else {
      std::vsnprintf(text, sizeof text, format, arguments);
    }
    std::size_t dropped = 0;
    {
      const std::lock_guard<std::mutex> lock(server->library_lines_mutex_);
      const Clock::time_point now = Clock::now();
      if (now - server->library_window_ >= std::chrono::seconds(1)) {
        server->library_window_ = now;
        server->library_lines_ = 0;
      }
      if (server->library_lines_ >= kLibraryLinesPerSecond) {
        ++server->library_dropped_;
        return;
      }
      ++server->library_lines_;
      dropped = server->library_dropped_;
      server->library_dropped_ = 0;
    }
    try {
      std::string message = text;
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
      }
      if (dropped > 0) {
        server->log_.Add("kbx-host: " + std::to_string(dropped) +
                         " log lines dropped (the HTTP library's, beyond " +
                         std::to_string(kLibraryLinesPerSecond) + " a second)\n");
      }
      server->log_.Add("kbx-host: http: " + EscapeForLog(message) + "\n");
    } catch (const std::bad_alloc&) {
    }
  }

  // Shuts down the socket of every connection whose request is late or
  // whose answer has not been taken in time (the library then sees the
  // connection end and closes it), lowers the priority of long calls, and
  // gives back to the system the memory that large answers freed.
  void EnforceDeadlines() {
    std::unique_lock<std::mutex> lock(registry_mutex_);
    while (!deadlines_done_) {
      deadline_wake_.wait_for(lock, kDeadlineTick);
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (Connection* open : registry_) {
        if (now >= open->deadline.load(std::memory_order_relaxed)) {
          open->GiveUp(Connection::kTimedOut);
        }
        if (open->answer_unsent && !open->answer_late && now >= open->answer_deadline.load() &&
            open->fd >= 0) {
          open->answer_late = true;
          shutdown(open->fd, SHUT_RDWR);
        }
        // A long call yields the CPU to short ones: its thread keeps a lower
        // priority for the rest of its connection's life (raising a thread's
        // priority again needs privileges that serve does not ask for). The
        // nice value goes up from the thread's own, so that a server started
        // with a high one never runs a slow call above it.
        if (!open->demoted && open->handler_running &&
            now - open->handler_started.load() >= kDemoteAfter.count() * kTicksPerMs) {
          const auto thread = static_cast<id_t>(open->thread_id.load());
          errno = 0;
          const int nice = getpriority(PRIO_PROCESS, thread);
          if (errno == 0 && nice < kHighestNice) {
            setpriority(PRIO_PROCESS, thread, std::min(kHighestNice, nice + kSlowerBy));
          }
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
  unsigned max_connections_ = kMaxConnections;
  // Connections started and not yet closed (the library's notices), and
  // those of them whose place went to a new one.
  std::atomic<int> open_connections_{0};
  std::atomic<int> passed_on_{0};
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
  std::mutex library_lines_mutex_;
  Clock::time_point library_window_;
  int library_lines_ = 0;
  std::size_t library_dropped_ = 0;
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
  const sigset_t stop_signals = StopSignalSet();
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
