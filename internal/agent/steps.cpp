// Skill and plain model steps: the policy gate of skills, the system prompt
// made from a skill, the whole and streamed step executors, and the tool
// "load_skill".
#include <fmt/format.h>

#include "internal/agent/builtin_tools.h"
#include "internal/agent/runtime.h"
#include "internal/model/router.h"
#include "internal/skill/registry.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// Turns one step's description, content parts and ledger into a model answer, under either a
// skill's prompt or the general system prompt. A skill passes through loadSkillForStep, which asks
// the policy before the registry, and its text then becomes the system prompt through skillPrompt.
// The whole executors send the messages with StepChat, add the usage to the run and reject blank
// text; the streamed ones give the same messages to streamChat. The load_skill tool shares the
// gate and the prompt but returns the prompt itself, without asking a model.
constexpr std::string_view kSkillPreface =
    "你现在以这个技能的身份**执行本步任务**"
    "：直接产出该技能要求的成品。技能正文就在本消息内（不存在也"
    "不需要\"加载工具\"）；不要复述技能说明、不要回答\"读不到技能文件\"、也不要要求用户重新提供技能"
    "文"
    "本。材料见后面的\"前序步骤结果\"；材料不足时按技能要求如实标注缺失。\n\n--- 技能正文 ---\n";
constexpr std::string_view kAssetsHeading =
    "\n\n---\n附带资源（本技能包内的文件，需要时用 read_file 读取）：\n";
constexpr std::string_view kScriptsNotice =
    "注意：scripts/ 下的脚本不会被本系统执行（本机执行唯一通道是 "
    "run_shell，且受策略与命令白名单约束"
    "）。若技能逻辑依赖脚本，请先用 read_file "
    "读取脚本内容，再用可用工具按其含义重做，不要假定脚本能"
    "被直接运行。\n";

// One whole chat completion of a step: the run's model override, no options.
Result<model::ChatResponse> StepChat(model::Router* r, const Context& ctx,
                                     std::vector<model::Message> msgs) {
  // The executors build their messages before this check, so a refused skill is reported as
  // refused even when there is no router.
  if (r == nullptr) return Fail(ErrNoRouter);
  model::ChatRequest req;
  req.model = modelFrom(ctx);
  req.messages = std::move(msgs);
  return r->Chat(ctx, std::move(req));
}

// A context that carries no run state is accepted: the step still succeeds and its usage is
// counted nowhere.
void AddUsage(const Context& ctx, const model::Usage& usage) {
  if (RunStatePtr run = runStateFrom(ctx)) run->addUsage(usage);
}

}  // namespace

std::string skillPromptWithAssets(const skill::Definition& def) {
  std::string out(kSkillPreface);
  out += def.content;
  std::vector<std::string> paths = def.AssetPaths();
  // Without assets the prompt ends with the skill's own text, so neither the heading nor the
  // scripts notice appears.
  if (paths.empty()) return out;
  out += kAssetsHeading;
  const size_t shown = std::min(paths.size(), skillPromptMaxAssets);
  for (size_t i = 0; i < shown; ++i) {
    // Listed paths are read with read_file, where a relative path would mean
    // the workspace: complete one against the process's folder.
    std::string p = paths[i];
    if (!path::IsAbs(p)) {
      // If the path cannot be completed, the relative form is listed rather than dropped.
      if (auto abs = path::Abs(p)) p = *abs;
    }
    out += "- " + p + "\n";
  }
  // shown is at most paths.size(), so the subtraction cannot wrap. With three paths over the
  // limit, the line reports 3 omitted files.
  if (paths.size() > shown) {
    out += fmt::format("- …（其余 {} 个文件已省略）\n", paths.size() - shown);
  }
  // Added whenever there are assets, whether or not one of them lies under scripts/.
  out += kScriptsNotice;
  return out;
}

// Only the test trims. An answer of spaces and newlines fails under the executor's name, while "
// ok\n" comes back with its whitespace intact.
Result<std::string> stepContent(std::string_view content, std::string_view executor) {
  if (text::TrimSpace(content).empty())
    return Fail(fmt::format("{} returned empty content", executor));
  return std::string(content);
}

