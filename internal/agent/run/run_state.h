// One run of the agent runtime as the run table holds it: its budget, token
// accounting and stop control (RunState), the error of a stopped run
// (StopError), the run ids, and the context carriers through which callers
// hand in a run id and a model override and through which every stage and
// tool of a run finds the run it belongs to.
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

// The limits of one run; 0 in any of them means no limit.
struct RunBudget {
  int64_t max_steps = 0;  // plan steps
  int64_t max_tokens = 0;
  Duration max_duration{0};
  int64_t subagent_steps = 0;
  bool operator==(const RunBudget&) const = default;
};

// The token usage of a run.
struct UsageStat {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t calls = 0;

  // {"prompt_tokens","completion_tokens","total_tokens","cache_hit_tokens"?,
  // "reasoning_tokens"?,"calls"?}: the last three left out when 0.
  json::Object ToJSON() const;
  bool operator==(const UsageStat&) const = default;
};

// The error of a stopped run. It travels as an Error (ToError) that carries
// the stop as a typed detail and wraps ErrRunStopped, so callers find it
// through any wrapping with Is and read it back with AsStopError.
struct StopError {
  std::string run_id;
  std::string reason;
  std::string detail;

  // The detail, else "运行已中止（<reason>，run <id>）".
  std::string Message() const;
  Error ToError() const;
  // {"run_id","reason","detail"?}
  json::Object ToJSON() const;
};

// The identity every StopError carries.
extern const Error ErrRunStopped;  // "agent: run stopped"

// A caller-given run id that an active run already holds.
extern const Error ErrRunIDInUse;  // "agent: run id already in use"

// The StopError that err is or wraps, if any.
std::optional<StopError> AsStopError(const Error& err);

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

// "run-" and 12 lower-case hex digits of 6 random bytes; "run-<unix nanos>"
// when the random source fails.
std::string NewRunID();
// 1 to 64 bytes, each printable ASCII other than blank.
bool ValidRunID(std::string_view id);
// ctx carrying id when it is valid; ctx unchanged otherwise.
Context WithRunID(const Context& ctx, std::string_view id);
// ctx carrying name (untrimmed) when it is not blank; ctx unchanged otherwise.
Context WithModel(const Context& ctx, std::string_view name);
// ctx carrying the working-memory session a run uses (trimmed) when it is not
// blank; ctx unchanged otherwise. Runs without one use "default".
Context WithSession(const Context& ctx, std::string_view id);

// The model override ("" when none), the caller's run id ("" when none) and
// the active run (null when the caller is not inside a run).
std::string ModelFrom(const Context& ctx);
std::string RunIDFrom(const Context& ctx);
// The caller's session, else "default".
std::string SessionFrom(const Context& ctx);
RunStatePtr RunStateFrom(const Context& ctx);
// ctx carrying run.
Context WithRunState(const Context& ctx, RunStatePtr run);

}  // namespace talven::agent
