// The driver of a run: registration, the user message, the four stages in
// order with their phase events, the end of the run (usage, ledger, stop
// report, episode, session, final event and task event), and the task events
// and step caps that delegation shares.
#include <fmt/format.h>

#include "internal/agent/run/run.h"
#include "internal/agent/run/stage_text.h"
#include "internal/kernel/event_bus.h"
#include "internal/memory/working/working_memory.h"
#include "internal/model/router.h"
#include "internal/stats/stats.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Carries one run from the user's message to its end. Drive stores the message, runs the stages
// and then reports what came of them. Stages and ending share one StreamRunOutcome, filled only as
// far as the run gets, so its optional fields show where it ended. An error in reflect, plan or
// execute ends the stages early, while a failed evaluation leaves the answer standing.
// FinishStreamRun has to come after the stages and before EndRun, since it reads usage and the
// stop reason from the run state.
int64_t MillisSince(Time start, Time end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

void EmitPhase(const EmitFunc& sink, std::string_view phase, std::string caption) {
  EmitEvent(sink, PhaseEvent{.phase = std::string(phase), .content = std::move(caption)});
}

}  // namespace

// Text of white space alone counts as empty, but an attachment without any text is enough for a
// turn.
Status CheckRunInput(std::string_view input, const ContentParts& parts) {
  if (text::TrimSpace(input).empty() && !HasAttachments(parts)) return Fail("empty input");
  return OK();
}

// Built once, on first use. A Run keeps only a reference to its attachments, so returning a
// temporary here would leave parts_ dangling.
const ContentParts& NoParts() {
  static const ContentParts kNone;
  return kNone;
}

// Members are initialised in the order the class declares them. ctx_ must stay declared before
// run_ and session_, because both are read from ctx_ after the parameter has been moved from.
Run::Run(RuntimeCore& rt, Context ctx, const ContentParts& parts, EmitFunc sink)
    : rt_(rt),
      ctx_(std::move(ctx)),
      run_(RunStateFrom(ctx_)),
      parts_(parts),
      sink_(std::move(sink)),
      session_(SessionFrom(ctx_)) {}

Run::Run(RuntimeCore& rt, Context ctx) : Run(rt, std::move(ctx), NoParts(), nullptr) {}

// Needs a registered run: run_ is dereferenced from the first line on, so a Run made for a single
// step must not be driven.
RunOutput Run::Drive(std::string_view input, std::string_view summary) {
  EmitEvent(sink_, RunEvent{.run_id = run_->id});

  const std::string shown = DisplayInput(input, parts_);
  if (memory::WorkingMemory* wm = deps().working_memory) {
    auto st = wm->AppendMessage(session_, memory::Message{.role = "user", .content = shown});
    // This exit passes by FinishStreamRun, so the run has to be ended here, and the caller learns
    // of the failure from the returned status alone.
    if (!st) {
      rt_.EndRun(run_);
      return RunOutput{"", Fail(st.error().Wrap("append user message"))};
    }
  }
  rt_.PersistWorkingSession(session_);

  StreamRunOutcome out;
  // Only the shown input is cut to kInputSummaryMax; a summary from the caller is taken at its
  // full length.
  out.input_summary =
      summary.empty() ? text::CutRunes(shown, kInputSummaryMax) : std::string(summary);
  out.started_at = now();
  logger::Info("[AGENT] task started", "session_id", session_, "input", out.input_summary, "stream",
               static_cast<bool>(sink_), "attachments", HasAttachments(parts_));
  Emit("task.started", json::Map{{"input", out.input_summary}});

  RunStages(input, &out);
  FinishStreamRun(out);
  rt_.EndRun(run_);
  // Result and error can come back together: a run stopped while executing returns the results it
  // had so far.
  if (out.err) return RunOutput{std::move(out.result), Fail(*out.err)};
  return RunOutput{std::move(out.result), OK()};
}

