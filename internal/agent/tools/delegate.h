// Delegation ("delegate"): a self-contained sub-task handed to a child
// runtime that shares the parent's model router, skills, policy and
// workspace but has its own empty conversation, a tool table cut down to
// read-only tools, a step cap and a time budget. The child runs one whole
// turn on the caller's thread; its model calls count in the parent run, and
// stopping the parent run cancels it. Its web fetches report to the
// parent's audit hook.
//
// Stateless helpers; the child runtime lives for one call. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/tools/tool_names.h"
#include "internal/agent/types.h"
#include "pkg/base/error.h"

namespace talven::agent {

struct DelegateDeps;

inline constexpr int64_t kSubagentDefaultBudget = 120;
inline constexpr int64_t kSubagentMinBudget = 15;
inline constexpr int64_t kSubagentMaxBudget = 600;
inline constexpr size_t kSubagentResultMax = 4000;
inline constexpr int64_t kSubagentMaxRequestedSteps = 50;
inline constexpr int kSubagentWorkingSessions = 10;

// The only tools a child may keep, in this order.
inline constexpr std::string_view kSubagentReadOnlyTools[] = {
    kToolReadFile, kToolListDir, kToolFetchURL, kToolSearchEvidence, kToolLoadSkill};

// The parsed call.
struct SubagentRequest {
  std::string task;
  std::vector<std::string> tools;
  int64_t budget_seconds = kSubagentDefaultBudget;
  int64_t steps = 0;  // 0: no cap
  std::string step_note;
};

// A list argument: a list's texts, or a text split at ",", trimmed, blanks
// dropped; anything else gives nothing.
std::vector<std::string> StringSliceArg(const ToolArgs& args, std::string_view key);

struct SubagentSteps {
  int64_t cap = 0;
  std::string note;  // empty unless the request was clamped
};
SubagentSteps ResolveSubagentSteps(int64_t requested, int64_t configured);

struct SubagentTools {
  std::vector<std::string> allowed;  // in request order (all five when none kept)
  std::vector<std::string> ignored;  // in request order
};
SubagentTools ResolveSubagentTools(const std::vector<std::string>& requested);

// Runs the request in a child runtime over what the parent shares; the
// tool's answer. The tool "delegate" itself (DelegateTool, declared in
// tools/builtin_tools.h) reads the request from its arguments and calls this.
Result<std::string> RunSubagent(const DelegateDeps& parent, const Context& ctx,
                                const SubagentRequest& req);

}  // namespace talven::agent
