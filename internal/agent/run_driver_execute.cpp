// The execute stage: the step cap, the step loop with its ledger, the retry of
// a step whose context was too long, the synthesis of tool-only results, and
// the streamed model call of model and skill steps.
#include <fmt/format.h>

#include "internal/agent/run_driver.h"
#include "internal/model/router.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Wrapped around the error when the retry with a reduced ledger is also refused as too long.
constexpr std::string_view kContextRetryFailed =
    "上下文超出模型窗口，且缩小台账重试一次仍失败（可减少附件或换用更大窗口的模型）";

std::string JoinResults(const std::vector<std::string>& results) {
  return text::Join(results, "\n\n");
}

// What the loop knows of the steps that succeeded and the last that failed.
struct StepTally {
  // The full outputs, joined into the answer; the ledger below holds the entries made from them
  // for later steps to read.
  std::vector<std::string> results;
  std::vector<std::string> ledger;
  bool data = false;  // some result is not blank
  bool text = false;  // some non-tool step gave a non-blank result
  // Counts steps that were dispatched and came back, failed ones included, except a failure met
  // after a stop.
  int ran = 0;
  int succeeded = 0;
  std::optional<Error> lastErr;
  std::string lastStep;  // "step <id> (<executor>)" of the last failure
};

}  // namespace

// Returns how many steps may run; a cap of zero or less sets no limit. With a cap of 3 and five
// steps, the last two are marked skipped and 3 is returned. The steps stay in the plan, so callers
// must loop to the returned count and not to Steps.size().
size_t RunDriver::capPlanSteps(Plan& plan) {
  int64_t cap = planStepCap();
  size_t n = plan.Steps.size();
  if (cap <= 0 || static_cast<size_t>(cap) >= n) return n;
  for (size_t i = static_cast<size_t>(cap); i < n; ++i) {
    plan.Steps[i].Status = std::string(kStepSkipped);
    plan.Steps[i].Result = "step budget exceeded";
  }
  logger::Warn("[AGENT] plan truncated by step budget", "max_steps", cap, "planned_steps",
               static_cast<int64_t>(n));
  return static_cast<size_t>(cap);
}

