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
  int64_t MaxAttempts = 0;
  Duration Backoff{0};
  Duration MaxBackoff{0};
};

struct Step;

struct Action {
  std::string Type;
  std::string Tool;
  std::string Plugin;
  std::string Entrypoint;
  std::string Params;  // the raw JSON text as written; empty when absent
  std::vector<Step> SubSteps;
  int64_t LoopIterations = 0;
  std::string LoopUntil;
};

struct Step {
  std::string ID;
  std::string Name;
  std::string Description;
  strategy::Action Action;
  std::vector<std::string> DependsOn;
  std::string Condition;
  Duration Timeout{0};
  std::optional<strategy::RetryPolicy> RetryPolicy;
  std::map<std::string, std::string> Variables;
};

struct Constraints {
  Duration MaxDuration{0};
  int64_t MaxToolCalls = 0;
  int64_t MaxRetries = 0;
  std::vector<std::string> AllowedTools;
  std::vector<std::string> BlockedTools;
  bool RequireConfirm = false;
};

struct Strategy {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Goal;
  std::vector<Step> Steps;
  strategy::Constraints Constraints;
  std::map<std::string, std::string> Variables;
  Timestamp CreatedAt;
  std::string Source;
};

struct StepResult {
  std::string StepID;
  std::string Status;
  std::string Output;
  std::string Error;
  talven::Duration Duration{0};
  int64_t Retries = 0;
};

struct ExecutionResult {
  std::string StrategyID;
  std::string Status;
  std::vector<StepResult> Steps;  // null in JSON when empty
  std::map<std::string, std::string> Outputs;
  talven::Duration Duration{0};
  int64_t ToolCalls = 0;
  std::string Error;
  Time StartedAt = kZeroTime;
  Time CompletedAt = kZeroTime;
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
