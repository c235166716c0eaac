// The execute stage: the step cap, the step loop with its ledger, the retry of
// a step whose context was too long, the synthesis of tool-only results, and
// the streamed model call of model and skill steps.
#include <fmt/format.h>

#include "internal/agent/run/run.h"
#include "internal/agent/run/stage_text.h"
#include "internal/model/router.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Runs a plan's steps in order and joins what they return into the run's answer. Execute caps the
// list, sends each step through ExecuteStepWithFallback to DispatchStep, and files the outcome
// with NoteStepDone or NoteStepFailed. Two stores grow side by side: the tally keeps raw results
// for the answer, while ledger_ keeps the entries handed to later model and skill steps. A failed
// step does not end the loop, but a stop or a finished context does. If only tool steps gave text,
// one more model call over the ledger words the answer.
constexpr std::string_view kContextRetryFailed =
    "上下文超出模型窗口，且缩小台账重试一次仍失败（可减少附件或换用更大窗口的模型）";

std::string JoinResults(const std::vector<std::string>& results) {
  return text::Join(results, "\n\n");
}

}  // namespace

// What the loop knows of the steps that succeeded and the last that failed
// (the ledger of their results is the run's).
struct Run::StepTally {
  // In step order, blank results included, so the joined text can hold empty parts.
  std::vector<std::string> results;
  bool data = false;  // some result is not blank
  bool text = false;  // some non-tool step gave a non-blank result
  // Counts steps, not attempts: a step retried with a smaller ledger adds one.
  int ran = 0;
  int succeeded = 0;
  std::optional<Error> last_err;
  std::string last_step;  // "step <id> (<executor>)" of the last failure
};

// Returns how many leading steps may run and marks the rest skipped in place. With a cap of 3 and
// 5 steps, indices 3 and 4 are skipped and 3 is returned.
size_t Run::CapPlanSteps(Plan& plan) {
  int64_t cap = PlanStepCap(deps());
  size_t n = plan.steps.size();
  // A cap of zero means no limit; without the first test it would skip the whole plan.
  if (cap <= 0 || static_cast<size_t>(cap) >= n) return n;
  for (size_t i = static_cast<size_t>(cap); i < n; ++i) {
    plan.steps[i].status = std::string(kStepSkipped);
    plan.steps[i].result = "step budget exceeded";
  }
  logger::Warn("[AGENT] plan truncated by step budget", "max_steps", cap, "planned_steps",
               static_cast<int64_t>(n));
  return static_cast<size_t>(cap);
}

RunOutput Run::Execute(Plan& plan) {
  const Time start = now();
  plan.status = std::string(kStepRunning);
  // The planned count, kept for the failure log; the loop itself runs to n, which the cap may have
  // lowered.
  const size_t total = plan.steps.size();
  const size_t n = CapPlanSteps(plan);
  // Asked before each step and again after a failed one, since the stop may be what made the step
  // fail; such a step is not reported as a failure of its own.
  auto stopped = [&]() -> std::optional<Error> {
    if (run_) {
      if (auto s = run_->stop_error()) return s->ToError();
    }
    return std::nullopt;
  };

  StepTally t;
  for (size_t i = 0; i < n; ++i) {
    Step& step = plan.steps[i];
    if (auto stop = stopped()) return RunOutput{JoinResults(t.results), Fail(*stop)};
    // Unlike a stop, which hands back the results so far, an ended context returns no text.
    if (ctx_.Done()) return RunOutput{"", Fail(ctx_.Err())};
    step.status = std::string(kStepRunning);
    StepOutcome out = ExecuteStepWithFallback(step);
    ++t.ran;
    if (!out.result) {
      if (auto stop = stopped()) return RunOutput{JoinResults(t.results), Fail(*stop)};
      NoteStepFailed(step, out, i + 1, total, &t);
      continue;
    }
    NoteStepDone(step, out, &t);
  }

  // Writes the record of the whole stage, beside those of its steps. Its count is n, so failed
  // steps are included: 3 run with 1 failed still reads "executed 3 steps".
  const auto executed = [&](bool ok, std::string err) {
    rt_.RecordResult(ExecutionResult{
        .phase = std::string(kPhaseExecute),
        .output = fmt::format("executed {} steps", n),
        .success = ok,
        .timestamp = start,
        .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count(),
        .error = std::move(err)});
  };
  // Steps ran and none succeeded: the run failed, naming the last failure.
  if (t.ran > 0 && t.succeeded == 0 && t.last_err) {
    // last_step already begins with "step", so two failures read "all 2 steps failed; last step 2
    // (llm)". A plan without steps does not come here and completes with an empty answer.
    Error err = t.last_err->Wrap(fmt::format("all {} steps failed; last {}", t.ran, t.last_step));
    executed(false, err.message());
    return RunOutput{"", Fail(err)};
  }

  std::string answer = JoinResults(t.results);
  // Raw tool output alone is no reply to the user. One non-blank model or skill result is enough
  // to keep the joined text, and when all results are blank there is nothing to synthesize.
  if (!t.text && t.data) {
    Synthesis syn = SynthesizeFallback();
    // The error is set only for a stopped run. Any other synthesis failure leaves the joined tool
    // results as the answer.
    if (syn.err) return RunOutput{answer, Fail(*syn.err)};
    if (syn.produced) answer = std::move(syn.answer);
  }
  plan.status = std::string(kStepCompleted);
  executed(true, "");
  return RunOutput{std::move(answer), OK()};
}

