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
inline constexpr int skillPromptBudget = 1500;

// What the end of a run receives from its driver.
struct streamRunOutcome {
  RunStatePtr run;
  std::string sessionID;
  std::string inputSummary;
  std::optional<Plan> plan;  // none when planning did not finish
  int64_t planSteps = 0;
  int failedSteps = 0;
  std::optional<Reflection> evalResult;  // none when the run ended before evaluation
  std::string result;
  std::optional<Error> err;
  Time startedAt;
};

class RunDriver {
 public:
  explicit RunDriver(Runtime& rt) : rt_(rt) {}

  // One whole run (Runtime::RunStreamWithParts).
  RunOutput run(const Context& ctx, std::string_view input, const ContentParts& parts,
                const EmitFunc& sink);

  // Records one episode of a finished run; failures are logged only.
  // stopReason tags a run that was stopped yet ended without an error.
  void recordEpisode(std::string_view sessionID, std::string_view taskDesc, const Plan* plan,
                     int failedSteps, Duration duration, const std::optional<Error>& runErr,
                     std::string_view stopReason = "");
  // Publishes one task event (source "agent") with "session_id" set.
  void emit(std::string_view eventType, std::string_view sessionID,
            json::Map data = json::Map::object());
  int64_t subagentStepCap() const;
  int64_t planStepCap() const;

  // The stages (run_driver_stages.cpp): the stage call through which
  // reflect, plan and evaluate reach the router, and the three stages.
  struct StageAnswer {
    std::string text;
    int64_t tokens = 0;
  };
  Result<StageAnswer> stageChat(const Context& ctx, std::vector<model::Message> messages,
                                const EmitFunc& sink);
  // Streams req: reasoning goes to the sink, and the content too with
  // emitContent; the whole content and the tokens the stream reported, which
  // are also added to the run's usage (even when the stream fails).
  Result<StageAnswer> streamAnswer(const Context& ctx, model::Router& r, model::ChatRequest req,
                                   const EmitFunc& sink, bool emitContent);
  Result<Reflection> reflect(const Context& ctx, std::string_view input, const ContentParts& parts,
                             const EmitFunc& sink);
  Result<Plan> plan(const Context& ctx, std::string_view input, const ContentParts& parts,
                    const Reflection& reflection, const EmitFunc& sink);
  Result<Reflection> evaluate(const Context& ctx, std::string_view input, std::string_view result,
                              const Plan& plan, const EmitFunc& sink);

  // Plan execution (run_driver_execute.cpp). execute returns the answer and,
  // on a stop, the results so far with the run's StopError.
  RunOutput execute(const Context& ctx, Plan& plan, const ContentParts& parts,
                    const EmitFunc& sink);
  // Marks the steps over the step cap "skipped"; returns how many run.
  size_t capPlanSteps(Plan& plan);
  struct StepOutcome {
    std::string executor;
    Result<std::string> result;
  };
  StepOutcome executeStepWithFallback(const Context& ctx, RunState* run, const Step& step,
                                      const ContentParts& parts,
                                      const std::vector<std::string>& ledger, const EmitFunc& sink);
  StepOutcome dispatchStep(const Context& ctx, const Step& step, const ContentParts& parts,
                           const EmitFunc& sink, const std::vector<std::string>& ledger);
  std::vector<std::string> preTrimLedger(const Context& ctx, RunState* run, const Step& step,
                                         const std::vector<std::string>& ledger);
  struct Synthesis {
    std::string answer;
    bool produced = false;
    std::optional<Error> err;
  };
  Synthesis synthesizeFallback(const Context& ctx, RunState* run, const ContentParts& parts,
                               const std::vector<std::string>& ledger, const EmitFunc& sink);
  Result<std::string> streamChat(const Context& ctx, std::vector<model::Message> messages,
                                 const EmitFunc& sink);

  // Skill and model steps (run_driver_steps.cpp).
  Result<std::string> executeLLMStepStream(const Context& ctx, std::string_view description,
                                           const ContentParts& parts,
                                           const std::vector<std::string>& ledger,
                                           const EmitFunc& sink);
  Result<std::string> executeSkillStream(const Context& ctx, std::string_view skillName,
                                         std::string_view description, const ContentParts& parts,
                                         const std::vector<std::string>& ledger,
                                         const EmitFunc& sink);
  Result<std::string> executeLLMStep(const Context& ctx, std::string_view description,
                                     const ContentParts& parts,
                                     const std::vector<std::string>& ledger);
  Result<std::string> executeSkill(const Context& ctx, std::string_view skillName,
                                   std::string_view description, const ContentParts& parts,
                                   const std::vector<std::string>& ledger);
  Status checkSkill(const Context& ctx, std::string_view name) const;
  // The skill's definition for a step (policy first, then the registry).
  Result<std::shared_ptr<const skill::Definition>> loadSkillForStep(const Context& ctx,
                                                                    std::string_view name) const;
  std::string skillPrompt(const skill::Definition& def) const;

  // Context compression (run_driver_compress.cpp).
  CompressSignal compressSignal(const Context& ctx) const;
  // Folds the session's older messages when due; none when nothing was folded.
  std::optional<CompressStat> maybeCompressContext(const Context& ctx, std::string_view sessionID,
                                                   const CompressSignal& signal,
                                                   const EmitFunc& sink);
  // The model's summary lines and facts of the messages; none on failure.
  std::optional<DigestParts> modelFoldedSummary(const Context& ctx,
                                                std::span<const MessageView> messages);
  // One fold attempt over a fresh copy of the session; see maybeCompressContext.
  enum class FoldOutcome { kNone, kDone, kConflict };
  FoldOutcome foldOnce(const Context& ctx, std::string_view sessionID, const CompressSignal& signal,
                       const CompressLimits& limits, memory::WorkingMemory* wm, CompressStat* stat);

  // The phases and the end of a run (run_driver.cpp).
  void runStages(const Context& ctx, std::string_view input, const ContentParts& parts,
                 const EmitFunc& sink, streamRunOutcome* out);
  struct ExecutePhase {
    std::string answer;
    int failedSteps = 0;
    std::optional<Error> err;
  };
  ExecutePhase runExecutePhase(const Context& ctx, RunState* run, Plan& plan,
                               const ContentParts& parts, const EmitFunc& sink);
  Reflection runEvaluatePhase(const Context& ctx, RunState* run, std::string_view input,
                              std::string_view answer, const Plan& plan, const EmitFunc& sink);
  void finishStreamRun(const Context& ctx, const EmitFunc& sink, const streamRunOutcome& out);
  void recordUsageLedger(const Context& ctx, const streamRunOutcome& out);
  std::string resolvedModelName(const Context& ctx) const;

 private:
  const RuntimeDeps& deps() const { return rt_.deps_; }
  Time now() const { return rt_.now(); }

  Runtime& rt_;
};

}  // namespace talven::agent
