// The planner's and evaluator's records: a Plan of Steps and a Reflection,
// with their JSON forms. Plain values; not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"

namespace talven::agent {

// Step statuses.
inline constexpr std::string_view kStepPending = "pending";
inline constexpr std::string_view kStepRunning = "running";
inline constexpr std::string_view kStepCompleted = "completed";
inline constexpr std::string_view kStepFailed = "failed";
inline constexpr std::string_view kStepSkipped = "skipped";

// One plan step: a tool step when Tool is set, else a skill step when Skill is
// set, else a plain model step.
struct Step {
  std::string id;
  std::string description;
  std::string tool;                      // left out of JSON when empty
  json::Map args = json::Map::object();  // left out when empty
  std::string skill;                     // left out when empty
  std::string status;
  std::string result;  // left out when empty

  // {"id","description","tool"?,"args"?,"skill"?,"status","result"?}
  json::Object ToJSON() const;
};

struct Plan {
  std::string goal;
  std::vector<Step> steps;
  std::string status;

  // {"goal","steps","status"}
  json::Object ToJSON() const;
};

struct Reflection {
  std::string observation;
  std::string diagnosis;
  std::string capability_gap;    // left out when empty
  std::string improvement_plan;  // left out when empty

  // {"observation","diagnosis","capability_gap"?,"improvement_plan"?}
  json::Object ToJSON() const;
};

// True when the step's argument map holds at least one entry.
inline bool HasArgs(const Step& s) { return s.args.is_object() && !s.args.empty(); }

}  // namespace talven::agent
