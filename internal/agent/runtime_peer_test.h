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
  TALVEN_PEER_FORWARD(rt_, beginRun)
  TALVEN_PEER_FORWARD(rt_, endRun)
  TALVEN_PEER_FORWARD(rt_, recordResult)
  TALVEN_PEER_FORWARD(rt_, compressLimits)
  TALVEN_PEER_FORWARD(rt_, identityBlock)
  TALVEN_PEER_FORWARD(rt_, capabilityFacts)
  TALVEN_PEER_FORWARD(rt_, buildContext)
  TALVEN_PEER_FORWARD(rt_, autoRecallBlock)
  TALVEN_PEER_FORWARD(rt_, execSystemPrompt)

  // The run driver's.
  TALVEN_PEER_FORWARD(RunDriver(rt_), recordEpisode)
  TALVEN_PEER_FORWARD(RunDriver(rt_), emit)
  TALVEN_PEER_FORWARD(RunDriver(rt_), subagentStepCap)
  TALVEN_PEER_FORWARD(RunDriver(rt_), planStepCap)
  TALVEN_PEER_FORWARD(RunDriver(rt_), compressSignal)

  // The built-in tools'.
  TALVEN_PEER_FORWARD(BuiltinTools(rt_), resolveToolPath)
  TALVEN_PEER_FORWARD(BuiltinTools(rt_), checkFilePath)
  TALVEN_PEER_FORWARD(BuiltinTools(rt_), unmetRequiresBlock)
  TALVEN_PEER_FORWARD(BuiltinTools(rt_), unmetWarningFor)

#undef TALVEN_PEER_FORWARD

  // Spelled out where tests pass a braced list.
  Result<std::string> executeTool(const Context& ctx, std::string_view name, const ToolArgs& args) {
    return rt_.executeTool(ctx, name, args);
  }
  std::optional<CompressStat> maybeCompressContext(const Context& ctx, std::string_view session_id,
                                                   const CompressSignal& signal,
                                                   const EmitFunc& sink) {
    return RunDriver(rt_).maybeCompressContext(ctx, session_id, signal, sink);
  }
  Result<std::string> executeLLMStep(const Context& ctx, std::string_view description,
                                     const ContentParts& parts,
                                     const std::vector<std::string>& ledger) {
    return RunDriver(rt_).executeLLMStep(ctx, description, parts, ledger);
  }
  Result<std::string> executeLLMStepStream(const Context& ctx, std::string_view description,
                                           const ContentParts& parts,
                                           const std::vector<std::string>& ledger,
                                           const EmitFunc& sink) {
    return RunDriver(rt_).executeLLMStepStream(ctx, description, parts, ledger, sink);
  }
  Result<std::string> executeSkill(const Context& ctx, std::string_view skill_name,
                                   std::string_view description, const ContentParts& parts,
                                   const std::vector<std::string>& ledger) {
    return RunDriver(rt_).executeSkill(ctx, skill_name, description, parts, ledger);
  }
  void noteNetworkFetch(NetworkFetchAudit record) {
    BuiltinTools(rt_).noteNetworkFetch(std::move(record));
  }

 private:
  Runtime& rt_;
};

}  // namespace talven::agent
