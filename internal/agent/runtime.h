// Runtime: the agent runtime, the one object of the acting core. Every user
// turn becomes a run of it. It holds the services a run uses (RuntimeDeps:
// model router, working memory, skill registry, policy, long-term memory
// stores, event bus, usage ledger, media generators), the tool table with its
// policy gate, the table of active runs with their budgets and stop control,
// the history of stage results, and the two live settings (the long-term
// memory switch and context compression); it builds what the model sees
// (identity, context block, digest of folded messages, auto-recall).
//
// Built whole by the composition root (and once per delegation for a child
// runtime); it does not own the services it is given, which must outlive it.
// Safe from any thread: the dependencies never change after construction and
// are read without a lock; one read-write lock guards what does change (the
// tool table, the run table, the history and the two live settings) and is
// held only for the copy or assignment itself, never while a model, tool,
// store, policy or bus is called. Each run has a mutex of its own (run.h);
// the two are never held together. A run executes on its caller's thread; the
// runtime's only threads are the shared deadline timer that fires run time
// budgets.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/agent/budget.h"
#include "internal/agent/compress.h"
#include "internal/agent/evidence.h"
#include "internal/agent/fetch.h"
#include "internal/agent/plan.h"
#include "internal/agent/run.h"
#include "internal/agent/stages.h"
#include "internal/agent/types.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::model {
class Router;
}
namespace talven::memory {
class WorkingMemory;
class EpisodicMemory;
class NoteStore;
class Recall;
class DocStore;
struct RecallHit;
}  // namespace talven::memory
namespace talven::skill {
class Registry;
}
namespace talven::stats {
class Ledger;
}
namespace talven::media {
class ImageGenerator;
class VideoGenerator;
struct Result;
}  // namespace talven::media

namespace talven::agent {

inline constexpr size_t maxHistory = 1000;
inline constexpr int skillPromptBudget = 1500;

// Identity and model context.
inline constexpr size_t identityFactTools = 14;
inline constexpr size_t identityFactsBudget = 1200;
inline constexpr size_t identityFactsToolBudget = 6000;
inline constexpr size_t identityFactSkills = 10;
inline constexpr int autoRecallMaxItems = 8;
inline constexpr size_t autoRecallBudget = 800;

// The most skills named in the planner's block of unmet dependencies.
inline constexpr size_t maxUnmetSkillLines = 8;

// "policy checker not configured (fail-closed)" ends every refusal made
// without a policy.
inline constexpr std::string_view kFailClosed = "policy checker not configured (fail-closed)";

// The generators the media tools call; the media Client is both.
using MediaImageGenerator = media::ImageGenerator;
using MediaVideoGenerator = media::VideoGenerator;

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

// What a runtime is built with, all known before it exists. Any pointer may
// be null (what needs the service then says it is missing); none is owned,
// and each must outlive the runtime.
struct RuntimeDeps {
  model::Router* router = nullptr;
  memory::WorkingMemory* working_memory = nullptr;
  skill::Registry* skills = nullptr;
  ToolPolicy* policy = nullptr;
  memory::EpisodicMemory* episodic = nullptr;
  memory::NoteStore* notes = nullptr;
  memory::DocStore* docs = nullptr;
  memory::Recall* recall = nullptr;
  stats::Ledger* usage_ledger = nullptr;
  EventBusBroadcaster bus;  // where task events go; none: nowhere
  // Made absolute when it can be; kept as given otherwise.
  std::string workspace_root;
  // The run budget, its plan step cap (MaxSteps) and the sub-agent step cap;
  // none: no limits and the default sub-agent step cap.
  std::optional<RunBudget> budget;
  // The first values of the two live settings (see their setters).
  bool long_term_memory = true;
  CompressLimits compress;
  // Names a skill's unmet dependencies; none: every skill counts as met.
  RequiresAudit requires_audit;
  NowFunc clock;  // the context block's time header and run starts; none: the wall clock
  // A generator registers its tool ("generate_image", "generate_video").
  std::shared_ptr<MediaImageGenerator> image_generator;
  std::shared_ptr<MediaVideoGenerator> video_generator;
  // Told of every web fetch past the URL check; none: nobody.
  NetworkFetchAuditHook fetch_audit;
};

class Runtime : public Agent {
 public:
  // Registers the built-in tools (and the media tools of the generators given).
  explicit Runtime(RuntimeDeps deps);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- Live settings, changed by the settings routes while runs go on.
  void SetLongTermMemoryEnabled(bool on);
  bool LongTermMemoryEnabled() const;
  // Installs the compression settings: a trigger or keep count of 0 or less
  // becomes the default, a summary mode that does not normalise "extractive";
  // nothing is clamped.
  void SetContextCompression(const CompressLimits& limits);

