// RuntimeCore: the inside of a Runtime, package-internal. It holds what the
// runtime.h header describes and builds what the model sees (identity,
// context block, digest of folded messages, auto-recall). A run is a Run
// object (run/run.h) made over the core for that run, and the built-in tools
// are rows of a table (tools/builtin_tools.h) whose handlers are given
// services made from the core. The agent package's own files and its tests
// include this header; callers outside the package go through Runtime (it is
// no PUBLIC header, so the deps test refuses it there), and other packages'
// tests through RuntimeTestPeer.
//
// Safe from any thread: the dependencies never change after construction and
// are read without a lock; one read-write lock guards what does change (the
// tool table, the run table, the history and the two live settings) and is
// held only for the copy or assignment itself, never while a model, tool,
// store, policy or bus is called. Each run has a mutex of its own (run/run_state.h);
// the two are never held together.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/agent/run/run_state.h"
#include "internal/agent/runtime.h"
#include "internal/agent/tools/evidence.h"
#include "pkg/base/mutex.h"

namespace talven::agent {

class RuntimeCore {
 public:
  // Registers the built-in tools (and the media tools of the generators given).
  explicit RuntimeCore(RuntimeDeps deps);
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

  // ---- What Runtime forwards (runtime.h says what each does).
  void SetLongTermMemoryEnabled(bool on);
  bool LongTermMemoryEnabled() const;
  void SetContextCompression(const CompressLimits& limits);
  void RegisterToolWithHint(std::string name, std::string hint, ToolFunc fn);
  void RegisterTool(std::string name, ToolFunc fn);
  void UnregisterTool(std::string_view name);
  std::vector<std::string> ToolNames() const;
  std::string ToolDescriptions() const;
  Result<std::string> ExecuteToolCall(const Context& ctx, std::string_view tool,
                                      std::string_view args_json);
  bool StopRun(std::string_view id);
  std::vector<std::string> StopAllRuns();
  std::vector<std::string> ActiveRunIDs() const;
  std::vector<ExecutionResult> GetHistory() const;

  // The services it was built with; they never change, so they are read
  // without the lock.
  const RuntimeDeps& deps() const { return deps_; }

  // ---- What a Run (run/run.h) and the built-in tools (tools/builtin_tools.h)
  // use besides the calls above.

  // Registers a run: its id is the caller's (WithRunID) or a new one; its
  // parent the run carried by ctx. Refuses a caller-given id that an active
  // run holds. Returns the run's context (carrying the run) and the run.
  Result<std::pair<Context, RunStatePtr>> BeginRun(const Context& ctx);
  // Stops the timer, removes the run (only this very state) and cancels its
  // context. Called once on every way out of a registered run.
  void EndRun(const RunStatePtr& run);
  void RecordResult(ExecutionResult result);
  CompressLimits compress_limits() const;
  Time now() const;
  // The ledger of fetched pages; locks on its own.
  EvidenceLedger& Evidence() { return evidence_; }

  // The policy gate and call of a tool step (caller "agent").
  Result<std::string> ExecuteTool(const Context& ctx, std::string_view name, const ToolArgs& args);

  // Identity and model context.
  std::string IdentityBlock(std::string_view intent_text) const;
  // tool_limit: tool names listed (0: all, with the longer budget).
  std::string CapabilityFacts(size_t tool_limit) const;
  // The context block within max_len bytes, over the given session.
  std::string BuildContext(int64_t max_len, std::string_view session_id = kDefaultSession) const;
  // The run's auto-recall block, computed on the first call with a non-blank
  // input; "" outside a run.
  std::string AutoRecallBlock(const Context& ctx, std::string_view input) const;
  std::string ExecSystemPrompt(const Context& ctx, std::string_view context_str) const;

  // Saves the session's working memory (tools/memory_tools.cpp); failures are
  // logged only.
  void PersistWorkingSession(std::string_view session_id);

 private:
  std::string ComputeAutoRecall(std::string_view input) const;
  void RegisterBuiltinTools();

  // Never changes after construction: read without the lock.
  const RuntimeDeps deps_;

  mutable SharedMutex mu_;
  std::map<std::string, ToolFunc, std::less<>> tools_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> tool_hints_ GUARDED_BY(mu_);
  std::unordered_map<std::string, RunStatePtr> runs_ GUARDED_BY(mu_);
  std::deque<ExecutionResult> history_ GUARDED_BY(mu_);
  bool long_term_off_ GUARDED_BY(mu_) = false;
  CompressLimits compress_ GUARDED_BY(mu_);

  EvidenceLedger evidence_;  // locks on its own
};

}  // namespace talven::agent
