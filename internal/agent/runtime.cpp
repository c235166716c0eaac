// The runtime object: its one entry of a run and the calls it hands to its
// core; the core's construction, live settings, run table and history.
#include "internal/agent/runtime.h"

#include "internal/agent/run/run.h"
#include "internal/agent/runtime_core.h"

#include <fmt/format.h>

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// The most stage results the history keeps.
constexpr size_t kMaxHistory = 1000;

// The form a runtime keeps: a workspace root made absolute when it can be.
RuntimeDeps Normalized(RuntimeDeps deps) {
  // An empty root stays empty, so a runtime built without a workspace can still be told from one
  // that has it.
  if (deps.workspace_root.empty()) return deps;
  if (auto abs = path::Abs(deps.workspace_root)) deps.workspace_root = *abs;
  return deps;
}

// A trigger or keep count of 0 or less becomes the default, a summary mode
// that does not normalise "extractive".
CompressLimits NormalizedCompress(CompressLimits l) {
  // Positive values are kept however small: a trigger of 1 stays 1, while 0 and -5 both become the
  // default.
  if (l.trigger_chars <= 0) l.trigger_chars = kDefaultCompressTriggerChars;
  if (l.keep_recent <= 0) l.keep_recent = kDefaultCompressKeepRecent;
  auto mode = NormalizeSummaryMode(l.summary);
  l.summary = mode ? *mode : std::string(kSummaryExtractive);
  return l;
}

}  // namespace

// ---- The runtime: the one entry of a run, and the calls of its core.

Runtime::Runtime(RuntimeDeps deps) : core_(std::make_unique<RuntimeCore>(std::move(deps))) {}

// Defined here, where RuntimeCore is complete. The public header only declares that class, and the
// unique_ptr needs its full definition to delete it.
Runtime::~Runtime() = default;

RunOutput Runtime::Run(const Context& ctx, const RunRequest& req) {
  const ContentParts& parts = req.parts != nullptr ? *req.parts : NoParts();
  // Checked before registration, so a refused turn never takes an id or an entry in the run table.
  if (auto st = CheckRunInput(req.input, parts); !st) return RunOutput{"", Fail(st.error())};
  auto begun = core_->BeginRun(ctx);
  if (!begun) return RunOutput{"", Fail(begun.error())};
  // Told before the run is driven, since this method returns only when the run is over. The caller
  // gets the id in time to stop the run from another thread.
  if (req.on_registered) req.on_registered(begun->second->id);
  // The qualified name picks the per-run class; a plain Run would mean this method. The context
  // moved into it already carries the run's state.
  return agent::Run(*core_, std::move(begun->first), parts, req.sink).Drive(req.input, req.summary);
}

// The methods from here to GetHistory only forward. Locking is left to the core, so none is taken
// here.
void Runtime::SetLongTermMemoryEnabled(bool on) { core_->SetLongTermMemoryEnabled(on); }
bool Runtime::LongTermMemoryEnabled() const { return core_->LongTermMemoryEnabled(); }
void Runtime::SetContextCompression(const CompressLimits& limits) {
  core_->SetContextCompression(limits);
}

void Runtime::RegisterToolWithHint(std::string name, std::string hint, ToolFunc fn) {
  core_->RegisterToolWithHint(std::move(name), std::move(hint), std::move(fn));
}
void Runtime::RegisterTool(std::string name, ToolFunc fn) {
  core_->RegisterTool(std::move(name), std::move(fn));
}
void Runtime::UnregisterTool(std::string_view name) { core_->UnregisterTool(name); }
std::vector<std::string> Runtime::ToolNames() const { return core_->ToolNames(); }
std::string Runtime::ToolDescriptions() const { return core_->ToolDescriptions(); }
Result<std::string> Runtime::ExecuteToolCall(const Context& ctx, std::string_view tool,
                                             std::string_view args_json) {
  return core_->ExecuteToolCall(ctx, tool, args_json);
}

bool Runtime::StopRun(std::string_view id) { return core_->StopRun(id); }
std::vector<std::string> Runtime::StopAllRuns() { return core_->StopAllRuns(); }
std::vector<std::string> Runtime::ActiveRunIDs() const { return core_->ActiveRunIDs(); }
std::vector<ExecutionResult> Runtime::GetHistory() const { return core_->GetHistory(); }

// ---- The core.

RuntimeCore::RuntimeCore(RuntimeDeps deps)
    : deps_(Normalized(std::move(deps))),
      long_term_off_(!deps_.long_term_memory),
      compress_(NormalizedCompress(deps_.compress)) {
  // deps_ is declared before the two live settings and so is built first. They read the normalised
  // copy, not the parameter it was moved from. Tools are registered last, when all members exist.
  RegisterBuiltinTools();
}

void RuntimeCore::SetLongTermMemoryEnabled(bool on) {
  MutexLock g(mu_);
  // Stored inverted: switching memory on writes false.
  long_term_off_ = !on;
}

bool RuntimeCore::LongTermMemoryEnabled() const {
  ReaderLock g(mu_);
  return !long_term_off_;
}