void Run::RunStages(std::string_view input, StreamRunOutcome* out) {
  RunState* run = run_.get();
  Time t = now();
  EmitPhase(sink_, kPhaseReflect, std::string(kCaptionReflect));
  auto reflection = Reflect(input);
  if (!reflection) {
    out->err = StopOr(run, reflection.error().Wrap("reflect phase"));
    return;
  }
  logger::Info("[AGENT] phase done", "phase", kPhaseReflect, "duration_ms", MillisSince(t, now()));

  t = now();
  EmitPhase(sink_, kPhasePlan, std::string(kCaptionPlan));
  auto planned = MakePlan(input, *reflection);
  if (!planned) {
    out->err = StopOr(run, planned.error().Wrap("plan phase"));
    return;
  }
  out->plan = std::move(*planned);
  // p refers to the plan inside out, so the statuses and results that Execute writes into the
  // steps are the ones the episode later records.
  Plan& p = *out->plan;
  out->plan_steps = std::ssize(p.steps);
  logger::Info("[AGENT] phase done", "phase", kPhasePlan, "duration_ms", MillisSince(t, now()),
               "plan_steps", out->plan_steps);
  EmitEvent(sink_, PlanEvent{.content = p.goal, .steps = StepPlanItems(&p)});

  // The returned stat is dropped, as the run goes on in the same way whether or not anything was
  // folded.
  MaybeCompressContext(CompressSignalFor());

  ExecutePhase ex = RunExecutePhase(p);
  // Taken over before the error is checked, so that a stopped run keeps its partial answer.
  out->result = std::move(ex.answer);
  if (ex.err) {
    out->err = std::move(ex.err);
    return;
  }
  out->failed_steps = ex.failed_steps;
  out->eval_result = RunEvaluatePhase(input, out->result, p);

  // The answer enters working memory only after evaluation. A run that failed earlier leaves its
  // user message without a reply in the session.
  if (memory::WorkingMemory* wm = deps().working_memory) {
    auto st =
        wm->AppendMessage(session_, memory::Message{.role = "assistant", .content = out->result});
    if (!st) logger::Warn("[AGENT] append assistant message failed", "err", st.error());
  }
}

Run::ExecutePhase Run::RunExecutePhase(Plan& plan) {
  RunState* run = run_.get();
  EmitPhase(sink_, kPhaseExecute, ExecuteCaption(plan.steps.size()));
  Time t = now();
  RunOutput r = Execute(plan);
  if (!r.outcome) {
    const Error& e = r.outcome.error();
    // With a stop reason set, the partial answer is kept next to the error. Any other error drops
    // the answer and is wrapped with the phase name.
    if (run != nullptr && !run->StopReason().empty()) {
      return ExecutePhase{.answer = std::move(r.answer), .err = StopOr(run, e)};
    }
    return ExecutePhase{.err = e.Wrap("execute phase")};
  }
  int failed = 0;
  // Failed steps are counted, not turned into an error: statuses completed, failed, failed,
  // skipped give 2 and the run goes on to evaluation.
  for (const Step& s : plan.steps) failed += s.status == kStepFailed ? 1 : 0;
  logger::Info("[AGENT] phase done", "phase", kPhaseExecute, "duration_ms", MillisSince(t, now()),
               "failed_steps", failed);
  return ExecutePhase{.answer = std::move(r.answer), .failed_steps = failed};
}

Reflection Run::RunEvaluatePhase(std::string_view input, std::string_view answer,
                                 const Plan& plan) {
  RunState* run = run_.get();
  EmitPhase(sink_, kPhaseEvaluate, std::string(kCaptionEvaluate));
  Time t = now();
  auto r = Evaluate(input, answer, plan);
  if (!r) {
    logger::Warn("[AGENT] evaluate phase failed (non-fatal)", "error", r.error(), "duration_ms",
                 MillisSince(t, now()), "stopped", run != nullptr ? run->StopReason() : "");
    // RunStages stores this empty reflection too, so a set eval_result does not prove that the
    // evaluation succeeded.
    return Reflection{};
  }
  logger::Info("[AGENT] phase done", "phase", kPhaseEvaluate, "duration_ms", MillisSince(t, now()));
  return std::move(*r);
}

std::string Run::ResolvedModelName() const {
  model::Router* r = deps().router;
  if (r == nullptr) return "";
  auto cfg = r->ResolveConfig(ModelFrom(ctx_));
  if (!cfg) return "";
  return !cfg->name.empty() ? cfg->name : cfg->model;
}