// Needs an outcome that holds an error. The plan step and the record keep the full message; the
// event and the log get shortened ones.
void Run::NoteStepFailed(Step& step, const StepOutcome& out, size_t position, size_t total,
                         StepTally* t) {
  const std::string msg = out.result.error().message();
  step.status = std::string(kStepFailed);
  step.result = msg;
  rt_.RecordResult(ExecutionResult{.phase = std::string(kPhaseExecute),
                                   .output = msg,
                                   .success = false,
                                   .timestamp = now(),
                                   .error = msg});
  t->last_step = fmt::format("step {} ({})", step.id, out.executor);
  EmitEvent(sink_, ErrorEvent{.error = fmt::format("{}: {}", t->last_step,
                                                   text::CutRunes(msg, kStepErrorEventMax))});
  logger::Warn("[AGENT] step failed", "step_index", static_cast<int64_t>(position), "total_steps",
               static_cast<int64_t>(total), "step_id", step.id, "executor", out.executor, "error",
               text::CutRunes(msg, kStepErrorLogMax));
  t->last_err = out.result.error();
}

// Needs an outcome that holds a result, which goes to the plan step, the tally, the ledger and the
// runtime's record.
void Run::NoteStepDone(Step& step, const StepOutcome& out, StepTally* t) {
  const std::string& result = *out.result;
  step.status = std::string(kStepCompleted);
  step.result = result;
  t->results.push_back(result);
  ++t->succeeded;
  if (!text::TrimSpace(result).empty()) {
    t->data = true;
    // Relies on the prefix DispatchStep gives tool steps; changing it there alone would make tool
    // output count as text and suppress the synthesis.
    if (!out.executor.starts_with("tool:")) t->text = true;
  }
  ledger_.push_back(LedgerEntry(step.id, out.executor, result));
  rt_.RecordResult(ExecutionResult{
      .phase = std::string(kPhaseExecute), .output = result, .success = true, .timestamp = now()});
}

// Makes at most two attempts, the second only when the model reported that its context was too
// long.
Run::StepOutcome Run::ExecuteStepWithFallback(const Step& step) {
  std::vector<std::string> trimmed = PreTrimLedger(step);
  StepOutcome first = DispatchStep(step, trimmed);
  // Tool steps are not given the ledger, so a smaller one could not help, and a second call would
  // repeat the tool's effects.
  if (!step.tool.empty() || first.result || !Is(first.result.error(), model::ErrContextTooLong)) {
    return first;
  }
  logger::Warn("[AGENT] step context too long, retrying with reduced ledger", "step_id", step.id,
               "executor", first.executor, "ledger_entries", static_cast<int64_t>(trimmed.size()));
  StepOutcome retry = DispatchStep(step, ReducedLedger(trimmed));
  if (!retry.result && Is(retry.result.error(), model::ErrContextTooLong)) {
    const Error& cause = retry.result.error();
    // The wrapped error is built before the assignment replaces the one that cause refers to.
    retry.result = Fail(cause.Wrap(fmt::format("{}", kContextRetryFailed)));
  }
  return StepOutcome{first.executor, std::move(retry.result)};
}

