// Stage prompt texts (the skill step's too), the reading of JSON answers, turn
// messages and the step ledger.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/run/stage_text.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// Opens the system prompt of a skill step. SkillPromptWithAssets appends the skill body straight
// after it, so the heading line has to stay last. The earlier results it points to are in the
// second system message that StepMessages adds.
constexpr std::string_view kSkillPreface =
    "你现在以这个技能的身份**执行本步任务**"
    "：直接产出该技能要求的成品。技能正文就在本消息内（不存在也"
    "不需要\"加载工具\"）；不要复述技能说明、不要回答\"读不到技能文件\"、也不要要求用户重新提供技能"
    "文"
    "本。材料见后面的\"前序步骤结果\"；材料不足时按技能要求如实标注缺失。\n\n--- 技能正文 ---\n";
// Starts with line breaks because the skill body before it need not end in one; the file lines
// follow directly.
constexpr std::string_view kAssetsHeading =
    "\n\n---\n附带资源（本技能包内的文件，需要时用 read_file 读取）：\n";
// Goes after the file list, whether or not a listed file lies under scripts/.
constexpr std::string_view kScriptsNotice =
    "注意：scripts/ 下的脚本不会被本系统执行（本机执行唯一通道是 "
    "run_shell，且受策略与命令白名单约束"
    "）。若技能逻辑依赖脚本，请先用 read_file "
    "读取脚本内容，再用可用工具按其含义重做，不要假定脚本能"
    "被直接运行。\n";

}  // namespace

const Error ErrNoRouter = Error::Sentinel("agent: model router not configured");

// The four keys are the ones DecodeReflection reads, so the two must change together.
const std::string_view kReflectPrompt =
    "You are the reflection module of Talven, a self-editing agent system\n"
    "(internal stage instruction: the stage name is an implementation detail, never a "
    "self-description).\n"
    "Analyze the user's request and determine:\n"
    "1. What is the core intent?\n"
    "2. What capabilities are needed?\n"
    "3. Are there any capability gaps?\n"
    "4. What approach would be most effective?\n"
    "\n"
    "Respond in JSON format:\n"
    "{\"observation\": \"...\", \"diagnosis\": \"...\", \"capability_gap\": \"...\", "
    "\"improvement_plan\": \"...\"}";

// Ends in an open heading: the skill list has to follow at once, and kPlanToolsHeading with the
// tool list comes after that.
const std::string_view kPlanHead =
    "You are the planning module of Talven\n"
    "(internal stage instruction: the stage name is an implementation detail, never a "
    "self-description).\n"
    "Create a step-by-step execution plan for the user's request.\n"
    "Available skills:\n";

const std::string_view kPlanToolsHeading =
    "\n\nAvailable tools (arguments in parentheses are REQUIRED when calling the tool):\n";

// The JSON shape mirrors what DecodePlan and DecodeStep read. For answers that ignore the rule
// against placeholder names, NormalizeExecutorName blanks the ones it knows.
const std::string_view kPlanRules =
    "\n\n"
    "Respond in JSON format:\n"
    "{\"goal\": \"...\", \"steps\": [{\"id\": \"1\", \"description\": \"...\", \"tool\": "
    "\"tool_name\", \"args\": {\"arg_name\": \"value\"}, \"skill\": \"skill_name\"}], \"status\": "
    "\"pending\"}\n"
    "\n"
    "Rules:\n"
    "- Output ONLY the plan JSON. Never answer the user's request in this stage, and never write "
    "a\n"
    "  self-introduction or user-facing prose: \"goal\"/\"description\" are short internal step "
    "labels.\n"
    "- Each step uses at most one of \"tool\" or \"skill\"; OMIT the unused field entirely.\n"
    "  A step that needs neither key is a plain LLM step that answers/does the work directly —\n"
    "  never write placeholder values like \"none\", \"null\" or \"n/a\" for the omitted field.\n"
    "- When calling a tool, you MUST provide its required arguments in \"args\" exactly as "
    "documented above.\n"
    "- Read-only research (inspecting several files/directories or pages before you can answer) "
    "is better\n"
    "  delegated: emit ONE step with tool \"delegate\" whose task states exactly what to find "
    "out. A sub-agent\n"
    "  starts with an EMPTY context and never sees this conversation, so its task must be "
    "self-contained;\n"
    "  fold its report into your answer with a following tool-less LLM step, never by delegating "
    "again.\n"
    "- When the user explicitly asks for a sub-agent / delegate / 委派, delegation is REQUIRED:\n"
    "  a plan that describes delegation without emitting a \"delegate\" step is wrong.\n";