// Without a policy the skill is refused, not allowed. The action carries the skill's name as
// target and no payload, so rules can judge only the name, not the step's text.
Status Runtime::checkSkill(const Context& ctx, std::string_view name) const {
  ToolPolicy* pol = deps_.policy;
  if (pol == nullptr) return Fail(fmt::format("agent: skill {} denied: {}", name, kFailClosed));
  policy::Action a;
  a.kind = std::string(policy::kSkillCall);
  a.caller.kind = std::string(policy::kCallerAgent);
  a.target = std::string(name);
  a.risk = policy::kRiskLow;
  policy::Decision d = pol->Check(ctx, a);
  if (!d.allowed) {
    return Fail(
        fmt::format("agent: skill {} denied by policy: {} (rule: {})", name, d.reason, d.rule));
  }
  return OK();
}

Result<std::shared_ptr<const skill::Definition>> Runtime::loadSkillForStep(
    const Context& ctx, std::string_view name) const {
  // The gate comes before the lookup, so a refused name gets the same kind of answer whether or
  // not such a skill exists.
  if (auto st = checkSkill(ctx, name); !st) return Fail(st.error());
  skill::Registry* reg = deps_.skills;
  if (reg == nullptr) {
    // A missing registry is reported as skill::ErrNotFound, so callers need no separate case for
    // it.
    return Fail(Wrapf(skill::ErrNotFound, "skill not found: {} ({})", name, skill::ErrNotFound));
  }
  return reg->Load(name);
}

// The warning about unmet requirements goes ahead of the preface, so the model reads it before the
// skill's text.
std::string Runtime::skillPrompt(const skill::Definition& def) const {
  return unmetWarningFor(&def) + skillPromptWithAssets(def);
}

Result<std::string> Runtime::executeSkill(const Context& ctx, std::string_view skillName,
                                          std::string_view description, const ContentParts& parts,
                                          const std::vector<std::string>& ledger) {
  auto def = loadSkillForStep(ctx, skillName);
  if (!def) return Fail(def.error());
  auto resp =
      StepChat(deps_.router, ctx, stepMessages(skillPrompt(**def), description, parts, ledger));
  if (!resp) return Fail(resp.error());
  const model::Choice* choice = resp->FirstChoice();
  if (choice == nullptr) return Fail(fmt::format("skill {} returned no response", skillName));
  // Counted before the text is checked, so an answer rejected as blank still adds its tokens to
  // the run.
  AddUsage(ctx, resp->usage);
  return stepContent(choice->message.content, fmt::format("skill {}", skillName));
}

Result<std::string> Runtime::executeLLMStep(const Context& ctx, std::string_view description,
                                            const ContentParts& parts,
                                            const std::vector<std::string>& ledger) {
  std::string system = execSystemPrompt(ctx, buildContext(2000, sessionFrom(ctx)));
  auto resp = StepChat(deps_.router, ctx, stepMessages(system, description, parts, ledger));
  if (!resp) return Fail(resp.error());
  const model::Choice* choice = resp->FirstChoice();
  if (choice == nullptr) return Fail("no response for step");
  AddUsage(ctx, resp->usage);
  return stepContent(choice->message.content, "llm step");
}

Result<std::string> Runtime::executeLLMStepStream(const Context& ctx, std::string_view description,
                                                  const ContentParts& parts,
                                                  const std::vector<std::string>& ledger,
                                                  const EmitFunc& sink) {
  // Built just as in executeLLMStep, so streaming changes how the answer arrives and not what the
  // model is asked.
  std::string system = execSystemPrompt(ctx, buildContext(2000, sessionFrom(ctx)));
  return streamChat(ctx, stepMessages(system, description, parts, ledger), sink);
}

Result<std::string> Runtime::executeSkillStream(const Context& ctx, std::string_view skillName,
                                                std::string_view description,
                                                const ContentParts& parts,
                                                const std::vector<std::string>& ledger,
                                                const EmitFunc& sink) {
  auto def = loadSkillForStep(ctx, skillName);
  // A refused or unknown skill returns here, before streamChat is given the sink.
  if (!def) return Fail(def.error());
  return streamChat(ctx, stepMessages(skillPrompt(**def), description, parts, ledger), sink);
}

void Runtime::registerLoadSkillTool() {
  putTool(std::string(kToolLoadSkill), std::string(kHintLoadSkill),
          [this](const Context& ctx, const ToolArgs& args) -> Result<std::string> {
            std::string name = json::GetString(args, "name").value_or("");
            if (name.empty()) return Fail("load_skill: missing required argument \"name\"");
            // Asks the policy about the named skill itself, so permission to use load_skill does
            // not open every skill.
            auto def = loadSkillForStep(ctx, name);
            if (!def) return Fail(def.error());
            return skillPrompt(**def);
          });
}

}  // namespace talven::agent