  // ---- Tool table.
  // Puts fn under name (replacing a tool of that name); stores hint when it
  // is not blank (a blank hint keeps an earlier one).
  void RegisterToolWithHint(std::string name, std::string hint, ToolFunc fn);
  // Registers without a hint.
  void RegisterTool(std::string name, ToolFunc fn) override;
  void UnregisterTool(std::string_view name);
  // Names in ascending byte order.
  std::vector<std::string> ToolNames() const;
  // One line per tool in byte order: "- name(hint)\n" or "- name\n".
  std::string ToolDescriptions() const;
  // The strategy entry: policy (caller "strategy", the raw JSON as payload),
  // then the table, then the tool with the (possibly rewritten) arguments.
  Result<std::string> ExecuteToolCall(const Context& ctx, std::string_view tool,
                                      std::string_view args_json) override;

  // ---- Runs. A run executes on the caller's thread; ctx may carry a run id
  // (WithRunID), a model override (WithModel) and a working-memory session
  // (WithSession); cancelling ctx cancels the run. The sink, when given, sees
  // every event of the run, in order, on this thread.
  RunOutput RunStreamWithParts(const Context& ctx, std::string_view input,
                               const ContentParts& parts, const EmitFunc& sink);
  RunOutput Run(const Context& ctx, std::string_view input) override;
  RunOutput RunStream(const Context& ctx, std::string_view input, EmitFunc sink) override;

  // ---- Run table.
  // Stops the run with that id (reason "user"); false when no run has it.
  bool StopRun(std::string_view id);
  // Stops every active run (reason "user") and returns their ids.
  std::vector<std::string> StopAllRuns();
  std::vector<std::string> ActiveRunIDs() const;

  // ---- History.
  std::vector<ExecutionResult> GetHistory() const override;

  // ==== Package-internal: the run driver, the stages, the tools and tests.

  // Registers a run: its id is the caller's (WithRunID) or a new one; its
  // parent the run carried by ctx. Refuses a caller-given id that an active
  // run holds. Returns the run's context (carrying the run) and the run.
  Result<std::pair<Context, RunStatePtr>> beginRun(const Context& ctx);
  // Stops the timer, removes the run (only this very state) and cancels its
  // context. Called once on every way out of a registered run.
  void endRun(const RunStatePtr& run);

  void recordResult(ExecutionResult result);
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

  // The policy gate and call of a tool step (caller "agent").
  Result<std::string> executeTool(const Context& ctx, std::string_view name, const ToolArgs& args);
  std::string getToolDescriptions() const;

  // Identity and model context.
  std::string identityBlock(std::string_view intentText) const;
  // toolLimit: tool names listed (0: all, with the longer budget).
  std::string capabilityFacts(size_t toolLimit) const;
  // The context block within maxLen bytes, over the given session.
  std::string buildContext(int64_t maxLen, std::string_view sessionID = kDefaultSession) const;
  // The run's auto-recall block, computed on the first call with a non-blank
  // input; "" outside a run.
  std::string autoRecallBlock(const Context& ctx, std::string_view input) const;
  std::string computeAutoRecall(std::string_view input) const;
  std::string execSystemPrompt(const Context& ctx, std::string_view contextStr) const;

  // Context compression.
  CompressLimits compressLimits() const;
  CompressSignal compressSignal(const Context& ctx) const;
  // Folds the session's older messages when due; none when nothing was folded.
  std::optional<CompressStat> maybeCompressContext(const Context& ctx, std::string_view sessionID,
                                                   const CompressSignal& signal,
                                                   const EmitFunc& sink);
  // The model's summary lines and facts of the messages; none on failure.
  std::optional<DigestParts> modelFoldedSummary(const Context& ctx,
                                                std::span<const MessageView> messages);

  // The stages (runtime_stages.cpp): the stage call through which reflect, plan and
  // evaluate reach the router, and the three stages.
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

  // Plan execution (execute.cpp). execute returns the answer and, on a stop,
  // the results so far with the run's StopError.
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

  // Skill and model steps (steps.cpp).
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

  // Workspace file tools (file_tools.cpp).
  Result<std::string> resolveToolPath(std::string_view raw) const;
  Status checkFilePath(const Context& ctx, std::string_view kind, std::string_view target,
                       int risk) const;

  // Memory tools (memory_tools.cpp).
  void persistWorkingSession(std::string_view sessionID);

  // Web fetch and the evidence ledger (fetch_tool.cpp).
  Result<std::string> fetchURL(const Context& ctx, const ToolArgs& args);
  // Fills the reason and calls the hook outside the lock; a throwing hook is
  // ignored.
  void noteNetworkFetch(NetworkFetchAudit record) const;
  int64_t storeEvidence(EvidenceItem item);
  std::string searchEvidence(std::string_view query, int64_t limit) const;

