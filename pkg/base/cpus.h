// The steps of UsableCpus (thread.h) that read what the kernel says about
// the process's CPU quota, apart so that a test can hand them made-up
// texts and folders. Pure functions over their inputs, but for the cpu.max
// files CgroupCpuQuota reads; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace talven::internal {

// The CPUs a cgroup v2 "cpu.max" text ("<quota> <period>", microseconds)
// grants, rounded up: "150000 100000" is 2. Nothing for "max <period>" (no
// quota) or a text that is not two positive numbers.
std::optional<int> CpuMaxLimit(std::string_view text);

// The fewest CPUs the cgroup v2 quotas leave the process: the smallest
// cpu.max limit of its group and of every group above it up to the
// hierarchy's root. proc_cgroup is the text of /proc/self/cgroup (whose
// "0::" line names the group), mountinfo that of /proc/self/mountinfo
// (whose cgroup2 line says where the hierarchy is mounted). Nothing when no
// quota is set or none can be read.
std::optional<int> CgroupCpuQuota(std::string_view proc_cgroup, std::string_view mountinfo);

}  // namespace talven::internal
