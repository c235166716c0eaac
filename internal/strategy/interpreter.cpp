#include "internal/strategy/interpreter.h"

#include <algorithm>
#include <mutex>

#include "pkg/base/text.h"

namespace talven::strategy {

const Error ErrRequiresConfirmation =
    Error::Sentinel("strategy: execution requires operator confirmation");

namespace {

const ContextKey<bool> approvalKey{"strategy.approval"};

// Durations from a strategy's JSON are kept within [0, one year], so that
// deadline and pause arithmetic cannot overflow.
constexpr Duration kLongest = std::chrono::hours(24 * 365);

Duration Bounded(Duration d) { return std::clamp(d, Duration::zero(), kLongest); }

// attempt × backoff, capped by max_backoff when that is positive.
Duration Pause(const RetryPolicy& p, int64_t attempt) {
  Duration backoff = Bounded(p.Backoff);
  Duration pause =
      attempt > kLongest / std::max(backoff, Duration(1)) ? kLongest : backoff * attempt;
  if (p.MaxBackoff > Duration::zero() && pause > p.MaxBackoff) pause = p.MaxBackoff;
  return pause;
}

bool HasEffect(const Action& a) {
  if (a.Type == kToolCall || a.Type == kPluginCall) return true;
  if (a.Type == kSubroutine || a.Type == kBranch || a.Type == kLoop) {
    return std::any_of(a.SubSteps.begin(), a.SubSteps.end(),
                       [](const Step& s) { return HasEffect(s.Action); });
  }
  return false;
}

}  // namespace

Context ContextWithApproval(const Context& ctx) { return ctx.With(approvalKey, true); }
bool Approved(const Context& ctx) { return ctx.Get(approvalKey).value_or(false); }

// One run: its context (with the run's deadline), variables and limits.
struct Interpreter::Run {
  Context ctx;
  Variables vars;
  const Constraints& cons;
};

Interpreter::Interpreter(ToolExecutor* tools, PluginExecutor* plugins,
                         std::shared_ptr<logger::Logger> log)
    : tools_(tools), plugins_(plugins), log_(std::move(log)) {}

std::shared_ptr<logger::Logger> Interpreter::Log() const { return log_ ? log_ : logger::Get(); }

void Interpreter::SetPolicyChecker(policy::Checker* checker) {
  std::unique_lock lk(mu_);
  checker_ = checker;
}

Status Interpreter::LoadStrategy(Strategy s) {
  if (s.ID.empty()) return Fail("strategy: ID is required");
  if (s.Goal.empty()) return Fail("strategy: Goal is required");
  auto stored = std::make_shared<const Strategy>(std::move(s));
  {
    std::unique_lock lk(mu_);
    strategies_[stored->ID] = stored;
  }
  Log()->Info("strategy loaded", "id", stored->ID, "name", stored->Name, "steps",
              stored->Steps.size(), "source", stored->Source);
  return OK();
}

Status Interpreter::LoadFromJSON(std::string_view bytes) {
  auto s = Unmarshal(bytes);
  if (!s) return Fail(s.error().Wrap("strategy: parse JSON"));
  return LoadStrategy(std::move(*s));
}

std::vector<std::shared_ptr<const Strategy>> Interpreter::ListStrategies() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<const Strategy>> out;
  for (const auto& [id, s] : strategies_) out.push_back(s);
  return out;
}

std::vector<ExecutionResult> Interpreter::History() const {
  std::shared_lock lk(mu_);
  return {history_.begin(), history_.end()};
}

