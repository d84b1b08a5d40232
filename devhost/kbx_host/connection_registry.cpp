#include "devhost/kbx_host/connection_registry.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "devhost/kbx_host/exchange_state.h"
#include "devhost/kbx_host/listen_address.h"

namespace kbx_host {

namespace {

// Descriptors kept free of connections, for the listening socket, the log,
// the library's wake-up channel and the files that the modules open: below
// kMaxConnections + this many descriptors, the bound of connections is
// lowered to fit, so that accepting never runs out of descriptors.
constexpr unsigned kSpareDescriptors = 32;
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

// kMaxConnections, or fewer when the descriptors that the process may open
// do not leave kSpareDescriptors beside them.
unsigned ConnectionBound() {
  rlimit files = {};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  const rlim_t usable = files.rlim_cur > 2 * kSpareDescriptors ? files.rlim_cur - kSpareDescriptors
                                                               : files.rlim_cur / 2;
  return static_cast<unsigned>(std::max<rlim_t>(1, std::min<rlim_t>(kMaxConnections, usable)));
}

}  // namespace

ConnectionRegistry::ConnectionRegistry(ServeLog& log) : log_(log), bound_(ConnectionBound()) {}

// The connections are counted from the library's own notices (Opened,
// Closed), so that a connection that the library refuses after this (out of
// memory, no thread) takes no place. The library accepts on its listening
// thread alone, one connection after the other, and gives the start notice
// of a connection before it accepts the next one, so the count seen here is
// exact. Shedding at the bound keeps clients that hold connections open
// without finishing a request from shutting others out.
bool ConnectionRegistry::Admit(const sockaddr* address) {
  if (open_connections_.load() - passed_on_.load() < static_cast<int>(bound_)) return true;
  if (ShedOldest()) return true;
  LogRefusal(AddressText(address));
  return false;
}

bool ConnectionRegistry::ShedOldest() {
  const std::lock_guard<std::mutex> lock(mutex_);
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
  if (oldest == nullptr || !oldest->MarkGivenUp(Connection::kShed)) return false;
  shutdown(oldest->fd, SHUT_RDWR);
  oldest->slot_passed_on = true;
  ++passed_on_;
  return true;
}

// One line per second at most while the limit holds, counting the
// connections refused since the previous line (this one included).
void ConnectionRegistry::LogRefusal(const std::string& client) {
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  ++refused_;
  const Clock::time_point now = Clock::now();
  if (now - last_refusal_line_ < std::chrono::seconds(1)) return;
  log_.Add("kbx-host: refused a connection from " + EscapeForLog(client) + ": " +
           std::to_string(bound_) + " connections are open, the most served at once (" +
           std::to_string(refused_) + " refused since the last such line)\n");
  last_refusal_line_ = now;
  refused_ = 0;
}

Connection* ConnectionRegistry::Opened(int fd, const sockaddr* address) {
  ++open_connections_;
  Connection* open = nullptr;
  try {
    open = new Connection();
    open->fd = fd;
    open->client = AddressText(address);
    open->StartDeadline();
    std::lock_guard<std::mutex> lock(mutex_);
    open->registered = registry_.insert(registry_.end(), open);
  } catch (const std::bad_alloc&) {
    // Not served: its socket is shut, so that the library ends it.
    delete open;
    open = nullptr;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    log_.OutOfMemory(nullptr, address, "the connection was closed");
  }
  return open;
}

void ConnectionRegistry::Closed(Connection* closed) {
  --open_connections_;
  if (closed == nullptr) return;
  {
    // The library closes the socket only after this notice, and the
    // deadline thread is done with the connection once its pins are gone,
    // so it never touches a socket number used again.
    std::unique_lock<std::mutex> lock(mutex_);
    registry_.erase(closed->registered);
    if (closed->slot_passed_on) --passed_on_;
    unpinned_.wait(lock, [closed] { return closed->pins == 0; });
  }
  RequestLog entry;
  entry.client = closed->client;
  if (closed->exchange != nullptr) {
    // The library ended the request without its end notice.
    entry.method = closed->exchange->method;
    entry.target = closed->exchange->target;
    entry.note = "dropped: the HTTP library gave the request up";
    log_.RequestSafely(entry);
    delete closed->exchange;
  } else if (!closed->exchange_open) {
    if (closed->phase == Connection::kTimedOut) {
      entry.note =
          "dropped: no request line within " + std::to_string(kRequestDeadline.count()) + " s";
      log_.RequestSafely(entry);
    } else if (closed->phase == Connection::kShed) {
      entry.note = "dropped: no request line after " + std::to_string(kShedAfter.count()) +
                   " ms and its connection went to a new one";
      log_.RequestSafely(entry);
    }
  }
  delete closed;
}

void ConnectionRegistry::ForEach(const std::function<void(const Connection&)>& visit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Connection* open : registry_) visit(*open);
}

