// JSON forms of stage results and run events; the event sink and bus adapter.
#include "internal/agent/types.h"

namespace talven::agent {

EventBusBroadcaster BroadcasterOf(kernel::EventBus* bus) {
  if (bus == nullptr) return nullptr;
  return [bus](kernel::Event evt) { bus->Broadcast(std::move(evt)); };
}

json::Object ExecutionResult::ToJSON() const {
  json::Object o;
  o["phase"] = phase;
  o["output"] = output;
  o["success"] = success;
  o["timestamp"] = FormatRFC3339Nano(timestamp);
  o["duration_ms"] = duration_ms;
  o["tokens_used"] = tokens_used;
  if (!error.empty()) o["error"] = error;
  return o;
}

json::Object StepPlanItem::ToJSON() const {
  json::Object o;
  o["id"] = id;
  if (!description.empty()) o["description"] = description;
  if (!tool.empty()) o["tool"] = tool;
  if (!skill.empty()) o["skill"] = skill;
  return o;
}

json::Object StreamEvent::ToJSON() const {
  json::Object o;
  o["kind"] = kind;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("phase", phase);
  text("run_id", run_id);
  text("reason", reason);
  if (usage) o["usage"] = usage->ToJSON();
  if (compress) o["compress"] = compress->ToJSON();
  text("model", model);
  text("content", content);
  text("tool", tool);
  if (args.is_object() && !args.empty()) o["args"] = json::ToObject(args);
  text("result", result);
  text("error", error);
  if (!steps.empty()) {
    json::Object step_list = json::Object::array();
    for (const StepPlanItem& s : steps) step_list.push_back(s.ToJSON());
    o["steps"] = std::move(step_list);
  }
  o["timestamp"] = FormatRFC3339Nano(timestamp);
  return o;
}

void EmitEvent(const EmitFunc& sink, StreamEvent event) {
  if (!sink) return;
  if (IsZero(event.timestamp)) event.timestamp = Now();
  sink(event);
}

}  // namespace talven::agent
