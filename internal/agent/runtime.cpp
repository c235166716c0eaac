// The runtime object: construction, setters, the run table and the history.
#include "internal/agent/runtime.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/kernel/event_bus.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {

Runtime::Runtime(model::Router* router, memory::WorkingMemory* memory, skill::Registry* skills,
                 ToolPolicy* pol)
    : router_(router), memory_(memory), skills_(skills), pol_(pol) {
  registerBuiltinTools();
}

std::unique_ptr<Runtime> NewRuntime(model::Router* router, memory::WorkingMemory* memory,
                                    skill::Registry* skills, ToolPolicy* pol) {
  return std::make_unique<Runtime>(router, memory, skills, pol);
}

void Runtime::SetEpisodic(memory::EpisodicMemory* episodic) {
  std::unique_lock g(mu_);
  episodic_ = episodic;
}

void Runtime::SetMemoryNotes(memory::NoteStore* notes) {
  std::unique_lock g(mu_);
  notes_ = notes;
}

void Runtime::SetMemoryDocs(memory::DocStore* docs) {
  std::unique_lock g(mu_);
  docs_ = docs;
}

void Runtime::SetMemoryRecall(memory::Recall* recall) {
  std::unique_lock g(mu_);
  recall_ = recall;
}

void Runtime::SetLongTermMemoryEnabled(bool on) {
  std::unique_lock g(mu_);
  long_term_off_ = !on;
}

bool Runtime::LongTermMemoryEnabled() const {
  std::shared_lock g(mu_);
  return !long_term_off_;
}

void Runtime::SetWorkspaceRoot(std::string_view dir) {
  auto abs = path::Abs(dir);
  std::unique_lock g(mu_);
  workspace_root_ = abs ? *abs : std::string(dir);
}

void Runtime::SetBudget(const RunBudget& budget) {
  std::unique_lock g(mu_);
  budget_ = budget;
  max_plan_steps_ = budget.MaxSteps;
  subagent_steps_ = budget.SubagentSteps;
  subagent_budget_set_ = true;
}

void Runtime::SetContextCompression(const CompressLimits& limits) {
  CompressLimits l = limits;
  if (l.TriggerChars <= 0) l.TriggerChars = defaultCompressTriggerChars;
  if (l.KeepRecent <= 0) l.KeepRecent = defaultCompressKeepRecent;
  auto mode = normalizeSummaryMode(l.Summary);
  l.Summary = mode ? *mode : std::string(kSummaryExtractive);
  std::unique_lock g(mu_);
  compress_ = std::move(l);
}

void Runtime::SetEventBus(EventBusBroadcaster bus) {
  std::unique_lock g(mu_);
  bus_ = std::move(bus);
}

void Runtime::SetUsageStats(stats::Ledger* ledger) {
  std::unique_lock g(mu_);
  usage_stats_ = ledger;
}

void Runtime::SetRequiresAudit(RequiresAudit audit) {
  std::unique_lock g(mu_);
  requires_audit_ = std::move(audit);
}

void Runtime::SetMaxPlanSteps(int64_t n) {
  std::unique_lock g(mu_);
  max_plan_steps_ = n;
  budget_.MaxSteps = n;
}

void Runtime::SetClock(NowFunc clock) {
  std::unique_lock g(mu_);
  clock_ = std::move(clock);
}

Time Runtime::now() const {
  std::shared_lock g(mu_);
  return clock_ ? clock_() : Now();
}

// ---- Run table.

