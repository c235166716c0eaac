// RunDriver: what one run of a Runtime does between the caller's input and
// the answer. It registers the run, hands the user message to working
// memory, calls the reflect, plan, execute and evaluate stages in order (each
// a model call through the runtime's router, the execute stage one call or
// tool per plan step), folds the session when it grows past its limits, and
// ends the run (usage, ledger, stop report, episode, final and task events).
//
// Package-internal. A driver is a view of one Runtime (it holds a reference
// and nothing else), made for the call at hand; it reads the runtime's
// services and goes through the runtime for what the runtime's lock guards
// (run table, history, tool table, live settings). It is safe from any
// thread as the runtime is; a run executes on its caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runtime.h"

namespace talven::agent {

// The most characters of the skill list in the plan prompt.
inline constexpr int kSkillPromptBudget = 1500;

// What the end of a run receives from its driver.
struct StreamRunOutcome {
  RunStatePtr run;
  std::string session_id;
  std::string input_summary;
  std::optional<Plan> plan;  // none when planning did not finish
  int64_t plan_steps = 0;
  int failed_steps = 0;
  std::optional<Reflection> eval_result;  // none when the run ended before evaluation
  std::string result;
  std::optional<Error> err;
  Time started_at;
};

class RunDriver {
 public:
  explicit RunDriver(Runtime& rt) : rt_(rt) {}

  // A turn with neither text nor an attachment is refused before it is run.
  static Status CheckInput(std::string_view input, const ContentParts& parts);
  // One whole run (Runtime::RunStreamWithParts).
  RunOutput Run(const Context& ctx, std::string_view input, const ContentParts& parts,
                const EmitFunc& sink);
  // The rest of a run once it is registered (run_ctx carries run); ends it.
  RunOutput RunRegistered(const Context& run_ctx, const RunStatePtr& run, std::string_view input,
                          const ContentParts& parts, const EmitFunc& sink);

  // Records one episode of a finished run; failures are logged only.
  // StopReason tags a run that was stopped yet ended without an error.
  void RecordEpisode(std::string_view session_id, std::string_view task_desc, const Plan* plan,
                     int failed_steps, Duration duration, const std::optional<Error>& run_err,
                     std::string_view stop_reason = "");
  // Publishes one task event (source "agent") with "session_id" set.
  void Emit(std::string_view event_type, std::string_view session_id,
            json::Map data = json::Map::object());
  int64_t SubagentStepCap() const;
  int64_t PlanStepCap() const;

  // The stages (run_driver_stages.cpp): the stage call through which
  // reflect, plan and evaluate reach the router, and the three stages.
  struct StageAnswer {
    std::string text;
    int64_t tokens = 0;
  };
  Result<StageAnswer> StageChat(const Context& ctx, std::vector<model::Message> messages,
                                const EmitFunc& sink);
  // Streams req: reasoning goes to the sink, and the content too with
  // emit_content; the whole content and the tokens the stream reported, which
  // are also added to the run's usage (even when the stream fails).
  Result<StageAnswer> StreamAnswer(const Context& ctx, model::Router& r, model::ChatRequest req,
                                   const EmitFunc& sink, bool emit_content);
  Result<Reflection> Reflect(const Context& ctx, std::string_view input, const ContentParts& parts,
                             const EmitFunc& sink);
  Result<Plan> MakePlan(const Context& ctx, std::string_view input, const ContentParts& parts,
                        const Reflection& reflection, const EmitFunc& sink);
  Result<Reflection> Evaluate(const Context& ctx, std::string_view input, std::string_view result,
                              const Plan& plan, const EmitFunc& sink);