Result<ExecutionResult> Interpreter::Execute(const Context& ctx, const std::string& id,
                                             const Variables& input) {
  std::shared_ptr<const Strategy> s;
  {
    std::shared_lock lk(mu_);
    if (auto it = strategies_.find(id); it != strategies_.end()) s = it->second;
  }
  if (!s) return Fail(Errorf("strategy: {} not found", id));

  ExecutionResult res{.StrategyID = id, .Status = std::string(kRunning), .StartedAt = Now()};
  auto started = SteadyClock::now();
  Run run{ctx, s->Variables, s->Constraints};
  for (const auto& [k, v] : input) run.vars[k] = v;
  CancelFunc cancel = [] {};
  if (s->Constraints.MaxDuration > Duration::zero()) {
    std::tie(run.ctx, cancel) = Context::WithTimeout(ctx, Bounded(s->Constraints.MaxDuration));
  }

  std::vector<std::string> order = ResolveExecutionOrder(s->Steps);
  std::map<std::string, std::string> status;  // step id → status of its recorded result
  auto step_of = [&](const std::string& sid) -> const Step* {
    for (const Step& st : s->Steps) {
      if (st.ID == sid) return &st;
    }
    return nullptr;
  };
  for (size_t i = 0; i < order.size(); ++i) {
    const Step* step = step_of(order[i]);
    if (step == nullptr) continue;
    bool blocked = std::any_of(step->DependsOn.begin(), step->DependsOn.end(), [&](auto& dep) {
      auto it = status.find(dep);
      return it != status.end() && it->second != kCompleted;
    });
    if (blocked) {
      status[step->ID] = kFailed;
      continue;
    }
    res.Steps.push_back(ExecuteStep(run, *step));
    const StepResult& sr = res.Steps.back();
    status[step->ID] = sr.Status;
    ++res.ToolCalls;
    if (sr.Status == kFailed) {
      if (sr.Error == ErrRequiresConfirmation.message()) {
        res.Status = kPendingApproval;
        res.Error = sr.Error;
      } else {
        res.Status = kFailed;
        res.Error = fmt::format("step {} failed: {}", step->ID, sr.Error);
      }
      break;
    }
    if (sr.Status == kTimedOut) {
      // The run's time is up: nothing after this step can run.
      std::vector<std::string> rest;
      for (size_t j = i + 1; j < order.size(); ++j) {
        if (step_of(order[j]) != nullptr) rest.push_back(order[j]);
      }
      res.Status = kTimedOut;
      res.Error = fmt::format("step {} timed out: {}", step->ID, sr.Error);
      if (!rest.empty()) res.Error += " (not run: " + text::Join(rest, ", ") + ")";
      break;
    }
    if (!sr.Output.empty()) {
      run.vars["step." + step->ID + ".output"] = sr.Output;
      res.Outputs[step->ID] = sr.Output;
    }
  }
  cancel();
  if (res.Status == kRunning) res.Status = kCompleted;
  res.CompletedAt = Now();
  res.Duration = std::chrono::duration_cast<Duration>(SteadyClock::now() - started);
  {
    // Outputs are never read back from the history and may be 1 MiB a step.
    ExecutionResult kept{res.StrategyID, res.Status,    {},        {},
                         res.Duration,   res.ToolCalls, res.Error, res.StartedAt,
                         res.CompletedAt};
    for (const StepResult& sr : res.Steps) {
      kept.Steps.push_back({sr.StepID, sr.Status, {}, sr.Error, sr.Duration, sr.Retries});
    }
    std::unique_lock lk(mu_);
    history_.push_back(std::move(kept));
    while (history_.size() > kMaxHistory) history_.pop_front();
  }
  Log()->Info("strategy executed", "id", id, "status", res.Status, "duration", res.Duration,
              "tool_calls", res.ToolCalls);
  return res;
}

StepResult Interpreter::ExecuteStep(Run& run, const Step& step) {
  StepResult r{.StepID = step.ID};
  auto started = SteadyClock::now();
  auto finish = [&](std::string_view status, std::string error, std::string output = "") {
    r.Status = status;
    r.Error = std::move(error);
    r.Output = std::move(output);
    r.Duration = std::chrono::duration_cast<Duration>(SteadyClock::now() - started);
    return r;
  };
  if (run.cons.RequireConfirm && !Approved(run.ctx) && HasEffect(step.Action)) {
    return finish(kFailed, ErrRequiresConfirmation.message());
  }
  int64_t attempts = step.RetryPolicy ? step.RetryPolicy->MaxAttempts : 1;
  if (run.cons.MaxRetries > 0 && run.cons.MaxRetries < attempts) attempts = run.cons.MaxRetries;
  if (attempts <= 0) {
    return finish(kFailed, fmt::format("strategy: step {} allows no attempts", step.ID));
  }
  std::string last;
  for (int64_t a = 0; a < attempts; ++a) {
    if (a > 0) {
      if (!run.ctx.Sleep(Pause(*step.RetryPolicy, a)))
        return finish(kTimedOut, run.ctx.Err().message());
      r.Retries = a;
    }
    if (run.ctx.Done()) return finish(kTimedOut, run.ctx.Err().message());
    auto out = Dispatch(run, step.Action);
    if (out) return finish(kCompleted, "", std::move(*out));
    // A failure once the run's time is up is the time-out's doing.
    if (run.ctx.Done()) return finish(kTimedOut, run.ctx.Err().message());
    last = out.error().message();
  }
  return finish(kFailed, last);
}

