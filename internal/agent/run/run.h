// Run: one run of a Runtime, from the caller's input to the answer. It hands
// the user message to working memory, calls the reflect, plan, execute and
// evaluate stages in order (each a model call through the runtime's router,
// the execute stage one call or tool per plan step), folds the session when
// it grows past its limits, and ends the run (usage, ledger, stop report,
// episode, final and task events). Drive is the whole run; the stages are
// its own, and only single steps and folds are reached from outside it.
//
// Package-internal. A Run is made for one run and lives on its caller's
// stack: it holds the run's context (carrying the registered run state, when
// there is one), the attachments, the event sink, the working-memory session
// and the ledger of the steps that succeeded. It reads the runtime's services
// and goes through the calls of the runtime's core (runtime_core.h) for what
// the runtime's lock guards (run table, history, tool table, live settings).
// Not for use from two threads; the runtime it is made over is safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/run/plan.h"
#include "internal/agent/runtime_core.h"

namespace talven::skill {
struct Definition;
}

namespace talven::agent {

struct SkillDeps;

// The most characters of the skill list in the plan prompt.
inline constexpr int kSkillPromptBudget = 1500;

// What the end of a run receives from its stages.
struct StreamRunOutcome {
  std::string input_summary;
  std::optional<Plan> plan;  // none when planning did not finish
  int64_t plan_steps = 0;
  int failed_steps = 0;
  std::optional<Reflection> eval_result;  // none when the run ended before evaluation
  std::string result;
  std::optional<Error> err;
  Time started_at;
};

// An empty list of attachments that lives as long as the program.
const ContentParts& NoParts();

// A turn with neither text nor an attachment is refused before it is run.
Status CheckRunInput(std::string_view input, const ContentParts& parts);

// Records one episode of a finished run; failures are logged only.
// stop_reason tags a run that was stopped yet ended without an error.
void RecordEpisode(const RuntimeDeps& deps, std::string_view session_id, std::string_view task_desc,
                   const Plan* plan, int failed_steps, Duration duration,
                   const std::optional<Error>& run_err, std::string_view stop_reason = "");
// Publishes one task event (source "agent") with "session_id" set, on the
// bus when there is one.
void PublishTaskEvent(const EventBusBroadcaster& bus, std::string_view event_type,
                      std::string_view session_id, json::Map data = json::Map::object());
int64_t SubagentStepCap(const RuntimeDeps& deps);
int64_t PlanStepCap(const RuntimeDeps& deps);

// The policy gate of a skill step (caller "agent").
Status CheckSkill(const SkillDeps& skills, const Context& ctx, std::string_view name);
// The skill's definition for a step (policy first, then the registry).
Result<std::shared_ptr<const skill::Definition>> LoadSkillForStep(const SkillDeps& skills,
                                                                  const Context& ctx,
                                                                  std::string_view name);
// The system prompt of a skill step: the unmet-dependency warning, then the
// skill's body with its assets.
std::string SkillPrompt(const SkillDeps& skills, const skill::Definition& def);

class Run {
 public:
  // ctx carries the registered run (RuntimeCore::BeginRun), or no run at
  // all for a step run on its own. parts must outlive the Run.
  Run(RuntimeCore& rt, Context ctx, const ContentParts& parts, EmitFunc sink);
  // No attachments and no sink.
  Run(RuntimeCore& rt, Context ctx);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The whole run once it is registered; ends it (RuntimeCore::EndRun).
  // summary: as RunRequest's.
  RunOutput Drive(std::string_view input, std::string_view summary = {});

  // Skill and model steps (run/run_steps.cpp), over the ledger given.
  Result<std::string> ExecuteLlmStepStream(std::string_view description,
                                           const std::vector<std::string>& ledger);
  Result<std::string> ExecuteLlmStep(std::string_view description,
                                     const std::vector<std::string>& ledger);
  Result<std::string> ExecuteSkill(std::string_view skill_name, std::string_view description,
                                   const std::vector<std::string>& ledger);

  // Context compression (run/run_compress.cpp).
  CompressSignal CompressSignalFor() const;
  // Folds the session's older messages when due; none when nothing was folded.
  std::optional<CompressStat> MaybeCompressContext(const CompressSignal& signal);

