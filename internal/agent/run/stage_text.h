// The pure pieces of a run's stages: the texts of the reflect, plan and
// evaluate prompts, the reading of the model's JSON answers into a Plan or a
// Reflection, the user message of a turn with its attachments, the step
// ledger that hands earlier results to later steps, the messages of one
// model step, the system prompt of a skill step, and the display texts of a
// turn. The run (run/run*.cpp) builds on them.
//
// Constants and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/run/plan.h"
#include "internal/agent/types.h"
#include "internal/model/types.h"
#include "internal/skill/definition.h"
#include "pkg/base/error.h"

namespace talven::agent {

// A model call of a runtime built without a router.
extern const Error ErrNoRouter;  // "agent: model router not configured"

// The words a planner writes in "tool" or "skill" when it means no executor.
inline constexpr std::array<std::string_view, 14> kExecutorPlaceholders = {
    "none", "null", "nil", "n/a",  "na",     "undefined", "-",
    "--",   "无",   "空",  "没有", "无工具", "无技能",    "无需"};

// The longest answer of the reflect, plan and evaluate stages, in bytes. A
// stage answer is a few records of short texts; what a tool step carries in
// its arguments rarely passes some tens of KiB, and an answer at the output
// limits of today's models (32k tokens) is about 128 KiB. Past the limit the
// answer is cut here and never decoded: it takes the stage's usual reading of
// an undecodable answer, as one nested too deep does, instead of costing
// seconds and hundreds of MiB to decode.
inline constexpr size_t kStageAnswerMax = 256 * 1024;

// Limits of the step ledger.
inline constexpr size_t kLedgerEntryMax = 8000;
inline constexpr size_t kLedgerRetryEntryMax = 2000;
// Characters of a step error in its "error" event, its log record and a tool
// result in its "tool_result" event.
inline constexpr size_t kStepErrorEventMax = 300;
inline constexpr size_t kStepErrorLogMax = 200;
inline constexpr size_t kToolResultEventMax = 500;
// Characters of a plan step's description in the "plan" event.
inline constexpr size_t kStepPlanDescMax = 120;
// Characters of the input summary, and of the error of the final event.
inline constexpr size_t kInputSummaryMax = 80;
inline constexpr size_t kRunErrorEventMax = 500;
inline constexpr size_t kRunErrorLogMax = 200;

// Stage prompts (each follows kIdentityPrompt).
extern const std::string_view kReflectPrompt;
extern const std::string_view kPlanHead;
extern const std::string_view kPlanToolsHeading;
extern const std::string_view kPlanRules;
extern const std::string_view kPlanArgRules;
extern const std::string_view kEvaluatePrompt;
// The description of the step that turns tool-only results into an answer.
extern const std::string_view kSynthesisDescription;

// Phase captions of the "phase" events.
inline constexpr std::string_view kCaptionReflect = "反思：识别意图与能力缺口";
inline constexpr std::string_view kCaptionPlan = "规划：拆解步骤并挑选工具/技能";
inline constexpr std::string_view kCaptionEvaluate = "评估：复盘目标达成度与能力缺口";
std::string ExecuteCaption(size_t steps);

// The JSON part of a model answer: white space trimmed, a leading ```json or
// ``` fence and a trailing ``` fence dropped, trimmed again.
std::string ExtractJson(std::string_view text);
// "" for a placeholder word (trimmed, lower-cased); otherwise name unchanged.
std::string NormalizeExecutorName(std::string_view name);

// A model answer read as a Plan or a Reflection: keys match without regard to
// letter case, unknown keys are ignored, null reads as empty, and a value of
// another type makes the whole answer undecodable (none).
std::optional<Plan> DecodePlan(std::string_view json_text);
std::optional<Reflection> DecodeReflection(std::string_view json_text);
// The plan stage's reading of an answer: the decoded plan with its executor
// names normalised; an undecodable answer becomes one model step holding it
// (UndecodedPlan), an empty step list the direct plan for input.
Plan PlanFromAnswer(std::string_view answer, std::string_view input);
Plan UndecodedPlan(std::string_view answer, std::string_view input);
Plan DirectPlan(std::string_view input);

// The user message of a turn: the text, and when some part is not text, the
// content parts (the text first when not blank, then every non-text part).
model::Message UserMessageWithParts(std::string_view text, const ContentParts& parts);
bool HasAttachments(const ContentParts& parts);
// "2 张图片和1 个文件" style label of the attachments; "" for none.
std::string AttachmentLabel(const ContentParts& parts);
// The turn's text for memory and logs.
std::string DisplayInput(std::string_view text, const ContentParts& parts);

// One ledger entry: "[step <id> · <executor>] <result cut to 8000>".
std::string LedgerEntry(std::string_view step_id, std::string_view executor,
                        std::string_view result);
// Only the last entry, cut to 2000 characters; none for an empty ledger.
std::vector<std::string> ReducedLedger(const std::vector<std::string>& ledger);
// The system text that hands a step the results of the earlier steps.
std::string PriorStepContext(const std::vector<std::string>& ledger);
// The messages of one model or skill step.
std::vector<model::Message> StepMessages(std::string_view system_prompt,
                                         std::string_view description, const ContentParts& parts,
                                         const std::vector<std::string>& ledger);
// The most resource paths a skill prompt lists.
inline constexpr size_t kSkillPromptMaxAssets = 24;
// A skill step's system prompt without the unmet-dependency warning: the
// preface, the body and the list of its resource files.
std::string SkillPromptWithAssets(const skill::Definition& def);
// content, or "<executor> returned empty content" when it is blank.
Result<std::string> StepContent(std::string_view content, std::string_view executor);

// The "plan" event's list of steps.
std::vector<StepPlanItem> StepPlanItems(const Plan* plan);

}  // namespace talven::agent
