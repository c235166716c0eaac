// Run state accounting and stop control, and the active run in the context.
#include "internal/agent/run/run_state.h"

namespace talven::agent {

namespace {

const ContextKey<RunStatePtr> kRunStateCtxKey{"agent.run_state"};

}  // namespace

RunState::RunState(std::string id_in, std::shared_ptr<RunState> parent_in, Time started_at,
                   RunBudget budget_in, CancelFunc cancel)
    : id(std::move(id_in)),
      parent(std::move(parent_in)),
      started_at(started_at),
      budget(budget_in),
      cancel_(std::move(cancel)) {}

// An empty reason_ is the mark of a run that was not stopped, so callers must pass a non-empty
// reason for the first stop to stick.
void RunState::Stop(std::string_view reason, std::string detail) {
  bool recorded = false;
  {
    MutexLock g(mu_);
    if (reason_.empty()) {
      reason_ = std::string(reason);
      detail_ = std::move(detail);
      recorded = true;
    }
  }
  // Runs after the lock is released, since work set off by the cancel may read StopReason or
  // stop_error, which take the same mutex.
  if (recorded && cancel_) cancel_();
}

void RunState::ArmDurationTimer(const std::shared_ptr<RunState>& run, std::string detail) {
  auto [timer_ctx, timer_cancel] =
      Context::WithTimeout(Context::Background(), run->budget.max_duration);
  // The run owns timer_reg_, so a callback holding a shared_ptr would keep the run alive through
  // itself. With the weak one, an expiry after the run is gone does nothing.
  std::weak_ptr<RunState> weak = run;
  run->timer_ctx_ = timer_ctx;
  run->timer_cancel_ = timer_cancel;
  run->timer_reg_ = timer_ctx.OnCancel([weak, detail = std::move(detail)] {
    if (auto r = weak.lock()) r->Stop(kStopTime, detail);
  });
}

void RunState::DisarmTimer() {
  timer_reg_.Reset();
  if (timer_cancel_) timer_cancel_();
}

void RunState::CancelContext() const {
  if (cancel_) cancel_();
}

void RunState::AddUsageFrom(const model::Usage& usage, bool record_prompt) {
  // A missing total falls back to the sum: prompt 60, completion 40 and total 0 count as 100.
  int64_t n =
      usage.total_tokens > 0 ? usage.total_tokens : usage.prompt_tokens + usage.completion_tokens;
  // A report without any tokens is not counted as a call, so UsageSnapshot stays empty after it.
  if (n <= 0 && usage.prompt_tokens <= 0 && usage.completion_tokens <= 0) return;
  // One run mutex at a time: each run is updated and checked before its
  // parent is touched.
  for (RunState* run = this; run != nullptr; run = run->parent.get(), record_prompt = false) {
    // Copied out under the lock because Stop, called below, locks mu_ itself.
    int64_t total = 0;
    {
      MutexLock g(run->mu_);
      UsageStat& u = run->usage_;
      u.prompt_tokens += usage.prompt_tokens;
      u.completion_tokens += usage.completion_tokens;
      u.total_tokens += n;
      u.cache_hit_tokens += usage.prompt_cache_hit_tokens;
      if (usage.completion_tokens_details) {
        u.reasoning_tokens += usage.completion_tokens_details->reasoning_tokens;
      }
      u.calls++;
      // The loop clears record_prompt after the first run, so an ancestor keeps the prompt size of
      // its own last call.
      if (record_prompt && usage.prompt_tokens > 0) run->prompt_tokens_last_ = usage.prompt_tokens;
      run->tokens_ += n;
      total = run->tokens_;
    }
    int64_t limit = run->budget.max_tokens;
    // Zero means no limit, and reaching the limit is allowed: with a limit of 100, a total of 100
    // goes on and 101 stops.
    if (limit > 0 && total > limit) {
      run->Stop(kStopTokens, fmt::format("运行超出 token 预算：已用 {}，上限 {}", total, limit));
    }
  }
}

std::optional<UsageStat> RunState::UsageSnapshot() const {
  MutexLock g(mu_);
  if (usage_.calls == 0) return std::nullopt;
  return usage_;
}

int64_t RunState::LastPromptTokens() const {
  MutexLock g(mu_);
  return prompt_tokens_last_;
}

int64_t RunState::tokens() const {
  MutexLock g(mu_);
  return tokens_;
}

std::string RunState::StopReason() const {
  MutexLock g(mu_);
  return reason_;
}

std::optional<StopError> RunState::stop_error() const {
  MutexLock g(mu_);
  if (reason_.empty()) return std::nullopt;
  // Reason and detail are copied under one lock, so they belong to the same stop.
  return StopError{id, reason_, detail_};
}

Error StopOr(const RunState* run, Error err) {
  if (run != nullptr) {
    if (auto s = run->stop_error()) return s->ToError();
  }
  return err;
}

RunStatePtr RunStateFrom(const Context& ctx) { return ctx.Get(kRunStateCtxKey).value_or(nullptr); }

Context WithRunState(const Context& ctx, RunStatePtr run) {
  return ctx.With(kRunStateCtxKey, std::move(run));
}

}  // namespace talven::agent