  // Plan execution (run_driver_execute.cpp). execute returns the answer and,
  // on a stop, the results so far with the run's StopError.
  RunOutput Execute(const Context& ctx, Plan& plan, const ContentParts& parts,
                    const EmitFunc& sink);
  // Marks the steps over the step cap "skipped"; returns how many run.
  size_t CapPlanSteps(Plan& plan);
  struct StepOutcome {
    std::string executor;
    Result<std::string> result;
  };
  StepOutcome ExecuteStepWithFallback(const Context& ctx, RunState* run, const Step& step,
                                      const ContentParts& parts,
                                      const std::vector<std::string>& ledger, const EmitFunc& sink);
  StepOutcome DispatchStep(const Context& ctx, const Step& step, const ContentParts& parts,
                           const EmitFunc& sink, const std::vector<std::string>& ledger);
  std::vector<std::string> PreTrimLedger(const Context& ctx, RunState* run, const Step& step,
                                         const std::vector<std::string>& ledger);
  struct Synthesis {
    std::string answer;
    bool produced = false;
    std::optional<Error> err;
  };
  Synthesis SynthesizeFallback(const Context& ctx, RunState* run, const ContentParts& parts,
                               const std::vector<std::string>& ledger, const EmitFunc& sink);
  Result<std::string> StreamChat(const Context& ctx, std::vector<model::Message> messages,
                                 const EmitFunc& sink);

  // Skill and model steps (run_driver_steps.cpp).
  Result<std::string> ExecuteLlmStepStream(const Context& ctx, std::string_view description,
                                           const ContentParts& parts,
                                           const std::vector<std::string>& ledger,
                                           const EmitFunc& sink);
  Result<std::string> ExecuteSkillStream(const Context& ctx, std::string_view skill_name,
                                         std::string_view description, const ContentParts& parts,
                                         const std::vector<std::string>& ledger,
                                         const EmitFunc& sink);
  Result<std::string> ExecuteLlmStep(const Context& ctx, std::string_view description,
                                     const ContentParts& parts,
                                     const std::vector<std::string>& ledger);
  Result<std::string> ExecuteSkill(const Context& ctx, std::string_view skill_name,
                                   std::string_view description, const ContentParts& parts,
                                   const std::vector<std::string>& ledger);
  Status CheckSkill(const Context& ctx, std::string_view name) const;
  // The skill's definition for a step (policy first, then the registry).
  Result<std::shared_ptr<const skill::Definition>> LoadSkillForStep(const Context& ctx,
                                                                    std::string_view name) const;
  std::string SkillPrompt(const skill::Definition& def) const;

  // Context compression (run_driver_compress.cpp).
  CompressSignal CompressSignalFor(const Context& ctx) const;
  // Folds the session's older messages when due; none when nothing was folded.
  std::optional<CompressStat> MaybeCompressContext(const Context& ctx, std::string_view session_id,
                                                   const CompressSignal& signal,
                                                   const EmitFunc& sink);
  // The model's summary lines and facts of the messages; none on failure.
  std::optional<DigestParts> ModelFoldedSummary(const Context& ctx,
                                                std::span<const MessageView> messages);
  // One fold attempt over a fresh copy of the session; see MaybeCompressContext.
  enum class FoldOutcome { kNone, kDone, kConflict };
  FoldOutcome FoldOnce(const Context& ctx, std::string_view session_id,
                       const CompressSignal& signal, const CompressLimits& limits,
                       memory::WorkingMemory* wm, CompressStat* stat);

  // The phases and the end of a run (run_driver.cpp).
  void RunStages(const Context& ctx, std::string_view input, const ContentParts& parts,
                 const EmitFunc& sink, StreamRunOutcome* out);
  struct ExecutePhase {
    std::string answer;
    int failed_steps = 0;
    std::optional<Error> err;
  };
  ExecutePhase RunExecutePhase(const Context& ctx, RunState* run, Plan& plan,
                               const ContentParts& parts, const EmitFunc& sink);
  Reflection RunEvaluatePhase(const Context& ctx, RunState* run, std::string_view input,
                              std::string_view answer, const Plan& plan, const EmitFunc& sink);
  void FinishStreamRun(const Context& ctx, const EmitFunc& sink, const StreamRunOutcome& out);
  void RecordUsageLedger(const Context& ctx, const StreamRunOutcome& out);
  std::string ResolvedModelName(const Context& ctx) const;

 private:
  const RuntimeDeps& deps() const { return rt_.deps_; }
  Time now() const { return rt_.now(); }

  Runtime& rt_;
};

}  // namespace talven::agent