Status Interpreter::PolicyCheck(const Context& ctx, std::string_view kind,
                                const std::string& target, int risk) {
  policy::Checker* checker;
  {
    std::shared_lock lk(mu_);
    checker = checker_;
  }
  if (checker == nullptr) {
    return Fail(Errorf("strategy: {} {} denied: policy checker not configured (fail-closed)", kind,
                       target));
  }
  policy::Decision d =
      checker->Check(ctx, policy::Action{.kind = std::string(kind),
                                         .caller = {.kind = std::string(policy::kCallerStrategy)},
                                         .target = target,
                                         .risk = risk});
  if (!d.allowed) {
    return Fail(
        Errorf("strategy: {} {} denied by policy: {} (rule: {})", kind, target, d.reason, d.rule));
  }
  return OK();
}

Result<std::string> Interpreter::Dispatch(Run& run, const Action& a) {
  if (a.Type == kToolCall) {
    const auto& blocked = run.cons.BlockedTools;
    if (std::find(blocked.begin(), blocked.end(), a.Tool) != blocked.end()) {
      return Fail(Errorf("strategy: tool {} is blocked", text::Quote(a.Tool)));
    }
    if (tools_ == nullptr) return Fail("strategy: no tool executor configured");
    if (auto st = PolicyCheck(run.ctx, kToolCall, a.Tool, policy::kRiskMedium); !st) {
      return Fail(st.error());
    }
    return tools_->ExecuteTool(run.ctx, a.Tool, ExpandParams(a.Params, run.vars));
  }
  if (a.Type == kPluginCall) {
    if (plugins_ == nullptr) return Fail("strategy: no plugin executor configured");
    if (auto st = PolicyCheck(run.ctx, kPluginCall, a.Plugin, policy::kRiskLow); !st) {
      return Fail(st.error());
    }
    return plugins_->Call(run.ctx, a.Plugin, a.Entrypoint, ExpandParams(a.Params, run.vars));
  }
  if (a.Type == kSubroutine) {
    std::string out;
    for (const Step& sub : a.SubSteps) {
      StepResult r = ExecuteStep(run, sub);
      if (r.Status != kCompleted) return Fail(Errorf("sub-step {} failed: {}", sub.ID, r.Error));
      out = std::move(r.Output);
    }
    return out;
  }
  if (a.Type == kBranch) {
    for (const Step& sub : a.SubSteps) {
      if (!sub.Condition.empty() && !EvalCondition(sub.Condition, run.vars)) continue;
      StepResult r = ExecuteStep(run, sub);
      if (r.Status != kCompleted) {
        return Fail(Errorf("strategy: branch step {} failed: {}", sub.ID, r.Error));
      }
      return std::move(r.Output);
    }
    return std::string();
  }
  if (a.Type == kLoop) return RunLoop(run, a);
  return Fail(Errorf("strategy: unknown action type {}", text::Quote(a.Type)));
}

Result<std::string> Interpreter::RunLoop(Run& run, const Action& a) {
  if (a.SubSteps.empty()) return Fail("strategy: loop requires sub_steps body");
  int64_t passes = a.LoopIterations;
  if (passes <= 0) {
    if (a.LoopUntil.empty()) return Fail("strategy: loop requires loop_iterations or loop_until");
    passes = kDefaultLoopIterations;
  }
  auto saved = run.vars.find("loop_index") != run.vars.end()
                   ? std::optional<std::string>(run.vars["loop_index"])
                   : std::nullopt;
  auto restore = [&] {
    if (saved) {
      run.vars["loop_index"] = *saved;
    } else {
      run.vars.erase("loop_index");
    }
  };
  std::string out;
  for (int64_t i = 1; i <= passes; ++i) {
    if (run.ctx.Done()) {
      restore();
      return Fail(run.ctx.Err());
    }
    run.vars["loop_index"] = std::to_string(i);
    if (!a.LoopUntil.empty() && EvalCondition(a.LoopUntil, run.vars)) {
      Log()->Debug("loop satisfied loop_until", "strategy_step_iterations", i - 1);
      break;
    }
    for (const Step& sub : a.SubSteps) {
      StepResult r = ExecuteStep(run, sub);
      if (r.Status != kCompleted) {
        restore();
        return Fail(Errorf("strategy: loop iteration {} step {} failed: {}", i, sub.ID, r.Error));
      }
      out = std::move(r.Output);
    }
  }
  restore();
  return out;
}

}  // namespace talven::strategy
