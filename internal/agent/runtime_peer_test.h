// RuntimeTestPeer: the tests' and benchmarks' one way into a Runtime's
// package-internal calls (those of its core: the run table and history, the
// model context it builds), a Run made over it for one call and the built-in
// tools. Runtime lets only this class reach its core; each call forwards to
// what the package code calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/run/run.h"
#include "internal/agent/runtime.h"
#include "internal/agent/runtime_core.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/agent/tools/delegate.h"
#include "internal/agent/tools/shell.h"

namespace talven::agent {

class RuntimeTestPeer {
 public:
  explicit RuntimeTestPeer(Runtime& rt) : rt_(*rt.core_) {}

  // The services the runtime was built with.
  const RuntimeDeps& deps() const { return rt_.deps(); }

#define TALVEN_PEER_FORWARD(target, name)      \
  template <class... A>                        \
  decltype(auto) name(A&&... a) {              \
    return target.name(std::forward<A>(a)...); \
  }

  // The runtime's own.
  TALVEN_PEER_FORWARD(rt_, BeginRun)
  TALVEN_PEER_FORWARD(rt_, EndRun)
  TALVEN_PEER_FORWARD(rt_, RecordResult)
  TALVEN_PEER_FORWARD(rt_, compress_limits)
  TALVEN_PEER_FORWARD(rt_, IdentityBlock)
  TALVEN_PEER_FORWARD(rt_, CapabilityFacts)
  TALVEN_PEER_FORWARD(rt_, BuildContext)
  TALVEN_PEER_FORWARD(rt_, AutoRecallBlock)
  TALVEN_PEER_FORWARD(rt_, ExecSystemPrompt)

#undef TALVEN_PEER_FORWARD

  // The built-in tools', over the services the runtime gives them.
  template <class... A>
  decltype(auto) ResolveToolPath(A&&... a) {
    return agent::ResolveToolPath(FileDepsOf(rt_), std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) CheckFilePath(A&&... a) {
    return agent::CheckFilePath(FileDepsOf(rt_), std::forward<A>(a)...);
  }
  std::string UnmetRequiresBlock() { return agent::UnmetRequiresBlock(SkillDepsOf(rt_)); }
  std::string UnmetWarningFor(const skill::Definition* def) {
    return agent::UnmetWarningFor(SkillDepsOf(rt_), def);
  }

  // What runs share, over the runtime's services.
  template <class... A>
  void RecordEpisode(A&&... a) {
    agent::RecordEpisode(rt_.deps(), std::forward<A>(a)...);
  }
  void Emit(std::string_view event_type, std::string_view session_id,
            json::Map data = json::Map::object()) {
    PublishTaskEvent(rt_.deps().bus, event_type, session_id, std::move(data));
  }
  int64_t SubagentStepCap() const { return agent::SubagentStepCap(rt_.deps()); }
  int64_t PlanStepCap() const { return agent::PlanStepCap(rt_.deps()); }

  // Spelled out where tests pass a braced list. A run's own calls go to a
  // Run made over ctx for the one call.
  Result<std::string> ExecuteTool(const Context& ctx, std::string_view name, const ToolArgs& args) {
    return rt_.ExecuteTool(ctx, name, args);
  }
  CompressSignal CompressSignalFor(const Context& ctx) { return Run(rt_, ctx).CompressSignalFor(); }
  std::optional<CompressStat> MaybeCompressContext(const Context& ctx, std::string_view session_id,
                                                   const CompressSignal& signal,
                                                   const EmitFunc& sink) {
    return Run(rt_, WithSession(ctx, session_id), NoParts(), sink).MaybeCompressContext(signal);
  }
  Result<std::string> ExecuteLlmStep(const Context& ctx, std::string_view description,
                                     const ContentParts& parts,
                                     const std::vector<std::string>& ledger) {
    return Run(rt_, ctx, parts, nullptr).ExecuteLlmStep(description, ledger);
  }
  Result<std::string> ExecuteLlmStepStream(const Context& ctx, std::string_view description,
                                           const ContentParts& parts,
                                           const std::vector<std::string>& ledger,
                                           const EmitFunc& sink) {
    return Run(rt_, ctx, parts, sink).ExecuteLlmStepStream(description, ledger);
  }
  Result<std::string> ExecuteSkill(const Context& ctx, std::string_view skill_name,
                                   std::string_view description, const ContentParts& parts,
                                   const std::vector<std::string>& ledger) {
    return Run(rt_, ctx, parts, nullptr).ExecuteSkill(skill_name, description, ledger);
  }
  // run_shell's start of one program, and a delegation, over the runtime's
  // services.
  Result<std::string> RunCommand(const Context& ctx, Duration limit, const std::string& program,
                                 const std::vector<std::string>& words,
                                 const std::optional<policy::SandboxRequirement>& req) {
    return agent::RunCommand(FileDepsOf(rt_), ctx, limit, program, words, req);
  }
  Result<std::string> RunSubagent(const Context& ctx, const SubagentRequest& req) {
    return agent::RunSubagent(DelegateDepsOf(rt_), ctx, req);
  }
  void NoteNetworkFetch(NetworkFetchAudit record) {
    agent::NoteNetworkFetch(rt_.deps().fetch_audit, std::move(record));
  }

 private:
  RuntimeCore& rt_;
};

}  // namespace talven::agent
