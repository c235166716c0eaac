// Skill and plain model steps: the policy gate of skills, the system prompt
// made from a skill, and the whole and streamed step executors.
#include <fmt/format.h>

#include "internal/agent/run/run.h"
#include "internal/agent/run/stage_text.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/model/router.h"
#include "internal/skill/registry.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// One whole chat completion of a step: the run's model override, no options.
Result<model::ChatResponse> StepChat(model::Router* r, const Context& ctx,
                                     std::vector<model::Message> msgs) {
  // Checked here so that a runtime without a router gives a step error rather than a null call.
  if (r == nullptr) return Fail(ErrNoRouter);
  model::ChatRequest req;
  // Empty when the context carries no model name.
  req.model = ModelFrom(ctx);
  req.messages = std::move(msgs);
  return r->Chat(ctx, std::move(req));
}

}  // namespace

Status CheckSkill(const SkillDeps& skills, const Context& ctx, std::string_view name) {
  ToolPolicy* pol = skills.policy;
  // Without a policy the skill is refused, not allowed, so a runtime that was wired without one
  // can run no skill at all.
  if (pol == nullptr) return Fail(fmt::format("agent: skill {} denied: {}", name, kFailClosed));
  // The policy sees the skill as a call made by the agent, with the skill's name as target and
  // always at low risk, so its rules have to tell skills apart by name.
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

Result<std::shared_ptr<const skill::Definition>> LoadSkillForStep(const SkillDeps& skills,
                                                                  const Context& ctx,
                                                                  std::string_view name) {
  // The policy comes before the registry: a denied skill is not loaded, and its error is the same
  // whether or not the skill exists.
  if (auto st = CheckSkill(skills, ctx, name); !st) return Fail(st.error());
  skill::Registry* reg = skills.skills;
  if (reg == nullptr) {
    return Fail(Wrapf(skill::ErrNotFound, "skill not found: {} ({})", name, skill::ErrNotFound));
  }
  return reg->Load(name);
}

std::string SkillPrompt(const SkillDeps& skills, const skill::Definition& def) {
  // The warning about unmet requirements goes in front of the skill's text, so the model reads it
  // first.
  return UnmetWarningFor(skills, &def) + SkillPromptWithAssets(def);
}

// The skill's text becomes the system prompt and the step's description the task. A refusal by
// LoadSkillForStep returns before the model is called.
Result<std::string> Run::ExecuteSkill(std::string_view skill_name, std::string_view description,
                                      const std::vector<std::string>& ledger) {
  const SkillDeps skills = SkillDepsOf(rt_);
  auto def = LoadSkillForStep(skills, ctx_, skill_name);
  if (!def) return Fail(def.error());
  auto resp = StepChat(deps().router, ctx_,
                       StepMessages(SkillPrompt(skills, **def), description, parts_, ledger));
  if (!resp) return Fail(resp.error());
  const model::Choice* choice = resp->FirstChoice();
  if (choice == nullptr) return Fail(fmt::format("skill {} returned no response", skill_name));
  // Counted before the content is checked, so an answer that StepContent refuses as blank still
  // weighs on the token budget. run_ may be null, and then nothing is counted.
  if (run_) run_->AddUsage(resp->usage);
  // The label becomes the start of the error text, as in "skill writer returned empty content".
  return StepContent(choice->message.content, fmt::format("skill {}", skill_name));
}

// Works like ExecuteSkill without the gate: the system prompt is built from the runtime's context
// for this session instead of a skill.
Result<std::string> Run::ExecuteLlmStep(std::string_view description,
                                        const std::vector<std::string>& ledger) {
  std::string system = rt_.ExecSystemPrompt(ctx_, rt_.BuildContext(2000, session_));
  auto resp = StepChat(deps().router, ctx_, StepMessages(system, description, parts_, ledger));
  if (!resp) return Fail(resp.error());
  const model::Choice* choice = resp->FirstChoice();
  if (choice == nullptr) return Fail("no response for step");
  if (run_) run_->AddUsage(resp->usage);
  return StepContent(choice->message.content, "llm step");
}

// Sends the same messages as ExecuteLlmStep but leaves the answer to StreamChat and does not pass
// it through StepContent. Blank text is therefore a valid result here, while the whole-call
// executor refuses it.
Result<std::string> Run::ExecuteLlmStepStream(std::string_view description,
                                              const std::vector<std::string>& ledger) {
  std::string system = rt_.ExecSystemPrompt(ctx_, rt_.BuildContext(2000, session_));
  return StreamChat(StepMessages(system, description, parts_, ledger));
}

// The skill is checked and loaded before the stream is opened, so a refusal emits no content.
Result<std::string> Run::ExecuteSkillStream(std::string_view skill_name,
                                            std::string_view description,
                                            const std::vector<std::string>& ledger) {
  const SkillDeps skills = SkillDepsOf(rt_);
  auto def = LoadSkillForStep(skills, ctx_, skill_name);
  if (!def) return Fail(def.error());
  return StreamChat(StepMessages(SkillPrompt(skills, **def), description, parts_, ledger));
}

}  // namespace talven::agent
