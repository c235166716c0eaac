// Skill and plain model steps: the policy gate of skills, the system prompt
// made from a skill, and the whole and streamed step executors.
#include <fmt/format.h>

#include "internal/agent/builtin_tools.h"
#include "internal/agent/run_driver.h"
#include "internal/model/router.h"
#include "internal/skill/registry.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// One whole chat completion of a step: the run's model override, no options.
Result<model::ChatResponse> StepChat(model::Router* r, const Context& ctx,
                                     std::vector<model::Message> msgs) {
  // The router is an optional dependency, so each whole step passes through this check before its
  // call.
  if (r == nullptr) return Fail(ErrNoRouter);
  model::ChatRequest req;
  req.model = ModelFrom(ctx);
  req.messages = std::move(msgs);
  return r->Chat(ctx, std::move(req));
}

// A context without run state has nowhere to keep the count, and the usage is dropped.
void AddUsage(const Context& ctx, const model::Usage& usage) {
  if (RunStatePtr run = RunStateFrom(ctx)) run->AddUsage(usage);
}

}  // namespace

// Asks the policy whether the agent may call the skill. Without a policy the answer is a denial,
// so a runtime set up without one runs no skills.
Status RunDriver::CheckSkill(const Context& ctx, std::string_view name) const {
  ToolPolicy* pol = deps().policy;
  if (pol == nullptr) return Fail(fmt::format("agent: skill {} denied: {}", name, kFailClosed));
  policy::Action a;
  a.kind = std::string(policy::kSkillCall);
  a.caller.kind = std::string(policy::kCallerAgent);
  a.target = std::string(name);
  // Every skill call is presented as low risk, whatever the skill; rules can tell skills apart by
  // the target.
  a.risk = policy::kRiskLow;
  policy::Decision d = pol->Check(ctx, a);
  if (!d.allowed) {
    return Fail(
        fmt::format("agent: skill {} denied by policy: {} (rule: {})", name, d.reason, d.rule));
  }
  return OK();
}

// Policy comes first, so a denied skill is never looked up and its denial reads the same whether
// or not it exists.
Result<std::shared_ptr<const skill::Definition>> RunDriver::LoadSkillForStep(
    const Context& ctx, std::string_view name) const {
  if (auto st = CheckSkill(ctx, name); !st) return Fail(st.error());
  skill::Registry* reg = deps().skills;
  if (reg == nullptr) {
    // A missing registry is reported under the same ErrNotFound as a missing skill, so callers
    // need not tell the two apart.
    return Fail(Wrapf(skill::ErrNotFound, "skill not found: {} ({})", name, skill::ErrNotFound));
  }
  return reg->Load(name);
}

// Any warning about unmet needs is put ahead of the skill's own text, so the model reads it first.
std::string RunDriver::SkillPrompt(const skill::Definition& def) const {
  return BuiltinTools(rt_).UnmetWarningFor(&def) + SkillPromptWithAssets(def);
}

// The whole form of a skill step. The gate and the load come before the model call, so a denied or
// unknown skill costs no tokens.
Result<std::string> RunDriver::ExecuteSkill(const Context& ctx, std::string_view skill_name,
                                            std::string_view description, const ContentParts& parts,
                                            const std::vector<std::string>& ledger) {
  auto def = LoadSkillForStep(ctx, skill_name);
  if (!def) return Fail(def.error());
  auto resp =
      StepChat(deps().router, ctx, StepMessages(SkillPrompt(**def), description, parts, ledger));
  if (!resp) return Fail(resp.error());
  const model::Choice* choice = resp->FirstChoice();
  if (choice == nullptr) return Fail(fmt::format("skill {} returned no response", skill_name));
  // Added before StepContent judges the text, so a reply it turns down is still counted.
  AddUsage(ctx, resp->usage);
  return StepContent(choice->message.content, fmt::format("skill {}", skill_name));
}

// Answers a step from the runtime's execution prompt and the context of the session, with no
// policy check, since no skill is involved.
Result<std::string> RunDriver::ExecuteLlmStep(const Context& ctx, std::string_view description,
                                              const ContentParts& parts,
                                              const std::vector<std::string>& ledger) {
  // ExecuteLlmStepStream builds its system prompt with the same call; change both together, or a
  // step would see a different context depending on whether a sink is set.
  std::string system = rt_.ExecSystemPrompt(ctx, rt_.BuildContext(2000, SessionFrom(ctx)));
  auto resp = StepChat(deps().router, ctx, StepMessages(system, description, parts, ledger));
  if (!resp) return Fail(resp.error());
  const model::Choice* choice = resp->FirstChoice();
  // The failure makes the step fail in execute, which goes on with the next one.
  if (choice == nullptr) return Fail("no response for step");
  AddUsage(ctx, resp->usage);
  return StepContent(choice->message.content, "llm step");
}

// Differs from ExecuteLlmStep only in how the reply is fetched: the messages are the same, and the
// text reaches the sink as it comes as well as being returned whole.
Result<std::string> RunDriver::ExecuteLlmStepStream(const Context& ctx,
                                                    std::string_view description,
                                                    const ContentParts& parts,
                                                    const std::vector<std::string>& ledger,
                                                    const EmitFunc& sink) {
  std::string system = rt_.ExecSystemPrompt(ctx, rt_.BuildContext(2000, SessionFrom(ctx)));
  return StreamChat(ctx, StepMessages(system, description, parts, ledger), sink);
}

// Uses the same gate and prompt as ExecuteSkill. The definition is loaded before the stream is
// opened, so a refusal comes back as an error with nothing streamed.
Result<std::string> RunDriver::ExecuteSkillStream(const Context& ctx, std::string_view skill_name,
                                                  std::string_view description,
                                                  const ContentParts& parts,
                                                  const std::vector<std::string>& ledger,
                                                  const EmitFunc& sink) {
  auto def = LoadSkillForStep(ctx, skill_name);
  if (!def) return Fail(def.error());
  // The local def shares ownership of the definition, which therefore stays valid while the prompt
  // is built.
  return StreamChat(ctx, StepMessages(SkillPrompt(**def), description, parts, ledger), sink);
}

}  // namespace talven::agent