// Earlier results reach a model step as ledger text through StepMessages, while a tool step's args
// stay as the plan gave them. Hence the advice to plan a tool-less step for a value not yet known.
const std::string_view kPlanArgRules =
    "- Tool arguments must be COMPLETE at plan time: the runtime does NOT pass values between\n"
    "  steps. If a required argument can only be known after an earlier step runs (e.g. verifying "
    "a\n"
    "  quote that must first be read out of a file), do NOT emit a tool step for it, and never "
    "put\n"
    "  placeholder text in \"args\" — emit a tool-less LLM step instead, and say plainly in the "
    "answer\n"
    "  what you could not verify. Tools that take already-known text (a quote the user typed in "
    "their\n"
    "  own message) can be planned normally.\n"
    "- A step that uses a \"skill\" must describe the TASK to perform with it (what to produce),\n"
    "  e.g. \"用 contract_extract 抽取甲方/乙方/金额，每项带页码\" — never \"加载 X 技能定义\" / "
    "\"load skill X\".\n"
    "  The skill body is delivered to that step automatically; a step described as loading a "
    "skill makes\n"
    "  the model describe the skill instead of doing the work.";

// Asks for the same keys as kReflectPrompt, so DecodeReflection fits both answers.
const std::string_view kEvaluatePrompt =
    "You are the evaluation module of Talven\n"
    "(internal stage instruction: the stage name is an implementation detail, never a "
    "self-description).\n"
    "Assess the execution results:\n"
    "1. Was the goal achieved?\n"
    "2. Were there any failures or inefficiencies?\n"
    "3. What could be improved?\n"
    "4. Are there capability gaps that need new skills or tools?\n"
    "\n"
    "Respond in JSON format:\n"
    "{\"observation\": \"...\", \"diagnosis\": \"...\", \"capability_gap\": \"...\", "
    "\"improvement_plan\": \"...\"}";

// Speaks of results listed above, so it makes sense only with a non-empty ledger, which
// StepMessages places before this text.
const std::string_view kSynthesisDescription =
    "根据上面列出的步骤执行结果，直接给出面向用户的最终答复：转述关键信息，不要把步骤编号或执行过"
    "程罗列出来。";

std::string ExecuteCaption(size_t steps) { return fmt::format("执行：共 {} 个步骤", steps); }

// Takes one Markdown fence off the answer and trims what is left; text without a fence is just
// trimmed. It does not search for JSON inside prose, so words ahead of the fence stay and the
// later parse fails.
std::string ExtractJson(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  // The longer prefix has to be tested first: the bare fence matches it too and would leave the
  // word json in front of the object.
  if (s.starts_with("```json")) {
    s.remove_prefix(7);
  } else if (s.starts_with("```")) {
    s.remove_prefix(3);
  }
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(text::TrimSpace(s));
}

// Returns "" for a name that stands for no executor, and otherwise the name exactly as given, with
// its case and outer spaces. The comparison uses trimmed lower-case text, so list entries must be
// written that way to match.
std::string NormalizeExecutorName(std::string_view name) {
  std::string lower = text::ToLower(text::TrimSpace(name));
  for (std::string_view p : kExecutorPlaceholders) {
    if (lower == p) return "";
  }
  return std::string(name);
}

