// Budget resolution of the `agent` section.
#include "internal/agent/budget.h"

#include <fmt/format.h>

namespace talven::agent {

// Turns the budget part of the agent settings into the limits of a run. FromJSON reads the raw
// numbers, Requirement resolves each one against its default and ceiling, and BudgetRequirement
// does the same for a section that may be absent. The raw config keeps 0 for unset and -1 for off,
// while a resolved budget uses 0 for off, so the two forms must not be mixed. ToJSON writes the
// raw form back.
RunBudget DefaultRunBudget() {
  return RunBudget{.MaxSteps = defaultBudgetMaxSteps,
                   .MaxTokens = defaultBudgetMaxTokens,
                   .MaxDuration = std::chrono::seconds(defaultBudgetMaxRunSeconds),
                   .SubagentSteps = defaultBudgetSubagentSteps};
}

// The special values are handled before the range check: 0 gives def as it stands, without
// comparing it to the ceiling, and -1 becomes 0. Anything from -2 down is an error.
Result<int64_t> resolveBudgetValue(std::string_view field, int64_t value, int64_t def,
                                   int64_t ceiling) {
  if (value == 0) return def;
  if (value == -1) return 0;
  if (value < -1) {
    return Fail(fmt::format("agent: {} 非法（{}）：0=缺省 / -1=关闭 / >0=指定", field, value));
  }
  // Too large a value is lowered to the ceiling without an error.
  if (value > ceiling) return ceiling;
  return value;
}

// Fields are resolved one after another, so with several bad values only the first in this order
// is reported.
Result<RunBudget> BudgetConfig::Requirement() const {
  auto steps =
      resolveBudgetValue("max_plan_steps", MaxPlanSteps, defaultBudgetMaxSteps, maxBudgetMaxSteps);
  if (!steps) return Fail(steps.error());
  auto secs = resolveBudgetValue("max_run_seconds", MaxRunSeconds, defaultBudgetMaxRunSeconds,
                                 maxBudgetMaxRunSeconds);
  if (!secs) return Fail(secs.error());
  auto tokens =
      resolveBudgetValue("max_tokens", MaxTokens, defaultBudgetMaxTokens, maxBudgetMaxTokens);
  if (!tokens) return Fail(tokens.error());
  auto sub = resolveBudgetValue("subagent_max_steps", SubagentMaxSteps, defaultBudgetSubagentSteps,
                                maxBudgetSubagentSteps);
  if (!sub) return Fail(sub.error());
  return RunBudget{.MaxSteps = *steps,
                   .MaxTokens = *tokens,
                   .MaxDuration = std::chrono::seconds(*secs),
                   .SubagentSteps = *sub};
}

Result<RunBudget> BudgetRequirement(const std::optional<BudgetConfig>& cfg) {
  if (!cfg) return DefaultRunBudget();
  return cfg->Requirement();
}

json::Object BudgetConfig::ToJSON() const {
  json::Object o = json::Object::object();
  // Only 0 is left out; a -1 is written, so a limit that was switched off stays off after a round
  // trip.
  if (MaxPlanSteps != 0) o["max_plan_steps"] = MaxPlanSteps;
  if (MaxRunSeconds != 0) o["max_run_seconds"] = MaxRunSeconds;
  if (MaxTokens != 0) o["max_tokens"] = MaxTokens;
  if (SubagentMaxSteps != 0) o["subagent_max_steps"] = SubagentMaxSteps;
  return o;
}

namespace {

// A missing or null key succeeds and leaves *out untouched, so the caller's initial value stands.
Status ReadInt(const json::Map& j, std::string_view key, int64_t* out) {
  const json::Map* v = json::FindCI(j, key);
  if (v == nullptr || v->is_null()) return OK();
  // GetInt looks a value up by key, so the value already found is wrapped under a fixed one.
  auto n = json::GetInt(json::Map{{"v", *v}}, "v");
  if (!n) return Fail(fmt::format("agent: {} must be an integer", key));
  *out = *n;
  return OK();
}

}  // namespace

Result<BudgetConfig> BudgetConfig::FromJSON(const json::Map& j) {
  if (j.is_null()) return BudgetConfig{};
  if (!j.is_object()) return Fail("agent: budget section must be an object");
  BudgetConfig c;
  // Each key is paired with the address of its member in c; the order of the pairs decides which
  // bad key is reported.
  for (auto [key, field] :
       {std::pair{"max_plan_steps", &c.MaxPlanSteps},
        std::pair{"max_run_seconds", &c.MaxRunSeconds}, std::pair{"max_tokens", &c.MaxTokens},
        std::pair{"subagent_max_steps", &c.SubagentMaxSteps}}) {
    if (auto st = ReadInt(j, key, field); !st) return Fail(st.error());
  }
  return c;
}

}  // namespace talven::agent
