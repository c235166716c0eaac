// What this machine offers for containment, found once per process, and the
// operations on one domain's cgroup or process group (internal to package
// sandbox). Stateless apart from the cached probe; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace talven::sandbox::internal {

struct CgroupPlatform {
  enum class Kind { kNone, kV1, kV2 };
  Kind kind = Kind::kNone;
  std::string base;        // the folder in which domain groups are made
  bool pids = false;       // new groups have a working "pids.max"
  bool kill_file = false;  // new groups have "cgroup.kill" (v2, Linux 5.14+)
};

// The probe result, computed on first use: a cgroup v2 group with the pids
// controller, else a cgroup v1 pids group, else a v2 group without it, else
// none (domains are then process groups). Only groups beneath this process's
// own cgroup are considered, so the daemon never leaves the limits it was
// given. Groups left behind by daemons that died are removed on the way.
const CgroupPlatform& Probe();

// The folder name of domain `id` of this process: "talven-<pid>-<id>".
std::string DomainName(pid_t daemon_pid, uint64_t id);

// Live (not zombie) processes of a cgroup folder.
std::vector<pid_t> CgroupMembers(const std::string& dir);
// SIGKILLs every process of the group until none is left alive (bounded).
void KillCgroup(const std::string& dir, bool kill_file);
// Removes an emptied group folder (retrying briefly while the kernel lets
// go); false when it is still there.
bool RemoveCgroup(const std::string& dir);

// SIGKILLs a process group and waits until no live member is left (bounded).
void KillProcessGroup(pid_t pgid);
// True while some process of the group is alive (zombies do not count).
bool ProcessGroupAlive(pid_t pgid);

// True when the process exists and is not a zombie.
bool ProcessAlive(pid_t pid);

Status WriteControl(const std::string& file, std::string_view value);

}  // namespace talven::sandbox::internal
