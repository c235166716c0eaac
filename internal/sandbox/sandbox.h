// Containment domains for child processes on Linux.
//
// A domain holds a program and everything it starts, applies the requested
// resource limits to them and kills them all at once: on KillTree, on Close,
// and when the daemon dies however it dies (a guard process, see guard.h).
//
// Mechanism, chosen once per process (Current):
//  - "cgroup-v2" / "cgroup-v1": a cgroup made beneath the daemon's own, when
//    the daemon may make one. The child joins it before exec; "pids.max"
//    bounds the processes (and threads) alive in it; tree kill reaches every
//    member wherever it moved in the process tree.
//  - "process-group": otherwise. Tree kill reaches the group; a program that
//    deliberately leaves its process group (setsid) escapes it. No process
//    count limit.
// In every mechanism the child sets its own limits before exec: RLIMIT_DATA
// for memory (per process) and RLIMIT_CPU, soft = hard, for CPU time (per
// process, user and system time together). Nothing is applied after start.
//
// Use: Attach/Open a domain, Spawn the program in it (or Prepare the start
// options, Start, then Assign), KillTree to stop it, Close when done.
//
// A Handle is owned by one caller; its methods are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/os.h"
#include "pkg/process/process.h"

namespace talven::sandbox {

// "sandbox: 进程已退出，收容无对象": the process ended before it could be
// contained; callers treat it as a finished process.
extern const Error ErrProcessGone;

// What a caller requests; 0 or below: not requested.
struct Limits {
  int64_t memory_mb = 0;      // per process, MiB
  int64_t max_processes = 0;  // alive in the domain at once
  int64_t cpu_seconds = 0;    // per process
};

// What a domain holds in force; each limit is the requested value when it is
// applied, 0 when not requested or not applied.
struct Applied {
  std::string mechanism;
  bool tree_kill = false;
  int64_t memory_mb = 0;
  int64_t max_processes = 0;
  int64_t cpu_seconds = 0;
};

// What this machine can enforce.
struct Caps {
  std::string platform;   // "linux"
  std::string mechanism;  // "cgroup-v2", "cgroup-v1" or "process-group"
  bool tree_kill = false;
  bool memory_limit = false;
  bool process_limit = false;
  bool cpu_time_limit = false;
};

Caps Current();

// Labels of the requested limits that `applied` does not hold, in the order
// memory, process count, CPU time.
std::vector<std::string> Unenforced(const Limits& lim, const Applied& applied);

// Starts the guard that kills every domain when the daemon dies. It starts by
// itself with the first domain; a daemon calls this early, while it is still
// small, because the guard keeps a copy of the memory the daemon has then.
void StartGuard();

struct AttachOptions {
  // False uses a process group even where a cgroup could be made.
  bool allow_cgroup = true;
};

class Handle {
 public:
  ~Handle();  // Close()
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Makes `opts` start its program inside this domain with its limits.
  Status Prepare(process::Options* opts);
  // Takes a process started with Prepare'd options into the domain.
  // ErrProcessGone when it has already ended.
  Status Assign(process::Process* p);
  // Prepare, Start and Assign in one; a program that ended at once is no error.
  Result<std::unique_ptr<process::Process>> Spawn(process::Options opts);

  // Kills every process of the domain and returns once they have ended
  // (bounded). Does nothing once closed.
  void KillTree();
  // Kills everything and releases the domain; idempotent.
  void Close();

  sandbox::Applied Applied() const;
  // "<mechanism>: mem=512MB procs=8 cpu=30s", "n/a" for a limit not applied.
  std::string Describe() const;

 private:
  friend Result<std::unique_ptr<Handle>> Attach(const Limits&, const AttachOptions&);
  Handle() = default;
  void KillLocked();

  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  sandbox::Applied applied_;
  uint64_t tag_ = 0;
  std::vector<process::ResourceLimit> rlimits_;
  // cgroup domains
  std::string cgroup_dir_;
  uint64_t cgroup_id_ = 0;
  bool kill_file_ = false;
  os::File procs_;
  // process-group domains: the group, once its first process is assigned
  pid_t pgid_ = 0;
};

// Creates a domain with the requested limits: those this machine can hold are
// applied, the others are not (see Applied).
Result<std::unique_ptr<Handle>> Attach(const Limits& lim, const AttachOptions& opts = {});
// Attach; with `require_all` (strict mode) a requested limit that is not in
// force closes the domain and fails with
// "strict 档要求逐项生效，本平台未生效：<labels joined by 、>".
Result<std::unique_ptr<Handle>> Open(const Limits& lim, bool require_all,
                                     const AttachOptions& opts = {});

}  // namespace talven::sandbox