// Runs the steps in order. A failed step does not end the run, and later steps still get their
// turn; a stop, an ended context or the failure of every step does. The output can carry text
// along with an error, as when a stop comes after some results.
RunOutput RunDriver::execute(const Context& ctx, Plan& plan, const ContentParts& parts,
                             const EmitFunc& sink) {
  const Time start = now();
  plan.Status = std::string(kStepRunning);
  // The planned count, for the log only; n is what bounds the loop.
  const size_t total = plan.Steps.size();
  const size_t n = capPlanSteps(plan);
  RunStatePtr run = runStateFrom(ctx);
  // Asked again at each point of use, since a stop can come while a step is running. Without run
  // state there is no stop to find.
  auto stopped = [&]() -> std::optional<Error> {
    if (run) {
      if (auto s = run->stopError()) return s->ToError();
    }
    return std::nullopt;
  };

  StepTally t;
  for (size_t i = 0; i < n; ++i) {
    Step& step = plan.Steps[i];
    // The stop is checked before the context, so when both hold, the run ends with the reason of
    // the stop and keeps the results so far. An ended context alone returns no text.
    if (auto stop = stopped()) return RunOutput{JoinResults(t.results), Fail(*stop)};
    if (ctx.Done()) return RunOutput{"", Fail(ctx.Err())};
    step.Status = std::string(kStepRunning);
    StepOutcome out = executeStepWithFallback(ctx, run.get(), step, parts, t.ledger, sink);
    ++t.ran;
    if (!out.result) {
      // A step that fails once the run is stopped is taken as part of the stop: no step failure is
      // recorded and no error event is sent.
      if (auto stop = stopped()) return RunOutput{JoinResults(t.results), Fail(*stop)};
      const std::string msg = out.result.error().message();
      step.Status = std::string(kStepFailed);
      // The step and the recorded result keep the whole message; only the event and the log line
      // cut it.
      step.Result = msg;
      rt_.recordResult(ExecutionResult{.Phase = std::string(kPhaseExecute),
                                       .Output = msg,
                                       .Success = false,
                                       .Timestamp = now(),
                                       .Error = msg});
      t.lastStep = fmt::format("step {} ({})", step.ID, out.executor);
      emitEvent(sink, StreamEvent{.Kind = std::string(kEventError),
                                  .Error = fmt::format("{}: {}", t.lastStep,
                                                       text::CutRunes(msg, stepErrorEventMax))});
      logger::Warn("[AGENT] step failed", "step_index", static_cast<int64_t>(i + 1), "total_steps",
                   static_cast<int64_t>(total), "step_id", step.ID, "executor", out.executor,
                   "error", text::CutRunes(msg, stepErrorLogMax));
      t.lastErr = out.result.error();
      // Nothing goes into the ledger for a failed step, so later steps are not told of it.
      continue;
    }
    const std::string& result = *out.result;
    step.Status = std::string(kStepCompleted);
    step.Result = result;
    t.results.push_back(result);
    ++t.succeeded;
    // A blank result still counts as a success and joins the results, but it sets neither flag and
    // so cannot call for a synthesis by itself.
    if (!text::TrimSpace(result).empty()) {
      t.data = true;
      // Relies on the executor names made in dispatchStep; a change of the "tool:" prefix there
      // must be made here too.
      if (!out.executor.starts_with("tool:")) t.text = true;
    }
    t.ledger.push_back(ledgerEntry(step.ID, out.executor, result));
    rt_.recordResult(ExecutionResult{.Phase = std::string(kPhaseExecute),
                                     .Output = result,
                                     .Success = true,
                                     .Timestamp = now()});
  }

  // The closing record of the stage, dated at its start with the time it took. The count is n, the
  // steps allowed by the cap, whether or not they succeeded.
  const auto executed = [&](bool ok, std::string err) {
    rt_.recordResult(ExecutionResult{
        .Phase = std::string(kPhaseExecute),
        .Output = fmt::format("executed {} steps", n),
        .Success = ok,
        .Timestamp = start,
        .DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count(),
        .Error = std::move(err)});
  };
  // Steps ran and none succeeded: the run failed, naming the last failure.
  if (t.ran > 0 && t.succeeded == 0 && t.lastErr) {
    // Two failed steps give "all 2 steps failed; last step 2 (llm)" when the second was a plain
    // model step. A plan without steps does not get here and ends as a success with an empty
    // answer.
    Error err = t.lastErr->Wrap(fmt::format("all {} steps failed; last {}", t.ran, t.lastStep));
    executed(false, err.message());
    return RunOutput{"", Fail(err)};
  }

  std::string answer = JoinResults(t.results);
  // Raw tool output is not yet an answer, so one more model call writes it. Once a skill or model
  // step has given text, that text stands and the results are only joined.
  if (!t.text && t.data) {
    Synthesis syn = synthesizeFallback(ctx, run.get(), parts, t.ledger, sink);
    if (syn.err) return RunOutput{answer, Fail(*syn.err)};
    // When the synthesis fails for any reason but a stop, the joined tool results remain the
    // answer.
    if (syn.produced) answer = std::move(syn.answer);
  }
  plan.Status = std::string(kStepCompleted);
  executed(true, "");
  return RunOutput{std::move(answer), OK()};
}

// Runs a step and, for skill and model steps only, tries once more when the context was too long.
// A tool step is not repeated, and any other error goes straight back.
RunDriver::StepOutcome RunDriver::executeStepWithFallback(const Context& ctx, RunState* run,
                                                          const Step& step,
                                                          const ContentParts& parts,
                                                          const std::vector<std::string>& ledger,
                                                          const EmitFunc& sink) {
  std::vector<std::string> trimmed = preTrimLedger(ctx, run, step, ledger);
  StepOutcome first = dispatchStep(ctx, step, parts, sink, trimmed);
  if (!step.Tool.empty() || first.result || !Is(first.result.error(), model::ErrContextTooLong)) {
    return first;
  }
  logger::Warn("[AGENT] step context too long, retrying with reduced ledger", "step_id", step.ID,
               "executor", first.executor, "ledger_entries", static_cast<int64_t>(trimmed.size()));
  // Reduced from the trimmed ledger and not the full one, so the second prompt does not bring back
  // entries the first already left out.
  StepOutcome retry = dispatchStep(ctx, step, parts, sink, reducedLedger(trimmed));
  if (!retry.result && Is(retry.result.error(), model::ErrContextTooLong)) {
    const Error& cause = retry.result.error();
    retry.result = Fail(cause.Wrap(fmt::format("{}", kContextRetryFailed)));
  }
  return StepOutcome{first.executor, std::move(retry.result)};
}

