// The driver of a run: registration, the user message, the four stages in
// order with their phase events, the end of the run (usage, ledger, stop
// report, episode, session, final event and task event), and the task events
// and step caps that delegation shares.
#include <fmt/format.h>

#include "internal/agent/run_driver.h"
#include "internal/kernel/event_bus.h"
#include "internal/memory/working_memory.h"
#include "internal/model/router.h"
#include "internal/stats/stats.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// The cast truncates, so a phase of 1.9 ms is logged as 1.
int64_t MillisSince(Time start, Time end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

void EmitPhase(const EmitFunc& sink, std::string_view phase, std::string caption) {
  emitEvent(sink, StreamEvent{.Kind = std::string(kEventPhase),
                              .Phase = std::string(phase),
                              .Content = std::move(caption)});
}

}  // namespace

// Once beginRun has succeeded, each return below must pass through endRun. The checks before it
// return without a run, so they have nothing to release and emit no event.
RunOutput RunDriver::run(const Context& ctx, std::string_view input, const ContentParts& parts,
                         const EmitFunc& sink) {
  // Blank text is accepted when an attachment comes with it.
  if (text::TrimSpace(input).empty() && !hasAttachments(parts)) {
    return RunOutput{"", Fail("empty input")};
  }
  auto begun = rt_.beginRun(ctx);
  if (!begun) return RunOutput{"", Fail(begun.error())};
  auto [run_ctx, run] = std::move(*begun);
  // Sent before anything else can fail, so the sink knows the run id from the start.
  emitEvent(sink, StreamEvent{.Kind = std::string(kEventRun), .RunID = run->id});

  const std::string session = sessionFrom(run_ctx);
  // Memory, logs and task events get this display text, so a turn with only attachments is stored
  // as a readable label. The stages get the raw input and parts.
  const std::string shown = displayInput(input, parts);
  if (memory::WorkingMemory* wm = deps().working_memory) {
    auto st = wm->AppendMessage(session, memory::Message{.Role = "user", .Content = shown});
    if (!st) {
      // This happens before task.started is published, so finishStreamRun is not involved: the run
      // is released directly and the caller learns of the error from the returned outcome.
      rt_.endRun(run);
      return RunOutput{"", Fail(st.error().Wrap("append user message"))};
    }
  }
  rt_.persistWorkingSession(session);

  streamRunOutcome out;
  out.run = run;
  out.sessionID = session;
  out.inputSummary = text::CutRunes(shown, inputSummaryMax);
  // Durations are counted from here, so they leave out registration and the append of the user
  // message.
  out.startedAt = now();
  logger::Info("[AGENT] task started", "session_id", session, "input", out.inputSummary, "stream",
               static_cast<bool>(sink), "attachments", hasAttachments(parts));
  emit("task.started", session, json::Map{{"input", out.inputSummary}});

  // runStages returns nothing and reports only through out. finishStreamRun then reads both out
  // and the usage and stop state of the run, so endRun comes last.
  runStages(run_ctx, input, parts, sink, &out);
  finishStreamRun(run_ctx, sink, out);
  rt_.endRun(run);
  // The result travels beside the error, so a run stopped during execution still returns its
  // partial answer.
  if (out.err) return RunOutput{std::move(out.result), Fail(*out.err)};
  return RunOutput{std::move(out.result), OK()};
}

