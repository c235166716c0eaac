// The fork/exec core of package process (internal to the package): a plan
// built before fork, the child's async-signal-safe set-up, and the one
// long-lived thread that does every fork. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <functional>

#include "pkg/base/error.h"
#include "pkg/process/process.h"

namespace talven::process::internal {

// Everything the child needs, laid out before fork so the child allocates
// nothing.
struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;    // null: stay
  int stdio[3] = {-1, -1, -1};  // source descriptor per stream; -1 inherits
  bool set_pgid = false;
  bool new_session = false;           // setsid() in place of setpgid
  bool controlling_terminal = false;  // standard input, after new_session
  pid_t pgid = 0;
  bool pdeathsig = false;
  pid_t parent_pid = 0;
  int cgroup_fd = -1;
  const ResourceLimit* limits = nullptr;
  size_t nlimits = 0;
};

// Forks and execs per plan on the spawner thread. On success returns the
// child's pid; on failure the child (if any) has been reaped and the error
// names the step that failed.
Result<pid_t> ForkExec(const Plan& plan);

// Hands a pid whose Process went away before reaping it to the spawner, which
// reaps it once it has ended.
void AdoptOrphan(pid_t pid);

}  // namespace talven::process::internal