// Guesses the next prompt's size as the last measured prompt plus the newest ledger entry, and
// trims ahead of a call likely to overflow. With a window of 8000, a last prompt of 5500 and an
// entry of 500, 24000 meets 24000 and the ledger is trimmed; one token less keeps it whole.
std::vector<std::string> Run::PreTrimLedger(const Step& step) {
  const std::vector<std::string>& ledger = ledger_;
  if (!step.tool.empty() || ledger.empty()) return ledger;
  int64_t window = CompressSignalFor().window_tokens;
  int64_t last = run_ ? run_->LastPromptTokens() : 0;
  // Without a known window or an earlier measured prompt there is nothing to project from.
  if (window <= 0 || last <= 0) return ledger;
  int64_t projected = last + EstimateTokens(ledger.back());
  // At least three quarters of the window.
  if (projected * 4 < window * 3) return ledger;
  logger::Info("[AGENT] ledger pre-trimmed to fit the model window", "step_id", step.id,
               "projected_tokens", projected, "window", window);
  // Only the newest entry survives, itself shortened; ledger_ stays complete for later steps and
  // the synthesis.
  return {text::CutRunes(ledger.back(), kLedgerRetryEntryMax)};
}

// A tool name wins over a skill name, and a step with neither goes to the model. The executor
// label is set here and reused in events, logs and the ledger.
Run::StepOutcome Run::DispatchStep(const Step& step, const std::vector<std::string>& ledger) {
  if (!step.tool.empty()) {
    EmitEvent(sink_, ToolCallEvent{.tool = step.tool,
                                   .args = HasArgs(step) ? step.args : json::Map::object()});
    Result<std::string> r = rt_.ExecuteTool(ctx_, step.tool, step.args);
    // No result event follows a failed tool; its error travels in the outcome to the caller.
    if (r) {
      EmitEvent(sink_, ToolResultEvent{.tool = step.tool,
                                       .result = text::CutRunes(*r, kToolResultEventMax)});
    }
    return StepOutcome{"tool:" + step.tool, std::move(r)};
  }
  if (!step.skill.empty()) {
    return StepOutcome{"skill:" + step.skill,
                       sink_ ? ExecuteSkillStream(step.skill, step.description, ledger)
                             : ExecuteSkill(step.skill, step.description, ledger)};
  }
  return StepOutcome{"llm", sink_ ? ExecuteLlmStepStream(step.description, ledger)
                                  : ExecuteLlmStep(step.description, ledger)};
}

// Ends in one of three ways: an answer, a stop error, or an empty value that tells Execute to keep
// the joined results.
Run::Synthesis Run::SynthesizeFallback() {
  Result<std::string> r = sink_ ? ExecuteLlmStepStream(kSynthesisDescription, ledger_)
                                : ExecuteLlmStep(kSynthesisDescription, ledger_);
  if (r) return Synthesis{.answer = std::move(*r), .produced = true};
  if (run_) {
    if (auto s = run_->stop_error()) return Synthesis{.err = s->ToError()};
  }
  logger::Warn("[AGENT] synthesis step failed", "error",
               text::CutRunes(r.error().message(), kStepErrorLogMax));
  return Synthesis{};
}

Result<std::string> Run::StreamChat(std::vector<model::Message> messages) {
  model::Router* r = deps().router;
  if (r == nullptr) return Fail(ErrNoRouter);
  model::ChatRequest req;
  req.model = ModelFrom(ctx_);
  req.messages = std::move(messages);
  // The true flag sends the content to the sink piece by piece as it arrives.
  auto streamed = StreamAnswer(*r, std::move(req), true);
  if (!streamed) return Fail(streamed.error());
  // An empty answer counts as a failure here, so the step is marked failed instead of completing
  // blank.
  if (streamed->text.empty()) return Fail("model returned empty stream");
  return std::move(streamed->text);
}

}  // namespace talven::agent
