// The built-in tools of every runtime: the handlers behind them and the
// table of rows RuntimeCore::RegisterBuiltinTools registers them from (their
// names and hints are in tools/tool_names.h). Each handler is a free function
// of its area (files, memory, fetch, skills, media, ...) given only the
// services it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runtime_core.h"
#include "internal/agent/tools/tool_names.h"

namespace talven::agent {

// "policy checker not configured (fail-closed)" ends every refusal made
// without a policy.
inline constexpr std::string_view kFailClosed = "policy checker not configured (fail-closed)";

// ---- What each tool's handler is given: a small set of the runtime's
// services, made from the runtime for the call at hand (a registered handler
// holds the runtime, not these). Safe from any thread as the runtime is.

// The workspace and the policy: the path rules of the file tools and the
// policy each path is checked against; for run_shell, the folder a command
// runs in and the policy that admits each start.
struct FileDeps {
  std::string_view workspace_root;  // empty: relative paths are refused
  ToolPolicy* policy = nullptr;     // none: every path is refused (fail-closed)
};
FileDeps FileDepsOf(const RuntimeCore& rt);

// The memory layer's stores, the long-term switch as it was at the call, the
// file rules (a memory document is a file) and the clock.
struct MemoryDeps {
  FileDeps files;
  memory::Recall* recall = nullptr;
  memory::WorkingMemory* working_memory = nullptr;
  memory::NoteStore* notes = nullptr;
  memory::DocStore* docs = nullptr;
  bool long_term_on = false;
  NowFunc now;
};
MemoryDeps MemoryDepsOf(const RuntimeCore& rt);

// The fetch audit hook, the evidence ledger and the clock that stamps it.
struct FetchDeps {
  const NetworkFetchAuditHook* audit = nullptr;
  EvidenceLedger* evidence = nullptr;
  NowFunc now;
};
FetchDeps FetchDepsOf(RuntimeCore& rt);

// The skill registry, the policy that admits a skill, the dependency audit
// and the names of the tools registered at the time of asking.
struct SkillDeps {
  skill::Registry* skills = nullptr;
  ToolPolicy* policy = nullptr;  // none: every skill is refused (fail-closed)
  const RequiresAudit* audit = nullptr;
  std::function<std::vector<std::string>()> tool_names;
};
SkillDeps SkillDepsOf(const RuntimeCore& rt);

// The media generators (either may be absent), the file rules and the clock.
struct MediaDeps {
  FileDeps files;
  MediaImageGenerator* image = nullptr;
  MediaVideoGenerator* video = nullptr;
  NowFunc now;
};
MediaDeps MediaDepsOf(const RuntimeCore& rt);

// What a delegation shares with the child runtime it runs (model router,
// skills, policy, workspace, fetch audit hook), the configured step cap of a
// child and where its task events go.
struct DelegateDeps {
  model::Router* router = nullptr;
  skill::Registry* skills = nullptr;
  ToolPolicy* policy = nullptr;
  std::string_view workspace_root;
  const NetworkFetchAuditHook* fetch_audit = nullptr;  // set by DelegateDepsOf
  int64_t step_cap = 0;                                // 0: no cap
  const EventBusBroadcaster* bus = nullptr;            // set by DelegateDepsOf
};
DelegateDeps DelegateDepsOf(const RuntimeCore& rt);

// A tool's handler over the services of its kind: the text the model reads,
// or the error that fails the step.
template <class Deps>
using ToolHandler = Result<std::string>(const Deps& deps, const Context& ctx, const ToolArgs& args);

// The workspace file tools (tools/file_tools.cpp), verify_quote
// (tools/quote_tool.cpp), probe_media (tools/media_tools.cpp) and run_shell
// (tools/shell.cpp).
ToolHandler<FileDeps> ReadFileTool, WriteFileTool, ListDirTool, VerifyQuoteTool, ProbeMediaTool,
    RunShellTool;
// The three tools of the memory layer (tools/memory_tools.cpp).
ToolHandler<MemoryDeps> SearchMemoryTool, SaveMemoryTool, SaveMemoryDocTool;
// Web fetch (tools/fetch_tool.cpp).
ToolHandler<FetchDeps> FetchUrlTool;
// The two skill tools (tools/skill_checks.cpp).
ToolHandler<SkillDeps> CheckSkillTool, LoadSkillTool;
// The media generators' tools (tools/media_tools.cpp).
ToolHandler<MediaDeps> GenerateImageTool, GenerateVideoTool;
// Delegation (tools/delegate.cpp).
ToolHandler<DelegateDeps> DelegateTool;

// The workspace path rules (tools/file_tools.cpp).
Result<std::string> ResolveToolPath(const FileDeps& files, std::string_view raw);
Status CheckFilePath(const FileDeps& files, const Context& ctx, std::string_view kind,
                     std::string_view target, int risk);
// The mode of a file the agent writes: a new one elsewhere (the user's
// project) is readable by all as files usually are; one in the workspace
// lies in the data folder and is its owner's alone. A file written again
// keeps its own mode (in the workspace, its owner's bits of it).
inline constexpr mode_t kToolFileMode = 0644;
mode_t WriteModeFor(const FileDeps& files, const std::string& resolved);

// Fills the reason and calls the hook (if any); a throwing hook is ignored
// (tools/fetch_tool.cpp).
void NoteNetworkFetch(const NetworkFetchAuditHook& hook, NetworkFetchAudit record);
// search_evidence, over the runtime's ledger (tools/fetch_tool.cpp).
Result<std::string> SearchEvidenceTool(const EvidenceLedger& evidence, const ToolArgs& args);

// Skill dependency checks (tools/skill_checks.cpp).
std::string UnmetRequiresBlock(const SkillDeps& skills);
std::string UnmetWarningFor(const SkillDeps& skills, const skill::Definition* def);

// ---- The table the runtime registers its built-in tools from, in order.
struct ToolRow {
  std::string_view name;
  std::string_view hint;
  // Whether a runtime with these services offers the tool; none: always.
  bool (*offered)(const RuntimeDeps& deps) = nullptr;
  Result<std::string> (*call)(RuntimeCore& rt, const Context& ctx, const ToolArgs& args) = nullptr;
};
std::span<const ToolRow> BuiltinToolRows();

}  // namespace talven::agent