void Run::RecordUsageLedger(const StreamRunOutcome& out) {
  stats::Ledger* ledger = deps().usage_ledger;
  if (ledger == nullptr) return;
  std::optional<UsageStat> usage = run_->UsageSnapshot();
  // A run without a usage snapshot is still recorded, with default counts.
  UsageStat u = usage.value_or(UsageStat{});
  // A run stopped during evaluation has no error in out and still counts as failed here, while
  // RecordEpisode gives it the status "success" and a stop tag.
  ledger->RecordRun(stats::RunEvent{
      .now = out.started_at,
      .duration = now() - out.started_at,
      .prompt = u.prompt_tokens,
      .completion = u.completion_tokens,
      .total = u.total_tokens,
      .calls = u.calls,
      .model = ResolvedModelName(),
      .failed = out.err.has_value() || !run_->StopReason().empty(),
  });
}

void Run::FinishStreamRun(const StreamRunOutcome& out) {
  const RunStatePtr& run = run_;
  if (std::optional<UsageStat> usage = run->UsageSnapshot()) {
    EmitEvent(sink_, UsageEvent{.run_id = run->id, .usage = usage, .model = ResolvedModelName()});
  }
  RecordUsageLedger(out);

  // Measured once, so the logs, the episode and the task event of this run agree on the duration.
  const Duration elapsed = now() - out.started_at;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::optional<StopError> stop = run->stop_error();
  if (stop) {
    logger::Warn("[AGENT] run stopped", "session_id", session_, "run_id", run->id, "reason",
                 stop->reason, "detail", stop->detail, "duration_ms", ms);
    EmitEvent(sink_,
              StoppedEvent{.run_id = run->id, .reason = stop->reason, .error = stop->detail});
  }
  RecordEpisode(deps(), session_, out.input_summary, out.plan ? &*out.plan : nullptr,
                out.failed_steps, elapsed, out.err,
                stop ? std::string_view(stop->reason) : std::string_view());
  rt_.PersistWorkingSession(session_);

  if (out.err) {
    const std::string msg = out.err->message();
    logger::Error("[AGENT] task failed", "session_id", session_, "input", out.input_summary,
                  "error", text::CutRunes(msg, kRunErrorLogMax, ""), "duration_ms", ms);
    // A stopped run has already sent its StoppedEvent, so the sink gets no ErrorEvent on top of
    // it. The "task.failed" event goes out either way.
    if (!stop) {
      EmitEvent(sink_, ErrorEvent{.error = text::CutRunes(msg, kRunErrorEventMax)});
    }
    Emit("task.failed", json::Map{{"input", out.input_summary},
                                  {"error", text::CutRunes(msg, kRunErrorLogMax)},
                                  {"duration_ms", ms}});
    return;
  }
  logger::Info("[AGENT] task completed", "session_id", session_, "input", out.input_summary,
               "duration_ms", ms, "plan_steps", out.plan_steps, "failed_steps", out.failed_steps,
               "eval_gap", out.eval_result ? out.eval_result->capability_gap : std::string());
  // A run stopped during evaluation gets here as well: its sink receives the StoppedEvent first
  // and then this event with the answer.
  EmitEvent(sink_, DoneEvent{.content = out.result});
  Emit("task.completed", json::Map{{"input", out.input_summary}, {"duration_ms", ms}});
}

void Run::Emit(std::string_view event_type, json::Map data) {
  PublishTaskEvent(deps().bus, event_type, session_, std::move(data));
}

void PublishTaskEvent(const EventBusBroadcaster& bus, std::string_view event_type,
                      std::string_view session_id, json::Map data) {
  if (!bus) return;
  // Data of another kind, such as null or an array, is replaced by an empty object so that the key
  // below can be set. A "session_id" already in data is overwritten.
  if (!data.is_object()) data = json::Map::object();
  data["session_id"] = std::string(session_id);
  bus(kernel::MakeEvent(std::string(event_type), "agent", std::move(data)));
}

// Without a budget the cap is 5 steps. A budget holding 0 passes 0 on, which means no limit.
int64_t SubagentStepCap(const RuntimeDeps& deps) {
  return deps.budget ? deps.budget->subagent_steps : kDefaultBudgetSubagentSteps;
}

// Unlike the sub-agent cap, a missing budget here gives 0, no limit, and not the default of 12
// steps.
int64_t PlanStepCap(const RuntimeDeps& deps) { return deps.budget ? deps.budget->max_steps : 0; }

}  // namespace talven::agent
