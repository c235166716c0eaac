/*
 * Turns optional sandbox settings into a mode with three effective limits, and checks such a
 * requirement against what the machine can enforce. Requirement settles the mode first, then
 * passes each limit through ResolveLimit and stops at the first error. SandboxVerdict works on the
 * finished result, where a limit of 0 means there is nothing to enforce.
 */
#include "internal/policy/requirement.h"

#include "pkg/base/text.h"

namespace talven::policy {

namespace {

// For memory_mb, 0 gives 4096, -1 gives 0, 50000 is cut to 32768 and -2 fails.
Result<int64_t> ResolveLimit(std::string_view field, int64_t v, int64_t def, int64_t ceil) {
  if (v == 0) return def;
  if (v == -1) return 0;
  if (v < -1)
    return Fail(Errorf("policy: sandbox.{} 非法（{}）：0=缺省 / -1=关闭 / >0=指定", field, v));
  return v > ceil ? ceil : v;
}

}  // namespace

Result<SandboxRequirement> Requirement(const std::optional<SandboxConfig>& cfg) {
  // An absent section reads as an empty one: "required" with every default.
  const SandboxConfig c = cfg.value_or(SandboxConfig{});
  std::string mode = text::ToLowerASCII(text::TrimSpace(c.mode));
  if (mode.empty()) mode = kModeRequired;
  // This returns before the limits are read, so an invalid limit is not reported when the mode is
  // off.
  if (mode == kModeOff) return SandboxRequirement{std::string(kModeOff), {}};
  if (mode != kModeRequired && mode != kModeStrict) {
    return Fail(
        Errorf("policy: sandbox.mode {} 非法（可选 off/required/strict）", text::Quote(mode)));
  }
  SandboxRequirement req{mode, {}};
  auto mem = ResolveLimit("memory_mb", c.memory_mb, kDefaultSandboxMemoryMB, kMaxSandboxMemoryMB);
  if (!mem) return Fail(mem.error());
  auto procs = ResolveLimit("max_processes", c.max_processes, kDefaultSandboxMaxProcesses,
                            kMaxSandboxMaxProcesses);
  if (!procs) return Fail(procs.error());
  auto cpu =
      ResolveLimit("cpu_seconds", c.cpu_seconds, kDefaultSandboxCPUSeconds, kMaxSandboxCPUSeconds);
  if (!cpu) return Fail(cpu.error());
  req.limits = {*mem, *procs, *cpu};
  return req;
}

std::string SandboxVerdict(const SandboxRequirement& req, const sandbox::Caps& caps) {
  if (req.mode == kModeOff) return "";
  if (!caps.tree_kill) return "sandbox:tree_kill";
  // Outside strict mode only tree_kill is demanded; a limit the machine cannot enforce gives no
  // refusal.
  if (req.mode != kModeStrict) return "";
  if (req.limits.memory_mb > 0 && !caps.memory_limit) return "sandbox:memory_limit";
  if (req.limits.max_processes > 0 && !caps.process_limit) return "sandbox:process_limit";
  if (req.limits.cpu_seconds > 0 && !caps.cpu_time_limit) return "sandbox:cpu_limit";
  return "";
}

}  // namespace talven::policy