Result<std::pair<Context, RunStatePtr>> Runtime::beginRun(const Context& ctx) {
  const std::string caller_id = runIDFrom(ctx);
  RunStatePtr parent = runStateFrom(ctx);
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  RunStatePtr run;
  RunBudget budget;
  {
    std::unique_lock g(mu_);
    std::string id = caller_id;
    if (!id.empty() && runs_.contains(id)) {
      g.unlock();
      cancel();
      return Fail(Wrapf(ErrRunIDInUse, "agent: run id {} is already held by an active run",
                        text::Quote(id)));
    }
    // A fresh id never replaces an active run either.
    while (id.empty() || runs_.contains(id)) id = NewRunID();
    budget = budget_;
    run = std::make_shared<RunState>(id, parent, clock_ ? clock_() : Now(), budget, cancel);
    runs_[id] = run;
  }
  // The duration timer: a deadline context on the shared timer thread whose
  // expiry stops the run. endRun unregisters the callback before cancelling
  // the timer context, so only a real expiry reaches it.
  if (budget.MaxDuration > Duration::zero()) {
    auto [timer_ctx, timer_cancel] =
        Context::WithTimeout(Context::Background(), budget.MaxDuration);
    std::weak_ptr<RunState> weak = run;
    std::string detail =
        fmt::format("运行超出时长预算（{} 上限）", FormatDuration(budget.MaxDuration));
    run->timer_ctx_ = timer_ctx;
    run->timer_cancel_ = timer_cancel;
    run->timer_reg_ = timer_ctx.OnCancel([weak, detail = std::move(detail)] {
      if (auto r = weak.lock()) r->stop(kStopTime, detail);
    });
  }
  return std::pair<Context, RunStatePtr>{withRunState(run_ctx, run), run};
}

void Runtime::endRun(const RunStatePtr& run) {
  if (!run) return;
  run->timer_reg_.Reset();
  if (run->timer_cancel_) run->timer_cancel_();
  {
    std::unique_lock g(mu_);
    auto it = runs_.find(run->id);
    if (it != runs_.end() && it->second == run) runs_.erase(it);
  }
  if (run->cancel_) run->cancel_();
}

bool Runtime::StopRun(std::string_view id) {
  RunStatePtr run;
  {
    std::shared_lock g(mu_);
    auto it = runs_.find(std::string(id));
    if (it == runs_.end()) return false;
    run = it->second;
  }
  run->stop(kStopUser, std::string(kDetailUserStop));
  return true;
}

std::vector<std::string> Runtime::StopAllRuns() {
  std::vector<RunStatePtr> runs;
  {
    std::shared_lock g(mu_);
    runs.reserve(runs_.size());
    for (const auto& [id, run] : runs_) runs.push_back(run);
  }
  std::vector<std::string> ids;
  ids.reserve(runs.size());
  for (const RunStatePtr& run : runs) {
    run->stop(kStopUser, std::string(kDetailShutdownStop));
    ids.push_back(run->id);
  }
  return ids;
}

std::vector<std::string> Runtime::ActiveRunIDs() const {
  std::shared_lock g(mu_);
  std::vector<std::string> ids;
  ids.reserve(runs_.size());
  for (const auto& [id, run] : runs_) ids.push_back(id);
  return ids;
}

// ---- History, events and read accessors.

void Runtime::recordResult(ExecutionResult result) {
  std::unique_lock g(mu_);
  history_.push_back(std::move(result));
  while (history_.size() > maxHistory) history_.pop_front();
}

std::vector<ExecutionResult> Runtime::GetHistory() const {
  std::shared_lock g(mu_);
  return {history_.begin(), history_.end()};
}

void Runtime::emit(std::string_view eventType, std::string_view sessionID, json::Map data) {
  EventBusBroadcaster bus;
  {
    std::shared_lock g(mu_);
    bus = bus_;
  }
  if (!bus) return;
  if (!data.is_object()) data = json::Map::object();
  data["session_id"] = std::string(sessionID);
  bus(kernel::MakeEvent(std::string(eventType), "agent", std::move(data)));
}

stats::Ledger* Runtime::usageLedger() const {
  std::shared_lock g(mu_);
  return usage_stats_;
}

int64_t Runtime::subagentStepCap() const {
  std::shared_lock g(mu_);
  return subagent_budget_set_ ? subagent_steps_ : defaultBudgetSubagentSteps;
}

int64_t Runtime::planStepCap() const {
  std::shared_lock g(mu_);
  return max_plan_steps_;
}

CompressLimits Runtime::compressLimits() const {
  std::shared_lock g(mu_);
  return compress_;
}

model::Router* Runtime::router() const {
  std::shared_lock g(mu_);
  return router_;
}

memory::WorkingMemory* Runtime::workingMemory() const {
  std::shared_lock g(mu_);
  return memory_;
}

skill::Registry* Runtime::skillRegistry() const {
  std::shared_lock g(mu_);
  return skills_;
}

ToolPolicy* Runtime::toolPolicy() const {
  std::shared_lock g(mu_);
  return pol_;
}

std::string Runtime::workspaceRoot() const {
  std::shared_lock g(mu_);
  return workspace_root_;
}

}  // namespace talven::agent
