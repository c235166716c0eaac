// Budget resolution of the `agent` section.
#include "internal/agent/run/budget.h"

#include <fmt/format.h>

namespace talven::agent {

// Turns the optional budget settings into the limits of a run. FromJSON reads the section and
// checks types only; Requirement later resolves the numbers through ResolveBudgetValue, so an
// out-of-range value is refused there and not on reading. A missing section gives these defaults.
RunBudget DefaultRunBudget() {
  return RunBudget{.max_steps = kDefaultBudgetMaxSteps,
                   .max_tokens = kDefaultBudgetMaxTokens,
                   .max_duration = std::chrono::seconds(kDefaultBudgetMaxRunSeconds),
                   .subagent_steps = kDefaultBudgetSubagentSteps};
}

// Maps a setting to a limit: 0 takes the default, -1 becomes 0 for switched off, and a value above
// the ceiling is lowered to it without an error, so 250 under a ceiling of 100 gives 100. Zero
// means default on the way in but off on the way out, so a result must not be resolved a second
// time.
Result<int64_t> ResolveBudgetValue(std::string_view field, int64_t value, int64_t def,
                                   int64_t ceiling) {
  if (value == 0) return def;
  if (value == -1) return 0;
  if (value < -1) {
    return Fail(fmt::format("agent: {} 非法（{}）：0=缺省 / -1=关闭 / >0=指定", field, value));
  }
  if (value > ceiling) return ceiling;
  return value;
}

// Stops at the first invalid field, so a section with several bad values reports one of them.
Result<RunBudget> BudgetConfig::Requirement() const {
  auto steps = ResolveBudgetValue("max_plan_steps", max_plan_steps, kDefaultBudgetMaxSteps,
                                  kMaxBudgetMaxSteps);
  if (!steps) return Fail(steps.error());
  auto secs = ResolveBudgetValue("max_run_seconds", max_run_seconds, kDefaultBudgetMaxRunSeconds,
                                 kMaxBudgetMaxRunSeconds);
  if (!secs) return Fail(secs.error());
  auto tokens =
      ResolveBudgetValue("max_tokens", max_tokens, kDefaultBudgetMaxTokens, kMaxBudgetMaxTokens);
  if (!tokens) return Fail(tokens.error());
  auto sub = ResolveBudgetValue("subagent_max_steps", subagent_max_steps,
                                kDefaultBudgetSubagentSteps, kMaxBudgetSubagentSteps);
  if (!sub) return Fail(sub.error());
  return RunBudget{.max_steps = *steps,
                   .max_tokens = *tokens,
                   .max_duration = std::chrono::seconds(*secs),
                   .subagent_steps = *sub};
}

Result<RunBudget> BudgetRequirement(const std::optional<BudgetConfig>& cfg) {
  if (!cfg) return DefaultRunBudget();
  return cfg->Requirement();
}

// Zeros are left out since they mean default; -1 is written, so a limit that was switched off
// stays off when read back.
json::Object BudgetConfig::ToJSON() const {
  json::Object o = json::Object::object();
  if (max_plan_steps != 0) o["max_plan_steps"] = max_plan_steps;
  if (max_run_seconds != 0) o["max_run_seconds"] = max_run_seconds;
  if (max_tokens != 0) o["max_tokens"] = max_tokens;
  if (subagent_max_steps != 0) o["subagent_max_steps"] = subagent_max_steps;
  return o;
}

Result<BudgetConfig> BudgetConfig::FromJSON(const json::Map& j) {
  // A null section counts as an empty one and is no error, unlike other values that are not
  // objects.
  if (j.is_null()) return BudgetConfig{};
  if (!j.is_object()) return Fail(json::MistypedValue(j, "the budget section").Wrap("agent"));
  BudgetConfig c;
  json::RecordReader r(j, json::RecordReader::kWholeFloats);
  // Pairs each key with the address of its member in c, so a new setting needs an entry here as
  // well as in ToJSON and Requirement.
  for (auto [key, field] :
       {std::pair{"max_plan_steps", &c.max_plan_steps},
        std::pair{"max_run_seconds", &c.max_run_seconds}, std::pair{"max_tokens", &c.max_tokens},
        std::pair{"subagent_max_steps", &c.subagent_max_steps}}) {
    r.Int(key, field);
  }
  // The first mistyped member is kept, named under the section's prefix.
  if (!r.ok()) return Fail(r.status().error().Wrap("agent"));
  return c;
}

}  // namespace talven::agent
