/*
 * Keeps loaded strategies by id and runs them one step at a time. Execute puts the top-level steps
 * in order and passes them to ExecuteStep, which applies the confirmation rule, retries and the
 * deadline around Dispatch. Dispatch calls a tool or plugin once the policy checker agrees, or
 * goes back to ExecuteStep for the sub-steps of a subroutine, branch or loop. A Run carries the
 * context and variables of one execution through these calls. The lock mu_ guards the strategies,
 * the checker pointer and the history, and is not held while a step runs.
 */
#include "internal/strategy/interpreter.h"

#include <algorithm>
#include <mutex>

#include "internal/strategy/expand.h"
#include "pkg/base/text.h"

namespace talven::strategy {

// A step result keeps only the message, so Ended recognises this error by its exact text. Wrapping
// it on the way up would turn a pending approval into a plain failure.
const Error ErrRequiresConfirmation =
    Error::Sentinel("strategy: execution requires operator confirmation");

namespace {

const ContextKey<bool> kApprovalKey{"strategy.approval"};

// Durations from a strategy's JSON are kept within [0, one year], so that
// deadline and pause arithmetic cannot overflow.
constexpr Duration kLongest = std::chrono::hours(24 * 365);

// A negative duration becomes zero.
Duration Bounded(Duration d) { return std::clamp(d, Duration::zero(), kLongest); }

// attempt × backoff, capped by max_backoff when that is positive.
Duration Pause(const RetryPolicy& p, int64_t attempt) {
  Duration backoff = Bounded(p.backoff);
  // Tests by division before multiplying, so the product cannot overflow; the floor of one tick
  // avoids dividing by a zero backoff. With a backoff of 2s, attempt 3 waits 6s, or 5s if
  // max_backoff is 5s.
  Duration pause =
      attempt > kLongest / std::max(backoff, Duration(1)) ? kLongest : backoff * attempt;
  if (p.max_backoff > Duration::zero() && pause > p.max_backoff) pause = p.max_backoff;
  return pause;
}

// Looks through nested sub-steps, so the need for approval shows at the top-level step, before any
// of its body runs. A branch counts even if the condition on its tool call might not hold.
bool HasEffect(const Action& a) {
  if (a.type == kToolCall || a.type == kPluginCall) return true;
  if (a.type == kSubroutine || a.type == kBranch || a.type == kLoop) {
    return std::any_of(a.sub_steps.begin(), a.sub_steps.end(),
                       [](const Step& s) { return HasEffect(s.action); });
  }
  return false;
}

// The step of s with the given id, or null.
const Step* StepOf(const Strategy& s, const std::string& id) {
  for (const Step& st : s.steps) {
    if (st.id == id) return &st;
  }
  return nullptr;
}

// A step waits in vain when a step it depends on ran and did not complete.
bool Blocked(const Step& step, const std::map<std::string, std::string>& status) {
  // A dependency with no recorded status does not block: its id may name no step, or a cycle may
  // have been cut there.
  return std::any_of(step.depends_on.begin(), step.depends_on.end(), [&](const auto& dep) {
    auto it = status.find(dep);
    return it != status.end() && it->second != kCompleted;
  });
}

// Ends res when the step that ran as order[i] failed or timed out; false when
// the run goes on.
bool Ended(const Strategy& s, const std::vector<std::string>& order, size_t i, const StepResult& sr,
           ExecutionResult* res) {
  if (sr.status == kFailed) {
    if (sr.error == ErrRequiresConfirmation.message()) {
      res->status = kPendingApproval;
      res->error = sr.error;
    } else {
      res->status = kFailed;
      res->error = fmt::format("step {} failed: {}", sr.step_id, sr.error);
    }
    return true;
  }
  if (sr.status != kTimedOut) return false;
  // The run's time is up: nothing after this step can run.
  std::vector<std::string> rest;
  // Ids that name no step are left out of the message. With the order a, b, c and a time-out in b,
  // it ends in "(not run: c)".
  for (size_t j = i + 1; j < order.size(); ++j) {
    if (StepOf(s, order[j]) != nullptr) rest.push_back(order[j]);
  }
  res->status = kTimedOut;
  res->error = fmt::format("step {} timed out: {}", sr.step_id, sr.error);
  if (!rest.empty()) res->error += " (not run: " + text::Join(rest, ", ") + ")";
  return true;
}

// A run as the history keeps it: outputs are never read back from it and may
// be 1 MiB a step.
ExecutionResult WithoutOutputs(const ExecutionResult& res) {
  // The values are given by position and must follow the order of ExecutionResult's fields. The
  // two empty ones are the steps, filled in below, and the outputs.
  ExecutionResult kept{res.strategy_id, res.status,     {},        {},
                       res.duration,    res.tool_calls, res.error, res.started_at,
                       res.completed_at};
  for (const StepResult& sr : res.steps) {
    kept.steps.push_back({sr.step_id, sr.status, {}, sr.error, sr.duration, sr.retries});
  }
  return kept;
}

}  // namespace

Context ContextWithApproval(const Context& ctx) { return ctx.With(kApprovalKey, true); }
// A context without the key counts as not approved.
bool Approved(const Context& ctx) { return ctx.Get(kApprovalKey).value_or(false); }

// One run: its context (with the run's deadline), variables and limits.
struct Interpreter::Run {
  Context ctx;
  Variables vars;
  // Refers into the strategy that Execute holds, so a Run must not outlive that call. The
  // variables are a copy, and what a run writes there never reaches the stored strategy.
  const Constraints& cons;
};

// The executors are held as plain pointers and must outlive the interpreter. Either may be null; a
// step that needs it then fails.
Interpreter::Interpreter(ToolExecutor* tools, PluginExecutor* plugins,
                         std::shared_ptr<logger::Logger> log)
    : tools_(tools), plugins_(plugins), log_(std::move(log)) {}

std::shared_ptr<logger::Logger> Interpreter::Log() const { return log_ ? log_ : logger::Get(); }

// A running strategy sees the change at its next check. Null means that tool and plugin calls are
// denied.
void Interpreter::SetPolicyChecker(policy::Checker* checker) {
  MutexLock lk(mu_);
  checker_ = checker;
}

Status Interpreter::LoadStrategy(Strategy s) {
  if (s.id.empty()) return Fail("strategy: ID is required");
  if (s.goal.empty()) return Fail("strategy: Goal is required");
  auto stored = std::make_shared<const Strategy>(std::move(s));
  {
    MutexLock lk(mu_);
    // Replaces a strategy with the same id. Runs in progress keep the old one through their own
    // shared pointer.
    strategies_[stored->id] = stored;
  }
  Log()->Info("strategy loaded", "id", stored->id, "name", stored->name, "steps",
              stored->steps.size(), "source", stored->source);
  return OK();
}

Status Interpreter::LoadFromJSON(std::string_view bytes) {
  auto s = Unmarshal(bytes);
  if (!s) return Fail(s.error().Wrap("strategy: parse JSON"));
  return LoadStrategy(std::move(*s));
}

std::vector<std::shared_ptr<const Strategy>> Interpreter::ListStrategies() const {
  ReaderLock lk(mu_);
  std::vector<std::shared_ptr<const Strategy>> out;
  for (const auto& [id, s] : strategies_) out.push_back(s);
  return out;
}

// Returns a copy, oldest run first.
std::vector<ExecutionResult> Interpreter::History() const {
  ReaderLock lk(mu_);
  return {history_.begin(), history_.end()};
}

// Only an unknown id gives an error. A run that fails, times out or needs approval still returns a
// result, with its status and error set.
Result<ExecutionResult> Interpreter::Execute(const Context& ctx, const std::string& id,
                                             const Variables& input) {
  std::shared_ptr<const Strategy> s;
  {
    ReaderLock lk(mu_);
    if (auto it = strategies_.find(id); it != strategies_.end()) s = it->second;
  }
  if (!s) return Fail(Errorf("strategy: {} not found", id));

  ExecutionResult res{.strategy_id = id, .status = std::string(kRunning), .started_at = Now()};
  // The steady clock measures the duration, so a change of the system time during the run does not
  // distort it.
  auto started = SteadyClock::now();
  Run run{ctx, s->variables, s->constraints};
  // The caller's values override the strategy's variables of the same name.
  for (const auto& [k, v] : input) run.vars[k] = v;
  // Does nothing, so that cancel can be called below whether or not a deadline was set.
  CancelFunc cancel = [] {};
  if (s->constraints.max_duration > Duration::zero()) {
    std::tie(run.ctx, cancel) = Context::WithTimeout(ctx, Bounded(s->constraints.max_duration));
  }

  std::vector<std::string> order = ResolveExecutionOrder(s->steps);
  std::map<std::string, std::string> status;  // step id → status of its recorded result
  for (size_t i = 0; i < order.size(); ++i) {
    const Step* step = StepOf(*s, order[i]);
    // The order may hold ids that appear only in a depends_on list.
    if (step == nullptr) continue;
    if (Blocked(*step, status)) {
      status[step->id] = kFailed;
      continue;
    }
    res.steps.push_back(ExecuteStep(run, *step));
    const StepResult& sr = res.steps.back();
    status[step->id] = sr.status;
    // Adds one per top-level step run, whatever its action; retries and sub-steps do not add to
    // it.
    ++res.tool_calls;
    if (Ended(*s, order, i, sr, &res)) break;
    // Later steps read this as {{step.ID.output}}, with the step's id for ID. An empty output sets
    // no variable, so the placeholder then stays in the text as written. Outputs of sub-steps are
    // not published this way.
    if (!sr.output.empty()) {
      run.vars["step." + step->id + ".output"] = sr.output;
      res.outputs[step->id] = sr.output;
    }
  }
  cancel();
  // Still running means that no step ended the run; a strategy without steps completes too.
  if (res.status == kRunning) res.status = kCompleted;
  res.completed_at = Now();
  res.duration = std::chrono::duration_cast<Duration>(SteadyClock::now() - started);
  {
    MutexLock lk(mu_);
    history_.push_back(WithoutOutputs(res));
    while (history_.size() > kMaxHistory) history_.pop_front();
  }
  Log()->Info("strategy executed", "id", id, "status", res.status, "duration", res.duration,
              "tool_calls", res.tool_calls);
  return res;
}

StepResult Interpreter::ExecuteStep(Run& run, const Step& step) {
  StepResult r{.step_id = step.id};
  auto started = SteadyClock::now();
  // Every return goes through here, so the duration is set for each outcome.
  auto finish = [&](std::string_view status, std::string error, std::string output = "") {
    r.status = status;
    r.error = std::move(error);
    r.output = std::move(output);
    r.duration = std::chrono::duration_cast<Duration>(SteadyClock::now() - started);
    return r;
  };
  if (run.cons.require_confirm && !Approved(run.ctx) && HasEffect(step.action)) {
    return finish(kFailed, ErrRequiresConfirmation.message());
  }
  // Without a policy there is one attempt. max_retries limits the total number of attempts, not
  // the extra ones: with max_attempts 5 and max_retries 3 the step is tried three times, with two
  // pauses. Zero sets no limit.
  int64_t attempts = step.retry_policy ? step.retry_policy->max_attempts : 1;
  if (run.cons.max_retries > 0 && run.cons.max_retries < attempts) attempts = run.cons.max_retries;
  if (attempts <= 0) {
    return finish(kFailed, fmt::format("strategy: step {} allows no attempts", step.id));
  }
  std::string last;
  for (int64_t a = 0; a < attempts; ++a) {
    if (a > 0) {
      // A second attempt is possible only with a policy, so the dereference holds. Sleep reports
      // false when the context ends during the pause.
      if (!run.ctx.Sleep(Pause(*step.retry_policy, a)))
        return finish(kTimedOut, run.ctx.Err().message());
      r.retries = a;
    }
    // Keeps a call from being started after the deadline or a cancellation.
    if (run.ctx.Done()) return finish(kTimedOut, run.ctx.Err().message());
    auto out = Dispatch(run, step.action);
    if (out) return finish(kCompleted, "", std::move(*out));
    // A failure once the run's time is up is the time-out's doing.
    if (run.ctx.Done()) return finish(kTimedOut, run.ctx.Err().message());
    last = out.error().message();
  }
  return finish(kFailed, last);
}

Status Interpreter::PolicyCheck(const Context& ctx, std::string_view kind,
                                const std::string& target, int risk) {
  // The pointer is copied out so that the check itself runs without mu_; a slow checker does not
  // hold up loads or other runs.
  policy::Checker* checker;
  {
    ReaderLock lk(mu_);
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
  if (a.type == kToolCall) {
    // The strategy's own block list comes first, so a tool on it is refused without asking the
    // policy checker.
    const auto& blocked = run.cons.blocked_tools;
    if (std::find(blocked.begin(), blocked.end(), a.tool) != blocked.end()) {
      return Fail(Errorf("strategy: tool {} is blocked", text::Quote(a.tool)));
    }
    if (tools_ == nullptr) return Fail("strategy: no tool executor configured");
    if (auto st = PolicyCheck(run.ctx, kToolCall, a.tool, policy::kRiskMedium); !st) {
      return Fail(st.error());
    }
    // Expanded at each dispatch, so a call inside a loop sees the current loop_index.
    auto params = ExpandParams(a.params, run.vars);
    if (!params) return Fail(params.error());
    return tools_->ExecuteTool(run.ctx, a.tool, *params);
  }
  if (a.type == kPluginCall) {
    if (plugins_ == nullptr) return Fail("strategy: no plugin executor configured");
    if (auto st = PolicyCheck(run.ctx, kPluginCall, a.plugin, policy::kRiskLow); !st) {
      return Fail(st.error());
    }
    auto input = ExpandParams(a.params, run.vars);
    if (!input) return Fail(input.error());
    return plugins_->Call(run.ctx, a.plugin, a.entrypoint, *input);
  }
  // The output is that of the last sub-step, or empty if there are none. A retry of the enclosing
  // step starts again from the first sub-step.
  if (a.type == kSubroutine) {
    std::string out;
    for (const Step& sub : a.sub_steps) {
      StepResult r = ExecuteStep(run, sub);
      if (r.status != kCompleted) return Fail(Errorf("sub-step {} failed: {}", sub.id, r.error));
      out = std::move(r.output);
    }
    return out;
  }
  // Runs the first sub-step whose condition holds and looks at no later one. An empty condition
  // always matches, so such a step placed last acts as the else case. If none matches, the branch
  // succeeds with empty output.
  if (a.type == kBranch) {
    for (const Step& sub : a.sub_steps) {
      if (!sub.condition.empty()) {
        auto holds = EvalCondition(sub.condition, run.vars);
        if (!holds) return Fail(holds.error());
        if (!*holds) continue;
      }
      StepResult r = ExecuteStep(run, sub);
      if (r.status != kCompleted) {
        return Fail(Errorf("strategy: branch step {} failed: {}", sub.id, r.error));
      }
      return std::move(r.output);
    }
    return std::string();
  }
  if (a.type == kLoop) return RunLoop(run, a);
  return Fail(Errorf("strategy: unknown action type {}", text::Quote(a.type)));
}

Result<std::string> Interpreter::RunLoop(Run& run, const Action& a) {
  if (a.sub_steps.empty()) return Fail("strategy: loop requires sub_steps body");
  int64_t passes = a.loop_iterations;
  // A positive loop_iterations bounds the passes even when loop_until is set; loop_until alone
  // gets the default bound.
  if (passes <= 0) {
    if (a.loop_until.empty()) return Fail("strategy: loop requires loop_iterations or loop_until");
    passes = kDefaultLoopIterations;
  }
  // An inner loop uses the same variable name, so the outer value is put back on every way out.
  // After an inner loop in the outer loop's pass 2, loop_index is 2 again.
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
      // ExecuteStep finds the context done after this failure and reports a time-out.
      return Fail(run.ctx.Err());
    }
    run.vars["loop_index"] = std::to_string(i);
    // Tested before the body, with loop_index already set. For "{{loop_index}} == 3" the body runs
    // for 1 and 2 and the loop stops at 3, logging 2 passes; a condition that holds at once runs
    // no body.
    if (!a.loop_until.empty()) {
      auto holds = EvalCondition(a.loop_until, run.vars);
      if (!holds) {
        restore();
        return Fail(holds.error());
      }
      if (*holds) {
        Log()->Debug("loop satisfied loop_until", "strategy_step_iterations", i - 1);
        break;
      }
    }
    for (const Step& sub : a.sub_steps) {
      StepResult r = ExecuteStep(run, sub);
      if (r.status != kCompleted) {
        restore();
        return Fail(Errorf("strategy: loop iteration {} step {} failed: {}", i, sub.id, r.error));
      }
      out = std::move(r.output);
    }
  }
  restore();
  // The last sub-step's output from the last pass. Using up the passes without meeting loop_until
  // is still a success.
  return out;
}

}  // namespace talven::strategy