namespace {

std::optional<json::Map> ParseObject(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return std::nullopt;
  // A JSON null reads as an empty object, so the answer null becomes a plan without steps and ends
  // in DirectPlan. Arrays, strings and numbers are refused.
  if (j->is_null()) return json::Map::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

std::optional<Step> DecodeStep(const json::Map& j) {
  Step s;
  json::RecordReader rd(j);
  // The reader remembers a failed read, so the one ok() check after the loop and the args covers
  // these fields together.
  for (auto [key, field] : {std::pair{"id", &s.id}, std::pair{"description", &s.description},
                            std::pair{"tool", &s.tool}, std::pair{"skill", &s.skill},
                            std::pair{"status", &s.status}, std::pair{"result", &s.result}}) {
    rd.String(key, field);
  }
  rd.Nested("args", &s.args);
  if (!rd.ok()) return std::nullopt;
  return s;
}

}  // namespace

// Decoding is all or nothing: one step that does not decode refuses the whole plan instead of
// running the rest with a gap. A plan without steps still decodes, and PlanFromAnswer deals with
// it.
std::optional<Plan> DecodePlan(std::string_view json_text) {
  auto j = ParseObject(json_text);
  if (!j) return std::nullopt;
  Plan p;
  json::RecordReader rd(*j);
  rd.String("goal", &p.goal);
  rd.String("status", &p.status);
  if (!rd.ok()) return std::nullopt;
  if (const json::Map* steps = rd.Get("steps")) {
    if (!steps->is_array()) return std::nullopt;
    for (const json::Map& item : *steps) {
      auto s = DecodeStep(item);
      if (!s) return std::nullopt;
      p.steps.push_back(std::move(*s));
    }
  }
  return p;
}

std::optional<Reflection> DecodeReflection(std::string_view json_text) {
  auto j = ParseObject(json_text);
  if (!j) return std::nullopt;
  Reflection r;
  json::RecordReader rd(*j);
  for (auto [key, field] :
       {std::pair{"observation", &r.observation}, std::pair{"diagnosis", &r.diagnosis},
        std::pair{"capability_gap", &r.capability_gap},
        std::pair{"improvement_plan", &r.improvement_plan}}) {
    rd.String(key, field);
  }
  if (!rd.ok()) return std::nullopt;
  return r;
}

// Used when a plan decodes but lists no steps. The input goes into the goal; the step's
// description is a fixed phrase.
Plan DirectPlan(std::string_view input) {
  return Plan{
      .goal = std::string(input),
      .steps = {Step{
          .id = "1", .description = "respond directly", .status = std::string(kStepPending)}},
      .status = std::string(kStepPending)};
}

// Treats an answer that is no plan as the work to do: it becomes the description of one model
// step, fences included, since PlanFromAnswer passes the raw text.
Plan UndecodedPlan(std::string_view answer, std::string_view input) {
  return Plan{
      .goal = std::string(input),
      .steps = {Step{
          .id = "1", .description = std::string(answer), .status = std::string(kStepPending)}},
      .status = std::string(kStepPending)};
}

// The result always has at least one step. Prose goes to UndecodedPlan, {"goal":"g"} goes to
// DirectPlan, and a decoded plan with steps keeps them, with placeholder tool and skill names
// blanked.
Plan PlanFromAnswer(std::string_view answer, std::string_view input) {
  std::optional<Plan> decoded = DecodePlan(ExtractJson(answer));
  if (!decoded) return UndecodedPlan(answer, input);
  if (decoded->steps.empty()) return DirectPlan(input);
  for (Step& s : decoded->steps) {
    s.tool = NormalizeExecutorName(s.tool);
    s.skill = NormalizeExecutorName(s.skill);
  }
  return std::move(*decoded);
}

bool HasAttachments(const ContentParts& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [](const model::ContentPart& p) { return p.type != "text"; });
}

// Without attachments the message is plain text. With them, content_parts holds the text first and
// then the attachments in order; text entries of parts are dropped, as the text argument takes
// their place. Blank text adds no part, so " " with one image gives a single image part.
model::Message UserMessageWithParts(std::string_view text, const ContentParts& parts) {
  model::Message m{.role = "user", .content = std::string(text)};
  if (!HasAttachments(parts)) return m;
  if (!text::TrimSpace(text).empty()) {
    m.content_parts.push_back(model::ContentPart{.type = "text", .text = std::string(text)});
  }
  for (const model::ContentPart& p : parts) {
    if (p.type != "text") m.content_parts.push_back(p);
  }
  return m;
}

// Counts image_url parts as images and other non-text parts as files, so two images and one file
// give "2 张图片和1 个文件". Text parts alone give an empty label, which DisplayInput relies on.
std::string AttachmentLabel(const ContentParts& parts) {
  int images = 0, files = 0;
  for (const model::ContentPart& p : parts) {
    if (p.type == "image_url") {
      ++images;
    } else if (p.type != "text") {
      ++files;
    }
  }
  std::vector<std::string> labels;
  if (images > 0) labels.push_back(fmt::format("{} 张图片", images));
  if (files > 0) labels.push_back(fmt::format("{} 个文件", files));
  return text::Join(labels, "和");
}

