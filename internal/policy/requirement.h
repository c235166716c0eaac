// Sandbox settings to requirement, and the verdict of a requirement against
// what this machine can enforce. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "internal/policy/config.h"
#include "internal/policy/types.h"
#include "internal/sandbox/sandbox.h"
#include "pkg/base/error.h"

namespace talven::policy {

inline constexpr int64_t kDefaultSandboxMemoryMB = 4096;
inline constexpr int64_t kMaxSandboxMemoryMB = 32768;
inline constexpr int64_t kDefaultSandboxMaxProcesses = 64;
inline constexpr int64_t kMaxSandboxMaxProcesses = 4096;
inline constexpr int64_t kDefaultSandboxCPUSeconds = 600;
inline constexpr int64_t kMaxSandboxCPUSeconds = 86400;

// The requirement of an "exec"."sandbox" section (absent: as an empty one,
// "required" with every default). Limits: 0 = the default, -1 = none (0 in the requirement),
// above the ceiling = the ceiling, below -1 = an error.
Result<SandboxRequirement> Requirement(const std::optional<SandboxConfig>& cfg);

// Empty when the requirement can be met with `caps`; otherwise the refusing
// rule: "sandbox:tree_kill", "sandbox:memory_limit", "sandbox:process_limit"
// or "sandbox:cpu_limit".
std::string SandboxVerdict(const SandboxRequirement& req, const sandbox::Caps& caps);

}  // namespace talven::policy
