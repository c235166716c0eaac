// The records of JSON strategies: a strategy of steps, each step's action,
// the run's limits, and the outcome of one run. Durations are integer
// nanoseconds in JSON, times RFC 3339. Plain values; safe to copy between
// threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::strategy {

// The variables of a strategy run by name ("{{name}}" in conditions and params).
using Variables = std::map<std::string, std::string>;

// ActionType
inline constexpr std::string_view kToolCall = "tool_call";
inline constexpr std::string_view kPluginCall = "plugin_call";
inline constexpr std::string_view kSubroutine = "subroutine";
inline constexpr std::string_view kBranch = "branch";
inline constexpr std::string_view kLoop = "loop";

// ExecutionStatus
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTimedOut = "timed_out";
inline constexpr std::string_view kPendingApproval = "pending_approval";

// A point in time that keeps the zone offset it was written with, so that a
// strategy read from JSON is written back with the same text.
struct Timestamp {
  Time time = kZeroTime;
  int offset_seconds = 0;
};
std::string FormatTimestamp(const Timestamp& t);

struct RetryPolicy {
  int64_t max_attempts = 0;
  Duration backoff{0};
  Duration max_backoff{0};
};

struct Step;

struct Action {
  std::string type;
  std::string tool;
  std::string plugin;
  std::string entrypoint;
  std::string params;  // the raw JSON text as written; empty when absent
  std::vector<Step> sub_steps;
  int64_t loop_iterations = 0;
  std::string loop_until;
};

struct Step {
  std::string id;
  std::string name;
  std::string description;
  strategy::Action action;
  std::vector<std::string> depends_on;
  std::string condition;
  Duration timeout{0};
  std::optional<strategy::RetryPolicy> retry_policy;
  std::map<std::string, std::string> variables;
};

struct Constraints {
  Duration max_duration{0};
  int64_t max_tool_calls = 0;
  int64_t max_retries = 0;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> blocked_tools;
  bool require_confirm = false;
};

struct Strategy {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string goal;
  std::vector<Step> steps;
  strategy::Constraints constraints;
  std::map<std::string, std::string> variables;
  Timestamp created_at;
  std::string source;
};

struct StepResult {
  std::string step_id;
  std::string status;
  std::string output;
  std::string error;
  talven::Duration duration{0};
  int64_t retries = 0;
};

struct ExecutionResult {
  std::string strategy_id;
  std::string status;
  std::vector<StepResult> steps;  // null in JSON when empty
  std::map<std::string, std::string> outputs;
  talven::Duration duration{0};
  int64_t tool_calls = 0;
  std::string error;
  Time started_at = kZeroTime;
  Time completed_at = kZeroTime;
};

// The compact JSON of a strategy: keys in the records' order with their
// omission rules, maps sorted, the params as their compacted text, and
// "<", ">", "&", U+2028, U+2029 escaped.
std::string Marshal(const Strategy& s);

// Decodes one strategy (keys matched without regard to case, unknown keys
// ignored, params kept as written). Errors read "json: ...".
Result<Strategy> Unmarshal(std::string_view text);

json::Object ToJSON(const StepResult& r);
json::Object ToJSON(const ExecutionResult& r);

}  // namespace talven::strategy
