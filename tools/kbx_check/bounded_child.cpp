/*
 * Runs a program in a process group led by a guard process, gathers what it writes to a pipe until
 * it ends or its time is up, then kills the group and reaps both processes. The guard is forked
 * first because its process id names the group that the program joins. The parent alternates
 * between draining the pipe, asking whether the program ended and sleeping in poll, and it reads
 * the pipe once more after the reaping.
 */
#include "tools/kbx_check/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kbx_check {

namespace {

// What is kept of the child's output: its outcome is one line.
constexpr std::size_t kOutputLimit = 64 * 1024;
// How often the parent looks whether the child ended, where the kernel
// cannot tell it (no pidfd).
constexpr int kPollMs = 20;

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Taken from the monotonic clock, so setting the system's time neither shortens nor stretches a
// limit.
long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The guard: leads the group, and kills it when its parent dies (the
// kernel sends SIGUSR1 then, which it waits for).
[[noreturn]] void Guard(pid_t parent, const sigset_t& wake) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGUSR1);
  // A parent that died before the prctl call sends no signal any more. The parent id has changed
  // by then, so the guard skips the wait and kills at once.
  if (getppid() == parent) {
    int signal = 0;
    sigwait(&wake, &signal);
  }
  kill(0, SIGKILL);
  _exit(0);
}

[[noreturn]] void Child(pid_t parent, pid_t group, const sigset_t& old_mask,
                        const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, int output, int output_fd) {
  setpgid(0, group);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  // execve keeps the signal mask, so without this the program would start with SIGUSR1 blocked.
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  // A crash is an answer, not a core file in the module's directory.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (output != output_fd) {
    dup2(output, output_fd);
  } else {
    // dup2 clears close-on-exec on its copy, but does nothing when both numbers are equal; the
    // flag must then be cleared by hand or execve would close the pipe.
    fcntl(output_fd, F_SETFD, 0);
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDIN_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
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

}  // namespace

ChildOutcome RunBounded(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, int output_fd, int limit_ms) {
  ChildOutcome outcome;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    outcome.start_error = std::strerror(errno);
    return outcome;
  }
  Fd in{fds[0]};
  Fd out{fds[1]};
  fcntl(in.fd, F_SETFL, O_NONBLOCK);
  // Lines written before are not written again by a child that exits.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  sigset_t wake;
  sigset_t old_mask;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  // Blocked before the fork so that the guard inherits the block: a SIGUSR1 that comes before its
  // sigwait stays pending instead of ending it.
  sigprocmask(SIG_BLOCK, &wake, &old_mask);
  const pid_t guard = fork();
  if (guard == 0) Guard(parent, wake);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (guard < 0) {
    outcome.start_error = std::strerror(errno);
    return outcome;
  }
  // Parent and guard both make this call, since either may run first; the group must exist before
  // the program joins it. The same holds for the program's own setpgid below.
  setpgid(guard, guard);
  sigprocmask(SIG_BLOCK, &wake, nullptr);
  const pid_t child = fork();
  if (child == 0) Child(parent, guard, old_mask, argv, environment, out.fd, output_fd);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (child < 0) {
    outcome.start_error = std::strerror(errno);
    kill(-guard, SIGKILL);
    while (waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
    }
    return outcome;
  }
  setpgid(child, guard);
  // With the parent's copy of the write end left open, read would never report the end of the
  // pipe.
  out.Close();

  Fd ended{static_cast<int>(syscall(SYS_pidfd_open, child, 0))};
  const long deadline = NowMs() + limit_ms;
  bool open_pipe = true;
  char buffer[4096];
  for (;;) {
    // Whatever is in the pipe, without waiting for it.
    while (open_pipe) {
      const ssize_t n = read(in.fd, buffer, sizeof buffer);
      if (n > 0) {
        // Output past the limit is still read and dropped, so that a talkative program does not
        // block on a full pipe. The test comes before the append, so the text may pass 65536 bytes
        // by up to 4095.
        if (outcome.output.size() < kOutputLimit) {
          outcome.output.append(buffer, static_cast<std::size_t>(n));
        }
        continue;
      }
      if (n == 0) open_pipe = false;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the ended program unreaped, so its process id cannot be reused before the
    // kill below. waitid also returns 0 when nothing has ended, which the zeroed si_pid tells
    // apart.
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child) {
      break;
    }
    const long left = deadline - NowMs();
    if (left <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd waits[2];
    nfds_t count = 0;
    if (open_pipe) waits[count++] = {in.fd, POLLIN, 0};
    if (ended.fd >= 0) waits[count++] = {ended.fd, POLLIN, 0};
    const int wait_ms = static_cast<int>(ended.fd >= 0 ? left : std::min<long>(left, kPollMs));
    poll(count > 0 ? waits : nullptr, count, wait_ms);
  }
  // The group goes, the guard with it: what the child started, too.
  kill(-guard, SIGKILL);
  kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  while (waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Picks up what was written between the last read and the end. The pipe does not block, so a
  // writer that still holds it open cannot stall this loop.
  for (;;) {
    const ssize_t n = read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || outcome.output.size() >= kOutputLimit) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  // A program killed at the limit normally has SIGKILL here too, so timed_out is the field to test
  // first.
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  return outcome;
}

}  // namespace kbx_check