// The first failure of reflect, plan or execute ends the sequence with err set. Fields not reached
// keep their defaults, and an empty plan tells the end of the run that planning did not finish.
void RunDriver::runStages(const Context& ctx, std::string_view input, const ContentParts& parts,
                          const EmitFunc& sink, streamRunOutcome* out) {
  RunState* run = out->run.get();
  Time t = now();
  EmitPhase(sink, kPhaseReflect, std::string(kCaptionReflect));
  auto reflection = reflect(ctx, input, parts, sink);
  if (!reflection) {
    out->err = stopOr(run, reflection.error().Wrap("reflect phase"));
    return;
  }
  logger::Info("[AGENT] phase done", "phase", kPhaseReflect, "duration_ms", MillisSince(t, now()));

  t = now();
  EmitPhase(sink, kPhasePlan, std::string(kCaptionPlan));
  auto planned = plan(ctx, input, parts, *reflection, sink);
  if (!planned) {
    out->err = stopOr(run, planned.error().Wrap("plan phase"));
    return;
  }
  out->plan = std::move(*planned);
  // A reference into out, not a copy: the step statuses that execution sets in p are the ones
  // recordEpisode later sees through out.plan.
  Plan& p = *out->plan;
  out->planSteps = std::ssize(p.Steps);
  logger::Info("[AGENT] phase done", "phase", kPhasePlan, "duration_ms", MillisSince(t, now()),
               "plan_steps", out->planSteps);
  emitEvent(
      sink,
      StreamEvent{.Kind = std::string(kEventPlan), .Content = p.Goal, .Steps = stepPlanItems(&p)});

  // Runs after planning and before the steps. The returned statistics are not used, as folding
  // nothing is a normal outcome.
  maybeCompressContext(ctx, out->sessionID, compressSignal(ctx), sink);

  ExecutePhase ex = runExecutePhase(ctx, run, p, parts, sink);
  // Taken before the error check, otherwise the partial answer of a stopped run would be lost.
  out->result = std::move(ex.answer);
  if (ex.err) {
    out->err = std::move(ex.err);
    return;
  }
  out->failedSteps = ex.failedSteps;
  out->evalResult = runEvaluatePhase(ctx, run, input, out->result, p, sink);

  // Only a run whose execute phase succeeded stores an answer. A failed append is just logged,
  // because the answer already exists and can still be returned.
  if (memory::WorkingMemory* wm = deps().working_memory) {
    auto st = wm->AppendMessage(out->sessionID,
                                memory::Message{.Role = "assistant", .Content = out->result});
    if (!st) logger::Warn("[AGENT] append assistant message failed", "err", st.error());
  }
}

RunDriver::ExecutePhase RunDriver::runExecutePhase(const Context& ctx, RunState* run, Plan& plan,
                                                   const ContentParts& parts,
                                                   const EmitFunc& sink) {
  EmitPhase(sink, kPhaseExecute, executeCaption(plan.Steps.size()));
  Time t = now();
  RunOutput r = execute(ctx, plan, parts, sink);
  if (!r.Outcome) {
    const Error& e = r.Outcome.error();
    // A stopped run keeps the results so far next to its error. An ordinary failure returns the
    // wrapped error with an empty answer.
    if (run != nullptr && !run->stopReason().empty()) {
      return ExecutePhase{.answer = std::move(r.Answer), .err = stopOr(run, e)};
    }
    return ExecutePhase{.err = e.Wrap("execute phase")};
  }
  int failed = 0;
  // Failed steps do not fail the phase by themselves: if execute succeeds with one of three steps
  // marked failed, the phase returns its answer with failedSteps 1 and no error.
  for (const Step& s : plan.Steps) failed += s.Status == kStepFailed ? 1 : 0;
  logger::Info("[AGENT] phase done", "phase", kPhaseExecute, "duration_ms", MillisSince(t, now()),
               "failed_steps", failed);
  return ExecutePhase{.answer = std::move(r.Answer), .failedSteps = failed};
}

Reflection RunDriver::runEvaluatePhase(const Context& ctx, RunState* run, std::string_view input,
                                       std::string_view answer, const Plan& plan,
                                       const EmitFunc& sink) {
  EmitPhase(sink, kPhaseEvaluate, std::string(kCaptionEvaluate));
  Time t = now();
  auto r = evaluate(ctx, input, answer, plan, sink);
  // Evaluation comes after the answer is ready, so its failure is only logged. The empty
  // Reflection makes the run complete with an empty capability gap.
  if (!r) {
    logger::Warn("[AGENT] evaluate phase failed (non-fatal)", "error", r.error(), "duration_ms",
                 MillisSince(t, now()), "stopped", run != nullptr ? run->stopReason() : "");
    return Reflection{};
  }
  logger::Info("[AGENT] phase done", "phase", kPhaseEvaluate, "duration_ms", MillisSince(t, now()));
  return std::move(*r);
}

// The configured name is preferred, and the model field is used when that name is empty. Without a
// router or a resolvable config the result is "", which callers pass on as it is.
std::string RunDriver::resolvedModelName(const Context& ctx) const {
  model::Router* r = deps().router;
  if (r == nullptr) return "";
  auto cfg = r->ResolveConfig(modelFrom(ctx));
  if (!cfg) return "";
  return !cfg->name.empty() ? cfg->name : cfg->model;
}