  // The run driver (stream_run.cpp).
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

  // Skill dependency checks.
  std::vector<std::string> unmetRequiresLines() const;
  std::string unmetRequiresBlock() const;
  std::string unmetWarningFor(const skill::Definition* def) const;
  std::vector<std::string> skillNames() const;
  std::string skillReadinessReport(const skill::Definition& def) const;

  // The services; they never change, so they are read without the lock.
  const RuntimeDeps& deps() const { return deps_; }
  Time now() const;

 private:
  // Registers without the lock: only while the runtime is not yet shared.
  void putTool(std::string name, std::string hint, ToolFunc fn);
  void registerBuiltinTools();
  void registerCapabilityManifestTool();
  void registerSkillCheckTool();
  void registerMediaTools();
  void registerLoadSkillTool();
  void registerMemoryTools();
  void registerFileTools();
  void registerFetchTool();
  void registerEvidenceTool();
  void registerVerifyQuoteTool();
  // The stages of one run between registration and its end (stream_run.cpp).
  void runStages(const Context& ctx, std::string_view input, const ContentParts& parts,
                 const EmitFunc& sink, streamRunOutcome* out);
  // The three tools of the memory layer.
  Result<std::string> searchMemoryTool(const Context& ctx, const ToolArgs& args) const;
  Result<std::string> saveMemoryTool(const Context& ctx, const ToolArgs& args) const;
  Result<std::string> saveMemoryDocTool(const Context& ctx, const ToolArgs& args) const;
  // The three tools of the workspace.
  Result<std::string> readFileTool(const Context& ctx, const ToolArgs& args) const;
  Result<std::string> writeFileTool(const Context& ctx, const ToolArgs& args) const;
  Result<std::string> listDirTool(const Context& ctx, const ToolArgs& args) const;
  Result<std::string> checkSkillTool(const ToolArgs& args) const;
  // The media tools (media_tools.cpp): where a generated file goes (checked
  // by the policy before anything is generated) and how it is stored.
  struct MediaTarget {
    std::string rel;  // under the workspace, forward slashes
    std::string abs;
  };
  Result<MediaTarget> mediaTarget(const Context& ctx, std::string_view tool, Time at,
                                  std::string_view prompt, std::string_view ext) const;
  Result<std::string> saveMedia(std::string_view tool, MediaTarget* t, std::string_view default_ext,
                                const media::Result& r) const;
  Result<std::string> generateImageTool(const Context& ctx, const ToolArgs& args) const;
  Result<std::string> generateVideoTool(const Context& ctx, const ToolArgs& args) const;
  Result<std::string> probeMediaTool(const Context& ctx, const ToolArgs& args) const;
  Result<std::string> searchEvidenceTool(const ToolArgs& args) const;
  Result<std::string> verifyQuoteTool(const Context& ctx, const ToolArgs& args) const;
  // One fold attempt over a fresh copy of the session; see maybeCompressContext.
  enum class FoldOutcome { kNone, kDone, kConflict };
  FoldOutcome foldOnce(const Context& ctx, std::string_view sessionID, const CompressSignal& signal,
                       const CompressLimits& limits, memory::WorkingMemory* wm, CompressStat* stat);

  // Never changes after construction: read without the lock.
  const RuntimeDeps deps_;

  mutable std::shared_mutex mu_;  // guards the fields below, down to evidence_
  std::map<std::string, ToolFunc, std::less<>> tools_;
  std::map<std::string, std::string, std::less<>> tool_hints_;
  std::unordered_map<std::string, RunStatePtr> runs_;
  std::deque<ExecutionResult> history_;
  bool long_term_off_ = false;
  CompressLimits compress_;

  EvidenceLedger evidence_;  // locks on its own
};

// The daemon's RequiresAudit: on each call it asks running_servers for the
// names of the MCP servers that run now (none without the function: every
// declared server is then missing) and checks declared secrets with
// has_secret (not at all without it).
RequiresAudit MakeRequiresAudit(std::function<std::set<std::string, std::less<>>()> running_servers,
                                std::function<bool(std::string_view)> has_secret);

// The identity question test and the auto-recall rendering.
bool isIdentityQuery(std::string_view text);
std::string renderRecallBlock(const std::vector<memory::RecallHit>& hits);

// The pure core of the context block: the header for now, the digest block
// (capped at maxLen / 2 in characters and in bytes), then the newest
// messages that fit the rest of maxLen bytes.
std::string renderContextBlock(Time now, std::span<const MessageView> messages, int64_t folded,
                               std::string_view digest, int64_t maxLen);

}  // namespace talven::agent