void ConnectionRegistry::StartDeadlines() {
  due_.reserve(bound_ + kLibraryMargin);
  deadlines_ = std::thread([this] { EnforceDeadlines(); });
}

void ConnectionRegistry::StopDeadlines() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadlines_done_ = true;
  }
  deadline_wake_.notify_all();
  deadlines_.join();
}

// Each tick decides under the mutex, with atomics alone, what is due, and
// pins the connections concerned; the system calls (shutting sockets,
// reading and setting priorities) are made with the mutex released, so
// that admissions and the connections' notices never wait for them.
void ConnectionRegistry::EnforceDeadlines() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!deadlines_done_) {
    deadline_wake_.wait_for(lock, kDeadlineTick);
    if (deadlines_done_) break;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    due_.clear();
    for (Connection* open : registry_) {
      Due one{open, false, false, false};
      if (now >= open->deadline.load(std::memory_order_relaxed)) {
        one.shut = open->MarkGivenUp(Connection::kTimedOut);
      }
      if (open->answer_unsent && !open->answer_late && now >= open->answer_deadline.load() &&
          open->fd >= 0) {
        open->answer_late = true;
        one.reset = true;
      }
      if (!open->demoted && open->handler_running &&
          now - open->handler_started.load() >= kDemoteAfter.count() * kTicksPerMs) {
        open->demoted = true;
        one.demote = true;
      }
      if (!one.shut && !one.reset && !one.demote) continue;
      if (due_.size() == due_.capacity()) break;  // the rest at the next tick
      ++open->pins;
      due_.push_back(one);
    }
    bool trim = trim_wanted_.exchange(false);
    const unsigned started = calls_started_.load();
    if (calls_running_.load() == 0 && started == started_at_tick_ && started != started_at_trim_) {
      // Idle for a whole tick after calls: their memory goes back.
      started_at_trim_ = started;
      trim = true;
    }
    started_at_tick_ = started;
    if (due_.empty() && !trim) continue;
    lock.unlock();
    for (const Due& one : due_) Act(one);
    if (trim) malloc_trim(0);
    lock.lock();
    for (const Due& one : due_) --one.open->pins;
    if (!due_.empty()) unpinned_.notify_all();
  }
}

void ConnectionRegistry::Act(const Due& due) {
  Connection& open = *due.open;
  if (due.reset) {
    // A reader too slow for its answer: the connection is reset, not
    // closed in order, so that what its socket still holds for the client
    // is thrown away at once instead of going out at the client's pace.
    const linger reset = {1, 0};
    setsockopt(open.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  if (due.shut || due.reset) shutdown(open.fd, SHUT_RDWR);
  if (due.demote) {
    // A long call yields the CPU to short ones: its thread keeps a lower
    // priority for the rest of its connection's life (raising a thread's
    // priority again needs privileges that serve does not ask for). The
    // nice value goes up from the thread's own, so that a server started
    // with a high one never runs a slow call above it. The thread is alive:
    // it gives the connection's close notice, which waits for the pin.
    const auto thread = static_cast<id_t>(open.thread_id.load());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, thread);
    if (errno == 0 && nice < kHighestNice) {
      setpriority(PRIO_PROCESS, thread, std::min(kHighestNice, nice + kSlowerBy));
    }
  }
}

}  // namespace kbx_host