// Text that is not blank comes back untrimmed, whatever is attached; the bracketed wordings stand
// in only for a blank turn.
std::string DisplayInput(std::string_view text, const ContentParts& parts) {
  if (!text::TrimSpace(text).empty()) return std::string(text);
  std::string label = AttachmentLabel(parts);
  if (!label.empty()) return "[用户本轮未输入文字，仅上传了 " + label + "]";
  return "[空输入]";
}

// Only the result is cut. The step ID and executor stay whole, so the model can tell whose result
// it is reading.
std::string LedgerEntry(std::string_view step_id, std::string_view executor,
                        std::string_view result) {
  return fmt::format("[step {} · {}] {}", step_id, executor,
                     text::CutRunes(result, kLedgerEntryMax));
}

// Shrinks the ledger for the retry after a context that was too long: the newest entry alone, cut
// again. Here the limit covers the prefix as well, unlike in LedgerEntry.
std::vector<std::string> ReducedLedger(const std::vector<std::string>& ledger) {
  // back() on an empty vector is undefined behaviour.
  if (ledger.empty()) return {};
  return {text::CutRunes(ledger.back(), kLedgerRetryEntryMax)};
}

// The opening sentence is written even for an empty ledger and would then announce results that do
// not exist, so StepMessages calls this only when there are entries.
std::string PriorStepContext(const std::vector<std::string>& ledger) {
  std::string out =
      "Results already produced by EARLIER steps of this same task — use them directly. Never "
      "claim a step produced nothing while a result for it is listed here:\n";
  for (const std::string& e : ledger) {
    out += e;
    out += '\n';
  }
  return out;
}

// The order is fixed: system prompt, ledger, user turn, so the description can refer to the
// results above it. An empty ledger adds no message, which leaves two instead of three.
std::vector<model::Message> StepMessages(std::string_view system_prompt,
                                         std::string_view description, const ContentParts& parts,
                                         const std::vector<std::string>& ledger) {
  std::vector<model::Message> msgs;
  msgs.push_back(model::Message{.role = "system", .content = std::string(system_prompt)});
  if (!ledger.empty()) {
    msgs.push_back(model::Message{.role = "system", .content = PriorStepContext(ledger)});
  }
  msgs.push_back(UserMessageWithParts(description, parts));
  return msgs;
}

// A null plan gives an empty list. Descriptions are cut in the copies only; the plan keeps its
// full texts.
std::vector<StepPlanItem> StepPlanItems(const Plan* plan) {
  std::vector<StepPlanItem> items;
  if (plan == nullptr) return items;
  items.reserve(plan->steps.size());
  for (const Step& s : plan->steps) {
    items.push_back(StepPlanItem{.id = s.id,
                                 .description = text::CutRunes(s.description, kStepPlanDescMax),
                                 .tool = s.tool,
                                 .skill = s.skill});
  }
  return items;
}

// Joins preface and body, then the file list and the script notice. A skill without files gets
// neither of the last two.
std::string SkillPromptWithAssets(const skill::Definition& def) {
  std::string out(kSkillPreface);
  out += def.content;
  std::vector<std::string> paths = def.AssetPaths();
  if (paths.empty()) return out;
  out += kAssetsHeading;
  const size_t shown = std::min(paths.size(), kSkillPromptMaxAssets);
  for (size_t i = 0; i < shown; ++i) {
    // Listed paths are read with read_file, where a relative path would mean
    // the workspace: complete one against the process's folder.
    std::string p = paths[i];
    if (!path::IsAbs(p)) {
      // When no absolute path can be worked out, the relative one is listed as it stands.
      if (auto abs = path::Abs(p)) p = *abs;
    }
    out += "- " + p + "\n";
  }
  // shown never exceeds the number of paths, so the subtraction cannot wrap. Two files over the
  // limit give one line that reports 2 omitted.
  if (paths.size() > shown) {
    out += fmt::format("- …（其余 {} 个文件已省略）\n", paths.size() - shown);
  }
  out += kScriptsNotice;
  return out;
}

// Turns an empty or whitespace-only answer into an error that names the executor; other content is
// returned untrimmed.
Result<std::string> StepContent(std::string_view content, std::string_view executor) {
  if (text::TrimSpace(content).empty())
    return Fail(fmt::format("{} returned empty content", executor));
  return std::string(content);
}

}  // namespace talven::agent
