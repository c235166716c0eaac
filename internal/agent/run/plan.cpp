// JSON forms of plans, steps and reflections.
#include "internal/agent/run/plan.h"

namespace talven::agent {

// Turns plans, steps and reflections into JSON objects. A plan converts its steps in order through
// the step's own conversion, and a field that may be left out is tested first, so a reader must
// take a missing key as an empty value.
json::Object Step::ToJSON() const {
  json::Object o;
  o["id"] = id;
  o["description"] = description;
  if (!tool.empty()) o["tool"] = tool;
  if (HasArgs(*this)) o["args"] = json::ToObject(args);
  if (!skill.empty()) o["skill"] = skill;
  o["status"] = status;
  if (!result.empty()) o["result"] = result;
  return o;
}

json::Object Plan::ToJSON() const {
  json::Object o;
  o["goal"] = goal;
  // Made an array from the start, so a plan without steps still writes an empty list under
  // "steps".
  json::Object step_list = json::Object::array();
  for (const Step& s : steps) step_list.push_back(s.ToJSON());
  o["steps"] = std::move(step_list);
  o["status"] = status;
  return o;
}

json::Object Reflection::ToJSON() const {
  json::Object o;
  o["observation"] = observation;
  o["diagnosis"] = diagnosis;
  if (!capability_gap.empty()) o["capability_gap"] = capability_gap;
  if (!improvement_plan.empty()) o["improvement_plan"] = improvement_plan;
  return o;
}

}  // namespace talven::agent