void RunDriver::recordUsageLedger(const Context& ctx, const streamRunOutcome& out) {
  stats::Ledger* ledger = deps().usage_ledger;
  if (ledger == nullptr) return;
  std::optional<UsageStat> usage = out.run->usageSnapshot();
  // A run without usage is still recorded, with zero tokens and calls, so the ledger counts it
  // too. Its Failed flag is also set for a run that was stopped but has no error.
  UsageStat u = usage.value_or(UsageStat{});
  ledger->RecordRun(stats::RunEvent{
      .Now = out.startedAt,
      .Duration = now() - out.startedAt,
      .Prompt = u.PromptTokens,
      .Completion = u.CompletionTokens,
      .Total = u.TotalTokens,
      .Calls = u.Calls,
      .Model = resolvedModelName(ctx),
      .Failed = out.err.has_value() || !out.run->stopReason().empty(),
  });
}

// Reports in a fixed order: usage, ledger, stop, episode, session, then one closing outcome,
// failed or completed. A stop and an error are independent here, so a stopped run without an error
// emits both the stopped and the done event.
void RunDriver::finishStreamRun(const Context& ctx, const EmitFunc& sink,
                                const streamRunOutcome& out) {
  const RunStatePtr& run = out.run;
  if (std::optional<UsageStat> usage = run->usageSnapshot()) {
    emitEvent(sink, StreamEvent{.Kind = std::string(kEventUsage),
                                .RunID = run->id,
                                .Usage = usage,
                                .Model = resolvedModelName(ctx)});
  }
  recordUsageLedger(ctx, out);

  const Duration elapsed = now() - out.startedAt;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::optional<StopError> stop = run->stopError();
  if (stop) {
    logger::Warn("[AGENT] run stopped", "session_id", out.sessionID, "run_id", run->id, "reason",
                 stop->Reason, "detail", stop->Detail, "duration_ms", ms);
    emitEvent(sink, StreamEvent{.Kind = std::string(kEventStopped),
                                .RunID = run->id,
                                .Reason = stop->Reason,
                                .Error = stop->Detail});
  }
  // The plan pointer is null when planning did not finish, and the stop reason is empty for a run
  // that was not stopped. The pointer and the view refer to locals and out, which outlive the
  // call.
  recordEpisode(out.sessionID, out.inputSummary, out.plan ? &*out.plan : nullptr, out.failedSteps,
                elapsed, out.err, stop ? std::string_view(stop->Reason) : std::string_view());
  // Second call for this run: the first followed the user message, this one comes after the
  // assistant message was appended.
  rt_.persistWorkingSession(out.sessionID);

  if (out.err) {
    const std::string msg = out.err->message();
    logger::Error("[AGENT] task failed", "session_id", out.sessionID, "input", out.inputSummary,
                  "error", text::CutRunes(msg, runErrorLogMax, ""), "duration_ms", ms);
    // A stopped run has already sent its stopped event, so the sink gets no error event on top.
    // The task.failed event below is published in both cases.
    if (!stop) {
      emitEvent(sink, StreamEvent{.Kind = std::string(kEventError),
                                  .Error = text::CutRunes(msg, runErrorEventMax)});
    }
    emit("task.failed", out.sessionID,
         json::Map{{"input", out.inputSummary},
                   {"error", text::CutRunes(msg, runErrorLogMax)},
                   {"duration_ms", ms}});
    return;
  }
  logger::Info("[AGENT] task completed", "session_id", out.sessionID, "input", out.inputSummary,
               "duration_ms", ms, "plan_steps", out.planSteps, "failed_steps", out.failedSteps,
               "eval_gap", out.evalResult ? out.evalResult->CapabilityGap : std::string());
  emitEvent(sink, StreamEvent{.Kind = std::string(kEventDone), .Content = out.result});
  emit("task.completed", out.sessionID,
       json::Map{{"input", out.inputSummary}, {"duration_ms", ms}});
}

void RunDriver::emit(std::string_view eventType, std::string_view sessionID, json::Map data) {
  if (!deps().bus) return;
  // The key assignment below needs an object, so any other JSON value is replaced by an empty one.
  // A session_id already in data is overwritten.
  if (!data.is_object()) data = json::Map::object();
  data["session_id"] = std::string(sessionID);
  deps().bus(kernel::MakeEvent(std::string(eventType), "agent", std::move(data)));
}

// Without a budget this falls back to a default constant, whereas planStepCap returns 0.
int64_t RunDriver::subagentStepCap() const {
  return deps().budget ? deps().budget->SubagentSteps : defaultBudgetSubagentSteps;
}

int64_t RunDriver::planStepCap() const { return deps().budget ? deps().budget->MaxSteps : 0; }

}  // namespace talven::agent