void RuntimeCore::SetContextCompression(const CompressLimits& limits) {
  // Normalised before locking, so that the lock covers just the assignment.
  CompressLimits l = NormalizedCompress(limits);
  MutexLock g(mu_);
  compress_ = std::move(l);
}

Time RuntimeCore::now() const { return deps_.clock ? deps_.clock() : Now(); }

// ---- Run table.

Result<std::pair<Context, RunStatePtr>> RuntimeCore::BeginRun(const Context& ctx) {
  const std::string caller_id = RunIDFrom(ctx);
  RunStatePtr parent = RunStateFrom(ctx);
  // The run's context is derived from the caller's, so cancelling the caller's ends the run too,
  // while cancel ends this run alone.
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  RunStatePtr run;
  RunBudget budget;
  {
    // The check for a used id and the insertion happen under one lock. Otherwise two callers with
    // the same id could both pass the check and one run would overwrite the other.
    MutexLock g(mu_);
    std::string id = caller_id;
    if (!id.empty() && runs_.contains(id)) {
      // Released before cancelling, to keep to the rule that the lock is not held during calls
      // outside the core. The cancel gives up the context derived above.
      g.Unlock();
      cancel();
      return Fail(Wrapf(ErrRunIDInUse, "agent: run id {} is already held by an active run",
                        text::Quote(id)));
    }
    // A fresh id never replaces an active run either.
    while (id.empty() || runs_.contains(id)) id = NewRunID();
    budget = deps_.budget.value_or(RunBudget{});
    // The clock is called under the lock here, so a supplied clock must not call back into the
    // core.
    run = std::make_shared<RunState>(id, parent, now(), budget, cancel);
    runs_[id] = run;
  }
  // The duration timer: its expiry stops the run. EndRun disarms it before
  // the run leaves the table.
  if (budget.max_duration > Duration::zero()) {
    RunState::ArmDurationTimer(
        run, fmt::format("运行超出时长预算（{} 上限）", FormatDuration(budget.max_duration)));
  }
  // The returned context carries the run. A BeginRun on it, or on a context derived from it, in
  // this or another runtime, finds this run as its parent.
  return std::pair<Context, RunStatePtr>{WithRunState(run_ctx, run), run};
}

void RuntimeCore::EndRun(const RunStatePtr& run) {
  if (!run) return;
  // Disarmed first, so that a run at its end is not given a time stop while it is being removed.
  run->DisarmTimer();
  {
    MutexLock g(mu_);
    auto it = runs_.find(run->id);
    // The state is compared as well as the id, because an id can be used again once its run has
    // ended. Ending the old run a second time must not remove the new one.
    if (it != runs_.end() && it->second == run) runs_.erase(it);
  }
  // Cancelled after the lock is released. This records no stop reason.
  run->CancelContext();
}

bool RuntimeCore::StopRun(std::string_view id) {
  // The shared pointer copied under the lock keeps the run alive if EndRun removes it meanwhile.
  // Stop comes after the lock is released, as the run has its own mutex and the two must not be
  // held together.
  RunStatePtr run;
  {
    ReaderLock g(mu_);
    // The table's default hash takes no string_view, hence the copy to a string.
    auto it = runs_.find(std::string(id));
    if (it == runs_.end()) return false;
    run = it->second;
  }
  run->Stop(kStopUser, std::string(kDetailUserStop));
  return true;
}

std::vector<std::string> RuntimeCore::StopAllRuns() {
  // Works on a snapshot: a run registered after the copy is neither stopped nor listed. A run that
  // already had a stop keeps its first reason, but its id is returned as well.
  std::vector<RunStatePtr> runs;
  {
    ReaderLock g(mu_);
    runs.reserve(runs_.size());
    for (const auto& [id, run] : runs_) runs.push_back(run);
  }
  std::vector<std::string> ids;
  ids.reserve(runs.size());
  for (const RunStatePtr& run : runs) {
    // The reason is the same as for a user's stop; the detail text is what tells a shutdown apart.
    run->Stop(kStopUser, std::string(kDetailShutdownStop));
    ids.push_back(run->id);
  }
  return ids;
}

// The ids come in no particular order.
std::vector<std::string> RuntimeCore::ActiveRunIDs() const {
  ReaderLock g(mu_);
  std::vector<std::string> ids;
  ids.reserve(runs_.size());
  for (const auto& [id, run] : runs_) ids.push_back(id);
  return ids;
}

// ---- History and live settings.

void RuntimeCore::RecordResult(ExecutionResult result) {
  MutexLock g(mu_);
  // Added first and trimmed after: with 1000 entries held, the new one makes 1001 and the oldest
  // goes.
  history_.push_back(std::move(result));
  while (history_.size() > kMaxHistory) history_.pop_front();
}

std::vector<ExecutionResult> RuntimeCore::GetHistory() const {
  ReaderLock g(mu_);
  // A copy, oldest first, which later results do not change.
  return {history_.begin(), history_.end()};
}

CompressLimits RuntimeCore::compress_limits() const {
  ReaderLock g(mu_);
  // Returned by value, so the caller's limits stay as they are when the setting changes later.
  return compress_;
}

}  // namespace talven::agent
