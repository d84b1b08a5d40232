// A program run with a time limit that the parent keeps, whatever the
// program does: in a process group of its own, with a guard process in that
// group that kills the whole group should this process die first, and the
// whole group killed when the program ends or the limit passes, so that
// nothing it started is left running.
#ifndef KBX_TOOLS_KBX_CHECK_BOUNDED_CHILD_H_
#define KBX_TOOLS_KBX_CHECK_BOUNDED_CHILD_H_

#include <string>
#include <vector>

namespace kbx_check {

struct ChildOutcome {
  std::string start_error;  // non-empty: the program could not be started
  bool timed_out = false;   // killed at the limit
  int signal = 0;           // the signal that ended it, 0 for none
  int exit_status = 0;      // its exit status, when no signal ended it
  std::string output;       // what it wrote to descriptor `output_fd`
};

// Runs `argv` (argv[0] a path) with `environment` ("NAME=VALUE" each), its
// standard output sent to standard error, standard input from /dev/null,
// and a pipe as descriptor `output_fd`, for at most `limit_ms`
// milliseconds. Flushes this process's output before it forks.
ChildOutcome RunBounded(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, int output_fd, int limit_ms);

}  // namespace kbx_check

#endif  // KBX_TOOLS_KBX_CHECK_BOUNDED_CHILD_H_
