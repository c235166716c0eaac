// One run of the agent runtime as the run table holds it: its budget, token
// accounting and stop control (RunState), and the context carrier through
// which every stage and tool of a run finds the run it belongs to. What
// callers outside the package see of a run is in run_identity.h (its id,
// model and session in the context), budget.h (RunBudget) and types.h
// (UsageStat, StopError).
//
// A RunState is made by RuntimeCore::BeginRun and shared (std::shared_ptr) by the
// run table, the run's context and the child runs of a delegation. Its
// identity fields never change; the accounting and stop fields are guarded by
// the run's own mutex. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/run/budget.h"
#include "internal/agent/run/run_identity.h"
#include "internal/agent/types.h"
#include "internal/model/types.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::agent {

// Why a run was stopped.
inline constexpr std::string_view kStopUser = "user";
inline constexpr std::string_view kStopTime = "time";
inline constexpr std::string_view kStopTokens = "tokens";

// The stop details the runtime writes.
inline constexpr std::string_view kDetailUserStop = "运行已被用户停止";
inline constexpr std::string_view kDetailShutdownStop = "运行已被中止（服务端关闭）";

class RunState {
 public:
  RunState(std::string id, std::shared_ptr<RunState> parent, Time started_at, RunBudget budget,
           CancelFunc cancel);
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  const std::string id;
  // The run of the enclosing runtime when this run belongs to a child runtime.
  const std::shared_ptr<RunState> parent;
  const Time started_at;
  const RunBudget budget;

  // Records reason and detail unless the run is stopped already, and then
  // (outside the run mutex) cancels the run's context. The first stop wins.
  void Stop(std::string_view reason, std::string detail);
  // Counts one model call's usage against the budget, then against every
  // ancestor run (those with record_prompt false). See Token accounting.
  void AddUsageFrom(const model::Usage& usage, bool record_prompt);
  void AddUsage(const model::Usage& usage) { AddUsageFrom(usage, true); }
  // The usage so far; none while no call was counted.
  std::optional<UsageStat> UsageSnapshot() const;
  int64_t LastPromptTokens() const;
  int64_t tokens() const;
  std::string StopReason() const;
  std::optional<StopError> stop_error() const;

  // Arms the duration timer of a run whose budget has a time limit: a
  // deadline context on the shared timer thread whose expiry stops the run
  // with detail. Called once, at registration.
  static void ArmDurationTimer(const std::shared_ptr<RunState>& run, std::string detail);
  // Unregisters the timer callback, then cancels the timer context, so that
  // only a real expiry ever reaches it.
  void DisarmTimer();
  // Cancels the run's context.
  void CancelContext() const;

  // The run's auto-recall block: computed by `compute` on the first call that
  // passes want_compute, read by every later call.
  template <class Fn>
  std::string RecallSection(bool want_compute, Fn&& compute) {
    if (want_compute) {
      std::call_once(recall_once_, [&] {
        std::string s = compute();
        MutexLock g(mu_);
        recall_section_ = std::move(s);
      });
    }
    MutexLock g(mu_);
    return recall_section_;
  }

 private:
  const CancelFunc cancel_;
  // The duration timer: a deadline context whose expiry stops the run. Set at
  // registration, ended by DisarmTimer.
  Context timer_ctx_;
  CancelFunc timer_cancel_;
  Registration timer_reg_;

  mutable Mutex mu_;
  int64_t tokens_ GUARDED_BY(mu_) = 0;
  UsageStat usage_ GUARDED_BY(mu_);
  int64_t prompt_tokens_last_ GUARDED_BY(mu_) = 0;
  std::string reason_ GUARDED_BY(mu_);
  std::string detail_ GUARDED_BY(mu_);
  std::string recall_section_ GUARDED_BY(mu_);
  std::once_flag recall_once_;
};

using RunStatePtr = std::shared_ptr<RunState>;

// The run's StopError when it was stopped, else err. A null run gives err.
Error StopOr(const RunState* run, Error err);

// The active run (null when the caller is not inside a run).
RunStatePtr RunStateFrom(const Context& ctx);
// ctx carrying run.
Context WithRunState(const Context& ctx, RunStatePtr run);

}  // namespace talven::agent
