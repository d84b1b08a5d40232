#include "tools/kbx_check/bounded_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kbx_check {

namespace {

// What is kept of the child's output: its outcome is one line.
constexpr std::size_t kOutputLimit = 64 * 1024;
// What is kept of the end of its standard error, for the emulator's reason.
constexpr std::size_t kErrorsLimit = 4 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// What the guard writes when all is gone: whether the child ended (rather
// than being killed at the limit or at kbx-check's death) and its status.
struct GuardReport {
  int ended;
  int status;
};

// Taken from the monotonic clock, so setting the system's time neither shortens nor stretches a
// limit.
long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The processes whose parent is this one: the kernel's list of each
// thread's children, else a walk over /proc. Empty without /proc.
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(getpid());
  if (FILE* list = std::fopen(("/proc/self/task/" + self + "/children").c_str(), "r")) {
    int pid = 0;
    while (std::fscanf(list, "%d", &pid) == 1) children.push_back(pid);
    std::fclose(list);
    return children;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    FILE* stat = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[512];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // "PID (NAME) STATE PPID ...": NAME may hold spaces and parentheses.
    const char* close_paren = read ? std::strrchr(line, ')') : nullptr;
    int parent = 0;
    char state = 0;
    if (close_paren != nullptr && std::sscanf(close_paren + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid()) {
      children.push_back(pid);
    }
  }
  closedir(proc);
  return children;
}

[[noreturn]] void Child(pid_t guard, const sigset_t& old_mask, const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, int output, int output_fd,
                        int errors) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != guard) _exit(127);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  // A crash is an answer, not a core file in the module's directory.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (output != output_fd) {
    dup2(output, output_fd);
  } else {
    fcntl(output_fd, F_SETFD, 0);
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDIN_FILENO);
  dup2(errors, STDERR_FILENO);
  dup2(errors, STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  execve(args[0], args.data(), env.data());
  const std::string message = "cannot run " + argv[0] + ": " + std::strerror(errno);
  if (write(output_fd, message.data(), message.size()) < 0) _exit(127);
  _exit(127);
}

// The guard: the child's parent and a child subreaper, so that whatever
// the child starts, in its group or not (setsid), is the guard's once its
// own parent ends. It waits for the child's end, for kbx-check's death (the
// kernel sends SIGUSR1 then) or for kbx-check's SIGUSR2 at the limit, then
// kills the child's group and every process reparented to it until none is
// left, and only then reports.
[[noreturn]] void Guard(pid_t parent, const sigset_t& waits, const sigset_t& old_mask,
                        const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, int output, int output_fd,
                        int errors, int report) {
  prctl(PR_SET_PDEATHSIG, SIGUSR1);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  GuardReport outcome{0, 0};
  pid_t child = -1;
  if (getppid() == parent) {
    child = fork();
    if (child == 0) Child(getppid(), old_mask, argv, environment, output, output_fd, errors);
  }
  if (child > 0) {
    setpgid(child, child);
    for (bool waiting = true; waiting;) {
      siginfo_t info;
      if (sigwaitinfo(&waits, &info) < 0) continue;
      if (info.si_signo != SIGCHLD) break;
      int status = 0;
      for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (pid == child) outcome = {1, status}, waiting = false;
      }
    }
    kill(-child, SIGKILL);
  }
  close(output);
  close(errors);
  // Each one killed reparents what it started to the guard: the walk goes
  // on until the guard has no child left. (A child killed here was killed
  // at the limit or at kbx-check's death: its status tells nothing.)
  for (;;) {
    for (const pid_t pid : OwnChildren()) kill(pid, SIGKILL);
    const pid_t pid = waitpid(-1, nullptr, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) break;
  }
  WriteAll(report, &outcome, sizeof outcome);
  _exit(0);
}