 private:
  // The stages (run/run_stages.cpp): the stage call through which
  // reflect, plan and evaluate reach the router, and the three stages.
  struct StageAnswer {
    std::string text;
    int64_t tokens = 0;
    bool cut = false;  // the answer passed its limit; text holds its head
  };
  // An answer over kStageAnswerMax comes back cut to it, never decoded.
  Result<StageAnswer> StageChat(std::vector<model::Message> messages);
  // Streams req: reasoning goes to the sink, and the content too with
  // emit_content; the whole content and the tokens the stream reported, which
  // are also added to the run's usage (even when the stream fails). With a
  // max_bytes above 0, a content that passes it ends the stream there: its
  // first max_bytes come back, cut, and when no usage arrived by then its
  // completion is counted from the text. A stream the router cut at an
  // over-long line comes back cut the same way, with or without max_bytes.
  Result<StageAnswer> StreamAnswer(model::Router& r, model::ChatRequest req, bool emit_content,
                                   size_t max_bytes = 0);
  Result<Reflection> Reflect(std::string_view input);
  Result<Plan> MakePlan(std::string_view input, const Reflection& reflection);
  Result<Reflection> Evaluate(std::string_view input, std::string_view result, const Plan& plan);

  // Plan execution (run/run_execute.cpp). Execute returns the answer and,
  // on a stop, the results so far with the run's StopError.
  RunOutput Execute(Plan& plan);
  // Marks the steps over the step cap "skipped"; returns how many run.
  size_t CapPlanSteps(Plan& plan);
  struct StepOutcome {
    std::string executor;
    Result<std::string> result;
  };
  StepOutcome ExecuteStepWithFallback(const Step& step);
  // What a step's outcome leaves in the plan, the history, the ledger and
  // the tally; a failure is also an "error" event and a warning.
  struct StepTally;
  void NoteStepFailed(Step& step, const StepOutcome& out, size_t position, size_t total,
                      StepTally* t);
  void NoteStepDone(Step& step, const StepOutcome& out, StepTally* t);
  StepOutcome DispatchStep(const Step& step, const std::vector<std::string>& ledger);
  std::vector<std::string> PreTrimLedger(const Step& step);
  struct Synthesis {
    std::string answer;
    bool produced = false;
    std::optional<Error> err;
  };
  Synthesis SynthesizeFallback();
  Result<std::string> StreamChat(std::vector<model::Message> messages);

  // The model's summary lines and facts of the messages; none on failure.
  std::optional<DigestParts> ModelFoldedSummary(std::span<const MessageView> messages);
  // One fold attempt over a fresh copy of the session; see MaybeCompressContext.
  enum class FoldOutcome { kNone, kDone, kConflict };
  FoldOutcome FoldOnce(const CompressSignal& signal, const CompressLimits& limits,
                       memory::WorkingMemory* wm, CompressStat* stat);

  // The phases and the end of a run (run/run.cpp).
  void RunStages(std::string_view input, StreamRunOutcome* out);
  struct ExecutePhase {
    std::string answer;
    int failed_steps = 0;
    std::optional<Error> err;
  };
  ExecutePhase RunExecutePhase(Plan& plan);
  Reflection RunEvaluatePhase(std::string_view input, std::string_view answer, const Plan& plan);
  void FinishStreamRun(const StreamRunOutcome& out);
  void RecordUsageLedger(const StreamRunOutcome& out);
  std::string ResolvedModelName() const;

  // A skill step, streamed to the sink (run/run_steps.cpp).
  Result<std::string> ExecuteSkillStream(std::string_view skill_name, std::string_view description,
                                         const std::vector<std::string>& ledger);

  const RuntimeDeps& deps() const { return rt_.deps(); }
  Time now() const { return rt_.now(); }
  // Publishes a task event of this run's session.
  void Emit(std::string_view event_type, json::Map data);

  RuntimeCore& rt_;
  const Context ctx_;
  const RunStatePtr run_;  // null outside a registered run
  const ContentParts& parts_;
  const EmitFunc sink_;
  const std::string session_;
  // What the steps that succeeded gave, one entry a step, in order.
  std::vector<std::string> ledger_;
};

}  // namespace talven::agent
