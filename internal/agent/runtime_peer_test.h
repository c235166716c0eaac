// RuntimeTestPeer: the tests' one way into a Runtime's internals (its run
// table and history, the model context it builds) and into the run driver and
// the built-in tools made over it. Each call forwards unchanged, so a test
// states what it checks the same way the package code calls it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/builtin_tools.h"
#include "internal/agent/run_driver.h"
#include "internal/agent/runtime.h"

namespace talven::agent {

class RuntimeTestPeer {
 public:
  explicit RuntimeTestPeer(Runtime& rt) : rt_(rt) {}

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

  // The run driver's.
  TALVEN_PEER_FORWARD(RunDriver(rt_), RecordEpisode)
  TALVEN_PEER_FORWARD(RunDriver(rt_), Emit)
  TALVEN_PEER_FORWARD(RunDriver(rt_), SubagentStepCap)
  TALVEN_PEER_FORWARD(RunDriver(rt_), PlanStepCap)
  TALVEN_PEER_FORWARD(RunDriver(rt_), CompressSignalFor)

  // The built-in tools'.
  TALVEN_PEER_FORWARD(BuiltinTools(rt_), ResolveToolPath)
  TALVEN_PEER_FORWARD(BuiltinTools(rt_), CheckFilePath)
  TALVEN_PEER_FORWARD(BuiltinTools(rt_), UnmetRequiresBlock)
  TALVEN_PEER_FORWARD(BuiltinTools(rt_), UnmetWarningFor)

#undef TALVEN_PEER_FORWARD

  // Spelled out where tests pass a braced list.
  Result<std::string> ExecuteTool(const Context& ctx, std::string_view name, const ToolArgs& args) {
    return rt_.ExecuteTool(ctx, name, args);
  }
  std::optional<CompressStat> MaybeCompressContext(const Context& ctx, std::string_view session_id,
                                                   const CompressSignal& signal,
                                                   const EmitFunc& sink) {
    return RunDriver(rt_).MaybeCompressContext(ctx, session_id, signal, sink);
  }
  Result<std::string> ExecuteLlmStep(const Context& ctx, std::string_view description,
                                     const ContentParts& parts,
                                     const std::vector<std::string>& ledger) {
    return RunDriver(rt_).ExecuteLlmStep(ctx, description, parts, ledger);
  }
  Result<std::string> ExecuteLlmStepStream(const Context& ctx, std::string_view description,
                                           const ContentParts& parts,
                                           const std::vector<std::string>& ledger,
                                           const EmitFunc& sink) {
    return RunDriver(rt_).ExecuteLlmStepStream(ctx, description, parts, ledger, sink);
  }
  Result<std::string> ExecuteSkill(const Context& ctx, std::string_view skill_name,
                                   std::string_view description, const ContentParts& parts,
                                   const std::vector<std::string>& ledger) {
    return RunDriver(rt_).ExecuteSkill(ctx, skill_name, description, parts, ledger);
  }
  void NoteNetworkFetch(NetworkFetchAudit record) {
    BuiltinTools(rt_).NoteNetworkFetch(std::move(record));
  }

 private:
  Runtime& rt_;
};

}  // namespace talven::agent
