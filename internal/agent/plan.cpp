// JSON forms of plans, steps and reflections.
#include "internal/agent/plan.h"

namespace talven::agent {

// Turns steps, plans and reflections into JSON objects, with Plan::ToJSON calling Step::ToJSON for
// its steps in order. Optional members are left out when empty, while the others are written even
// if blank.
json::Object Step::ToJSON() const {
  json::Object o;
  o["id"] = ID;
  o["description"] = Description;
  if (!Tool.empty()) o["tool"] = Tool;
  if (HasArgs(*this)) o["args"] = json::ToObject(Args);
  if (!Skill.empty()) o["skill"] = Skill;
  o["status"] = Status;
  if (!Result.empty()) o["result"] = Result;
  return o;
}

json::Object Plan::ToJSON() const {
  json::Object o;
  o["goal"] = Goal;
  // Created as an array, so a plan without steps still gives a list.
  json::Object steps = json::Object::array();
  for (const Step& s : Steps) steps.push_back(s.ToJSON());
  o["steps"] = std::move(steps);
  o["status"] = Status;
  return o;
}

json::Object Reflection::ToJSON() const {
  json::Object o;
  o["observation"] = Observation;
  o["diagnosis"] = Diagnosis;
  if (!CapabilityGap.empty()) o["capability_gap"] = CapabilityGap;
  if (!ImprovementPlan.empty()) o["improvement_plan"] = ImprovementPlan;
  return o;
}

}  // namespace talven::agent
