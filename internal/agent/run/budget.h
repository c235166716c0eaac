// The `agent` section of config.json (BudgetConfig) and its resolution into
// the limits of a run (RunBudget). Pure values and functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::agent {

inline constexpr int64_t kDefaultBudgetMaxSteps = 12;
inline constexpr int64_t kMaxBudgetMaxSteps = 200;
inline constexpr int64_t kDefaultBudgetMaxRunSeconds = 600;
inline constexpr int64_t kMaxBudgetMaxRunSeconds = 86400;
inline constexpr int64_t kDefaultBudgetMaxTokens = 200000;
inline constexpr int64_t kMaxBudgetMaxTokens = 2000000;
inline constexpr int64_t kDefaultBudgetSubagentSteps = 5;
inline constexpr int64_t kMaxBudgetSubagentSteps = 50;

// The limits of one run; 0 in any of them means no limit.
struct RunBudget {
  int64_t max_steps = 0;  // plan steps
  int64_t max_tokens = 0;
  Duration max_duration{0};
  int64_t subagent_steps = 0;
  bool operator==(const RunBudget&) const = default;
};

// Each value: 0 = the default, -1 = no limit, above the ceiling = the ceiling.
struct BudgetConfig {
  int64_t max_plan_steps = 0;      // "max_plan_steps"
  int64_t max_run_seconds = 0;     // "max_run_seconds"
  int64_t max_tokens = 0;          // "max_tokens"
  int64_t subagent_max_steps = 0;  // "subagent_max_steps"

  // The resolved limits, or the error of the first invalid field.
  Result<RunBudget> Requirement() const;
  // Fields left out when 0.
  json::Object ToJSON() const;
  // Keys without regard to letter case; a non-integer value is an error.
  static Result<BudgetConfig> FromJSON(const json::Map& j);
};

// 12 steps, 200000 tokens, 600 s, 5 sub-agent steps.
RunBudget DefaultRunBudget();

// The limits of a section that may be absent (absent: the defaults).
Result<RunBudget> BudgetRequirement(const std::optional<BudgetConfig>& cfg);

// 0 gives def, -1 gives 0, below -1 an error naming field and value, above
// ceiling the ceiling.
Result<int64_t> ResolveBudgetValue(std::string_view field, int64_t value, int64_t def,
                                   int64_t ceiling);

}  // namespace talven::agent