// Shrinks the ledger before the call when the next prompt is likely to come near the window. Tool
// steps, an unknown window and a run with no prompt count yet get it unchanged.
std::vector<std::string> RunDriver::preTrimLedger(const Context& ctx, RunState* run,
                                                  const Step& step,
                                                  const std::vector<std::string>& ledger) {
  if (!step.Tool.empty() || ledger.empty()) return ledger;
  int64_t window = compressSignal(ctx).WindowTokens;
  int64_t last = run != nullptr ? run->lastPromptTokens() : 0;
  if (window <= 0 || last <= 0) return ledger;
  // The last prompt plus the newest entry stands for the next prompt. With a window of 8000, a
  // last prompt of 5000 and an entry of 1000 tokens, 6000 * 4 equals 8000 * 3 and the ledger is
  // trimmed; at 5999 it is left alone.
  int64_t projected = last + estimateTokens(ledger.back());
  // At least three quarters of the window.
  if (projected * 4 < window * 3) return ledger;
  logger::Info("[AGENT] ledger pre-trimmed to fit the model window", "step_id", step.ID,
               "projected_tokens", projected, "window", window);
  // Only the newest entry survives, itself cut.
  return {text::CutRunes(ledger.back(), ledgerRetryEntryMax)};
}

// A tool takes precedence over a skill, and a step with neither is a plain model step. Tools get
// no ledger. The executor name returned here ends up in the ledger, the logs and the error events.
RunDriver::StepOutcome RunDriver::dispatchStep(const Context& ctx, const Step& step,
                                               const ContentParts& parts, const EmitFunc& sink,
                                               const std::vector<std::string>& ledger) {
  if (!step.Tool.empty()) {
    // Steps without arguments are announced with an empty object, so a listener always gets an
    // object.
    emitEvent(sink, StreamEvent{.Kind = std::string(kEventToolCall),
                                .Tool = step.Tool,
                                .Args = HasArgs(step) ? step.Args : json::Map::object()});
    Result<std::string> r = rt_.executeTool(ctx, step.Tool, step.Args);
    if (r) {
      // Only the event is cut; the caller gets the full result. For a failed tool no result event
      // is sent, and execute sends the error event instead.
      emitEvent(sink, StreamEvent{.Kind = std::string(kEventToolResult),
                                  .Tool = step.Tool,
                                  .Result = text::CutRunes(*r, toolResultEventMax)});
    }
    return StepOutcome{"tool:" + step.Tool, std::move(r)};
  }
  if (!step.Skill.empty()) {
    return StepOutcome{
        "skill:" + step.Skill,
        sink ? executeSkillStream(ctx, step.Skill, step.Description, parts, ledger, sink)
             : executeSkill(ctx, step.Skill, step.Description, parts, ledger)};
  }
  return StepOutcome{"llm", sink ? executeLLMStepStream(ctx, step.Description, parts, ledger, sink)
                                 : executeLLMStep(ctx, step.Description, parts, ledger)};
}

// Has three outcomes: an answer with produced set, an error when the run was stopped, and neither
// when the call merely failed, which tells execute to keep what it has.
RunDriver::Synthesis RunDriver::synthesizeFallback(const Context& ctx, RunState* run,
                                                   const ContentParts& parts,
                                                   const std::vector<std::string>& ledger,
                                                   const EmitFunc& sink) {
  Result<std::string> r =
      sink ? executeLLMStepStream(ctx, kSynthesisDescription, parts, ledger, sink)
           : executeLLMStep(ctx, kSynthesisDescription, parts, ledger);
  if (r) return Synthesis{.answer = std::move(*r), .produced = true};
  if (run != nullptr) {
    if (auto s = run->stopError()) return Synthesis{.err = s->ToError()};
  }
  logger::Warn("[AGENT] synthesis step failed", "error",
               text::CutRunes(r.error().message(), stepErrorLogMax));
  return Synthesis{};
}

Result<std::string> RunDriver::streamChat(const Context& ctx, std::vector<model::Message> messages,
                                          const EmitFunc& sink) {
  model::Router* r = deps().router;
  if (r == nullptr) return Fail(ErrNoRouter);
  model::ChatRequest req;
  req.model = modelFrom(ctx);
  req.messages = std::move(messages);
  auto streamed = streamAnswer(ctx, *r, std::move(req), sink, true);
  if (!streamed) return Fail(streamed.error());
  // An empty stream is a failure, so that the step is not counted as done with nothing to show.
  if (streamed->text.empty()) return Fail("model returned empty stream");
  return std::move(streamed->text);
}

}  // namespace talven::agent