// Reads what `fd` holds now into `text` (up to `limit` bytes kept, the
// last ones when `tail`), and to `copy` when it is not -1. Returns false at
// the pipe's end.
bool Drain(int fd, std::string* text, std::size_t limit, bool tail, int copy) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    if (n < 0) return true;
    if (copy >= 0) WriteAll(copy, buffer, static_cast<std::size_t>(n));
    if (tail) {
      text->append(buffer, static_cast<std::size_t>(n));
      if (text->size() > limit) text->erase(0, text->size() - limit);
    } else if (text->size() < limit) {
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

ChildOutcome RunBounded(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, int output_fd, int limit_ms) {
  ChildOutcome outcome;
  int output[2];
  int errors[2];
  int report[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    outcome.start_error = std::strerror(errno);
    return outcome;
  }
  Fd output_in{output[0]};
  Fd output_out{output[1]};
  if (pipe2(errors, O_CLOEXEC) != 0) {
    outcome.start_error = std::strerror(errno);
    return outcome;
  }
  Fd errors_in{errors[0]};
  Fd errors_out{errors[1]};
  if (pipe2(report, O_CLOEXEC) != 0) {
    outcome.start_error = std::strerror(errno);
    return outcome;
  }
  Fd report_in{report[0]};
  Fd report_out{report[1]};
  for (const int fd : {output_in.fd, errors_in.fd}) fcntl(fd, F_SETFL, O_NONBLOCK);
  // Lines written before are not written again by a child that exits.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  sigset_t waits;
  sigset_t old_mask;
  sigemptyset(&waits);
  for (const int signal : {SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&waits, signal);
  sigprocmask(SIG_BLOCK, &waits, &old_mask);
  const pid_t guard = fork();
  if (guard == 0) {
    Guard(parent, waits, old_mask, argv, environment, output_out.fd, output_fd, errors_out.fd,
          report_out.fd);
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (guard < 0) {
    outcome.start_error = std::strerror(errno);
    return outcome;
  }
  output_out.Close();
  errors_out.Close();
  report_out.Close();

  const long deadline = NowMs() + limit_ms;
  bool output_open = true;
  bool errors_open = true;
  GuardReport guarded{0, 0};
  std::size_t reported = 0;
  for (;;) {
    if (output_open) output_open = Drain(output_in.fd, &outcome.output, kOutputLimit, false, -1);
    if (errors_open) {
      errors_open = Drain(errors_in.fd, &outcome.errors, kErrorsLimit, true, STDERR_FILENO);
    }
    pollfd waits_for[3];
    nfds_t count = 0;
    waits_for[count++] = {report_in.fd, POLLIN, 0};
    if (output_open) waits_for[count++] = {output_in.fd, POLLIN, 0};
    if (errors_open) waits_for[count++] = {errors_in.fd, POLLIN, 0};
    const long left = deadline - NowMs();
    if (left <= 0 && !outcome.timed_out) {
      // The guard kills all and reports.
      outcome.timed_out = true;
      kill(guard, SIGUSR2);
    }
    const int ready = poll(waits_for, count, outcome.timed_out ? -1 : static_cast<int>(left));
    if (ready <= 0 || (waits_for[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n =
        read(report_in.fd, reinterpret_cast<char*>(&guarded) + reported, sizeof guarded - reported);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reported += static_cast<std::size_t>(n);
    if (reported == sizeof guarded) break;
  }
  while (waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
  }
  // All is gone: what the pipes still hold is all there is.
  if (output_open) Drain(output_in.fd, &outcome.output, kOutputLimit, false, -1);
  if (errors_open) Drain(errors_in.fd, &outcome.errors, kErrorsLimit, true, STDERR_FILENO);
  if (reported != sizeof guarded) {
    outcome.start_error = "its guard ended before it reported";
    return outcome;
  }
  if (guarded.ended != 0 || !outcome.timed_out) {
    if (WIFSIGNALED(guarded.status)) outcome.signal = WTERMSIG(guarded.status);
    if (WIFEXITED(guarded.status)) outcome.exit_status = WEXITSTATUS(guarded.status);
  }
  return outcome;
}

}  // namespace kbx_check
