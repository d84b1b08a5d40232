// A program run with a time limit that the parent keeps, whatever the
// program does: as the child of a guard process that is a child subreaper
// (PR_SET_CHILD_SUBREAPER), in a process group of its own. When the program
// ends, the limit passes or this process dies, the guard kills the group and
// every process reparented to it, until it has no child left, so that
// nothing the program started is left running, in its session or another.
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
  std::string errors;       // the end of what it wrote to standard output and error
};

// Runs `argv` (argv[0] a path) with `environment` ("NAME=VALUE" each), its
// standard output and error passed on to this process's standard error
// (their last 4 KiB kept in `errors`), standard input from /dev/null,
// and a pipe as descriptor `output_fd`, for at most `limit_ms`
// milliseconds. Returns once all that it started is gone. Flushes this
// process's output before it forks.
ChildOutcome RunBounded(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, int output_fd, int limit_ms);

}  // namespace kbx_check

#endif  // KBX_TOOLS_KBX_CHECK_BOUNDED_CHILD_H_
