// JSON forms of stage results and run events; the event sink and bus adapter.
#include "internal/agent/types.h"

namespace talven::agent {

EventBusBroadcaster BroadcasterOf(kernel::EventBus* bus) {
  if (bus == nullptr) return nullptr;
  return [bus](kernel::Event evt) { bus->Broadcast(std::move(evt)); };
}

json::Object ExecutionResult::ToJSON() const {
  json::Object o;
  o["phase"] = Phase;
  o["output"] = Output;
  o["success"] = Success;
  o["timestamp"] = FormatRFC3339Nano(Timestamp);
  o["duration_ms"] = DurationMs;
  o["tokens_used"] = TokensUsed;
  if (!Error.empty()) o["error"] = Error;
  return o;
}

json::Object StepPlanItem::ToJSON() const {
  json::Object o;
  o["id"] = ID;
  if (!Description.empty()) o["description"] = Description;
  if (!Tool.empty()) o["tool"] = Tool;
  if (!Skill.empty()) o["skill"] = Skill;
  return o;
}

json::Object StreamEvent::ToJSON() const {
  json::Object o;
  o["kind"] = Kind;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("phase", Phase);
  text("run_id", RunID);
  text("reason", Reason);
  if (Usage) o["usage"] = Usage->ToJSON();
  if (Compress) o["compress"] = Compress->ToJSON();
  text("model", Model);
  text("content", Content);
  text("tool", Tool);
  if (Args.is_object() && !Args.empty()) o["args"] = json::ToObject(Args);
  text("result", Result);
  text("error", Error);
  if (!Steps.empty()) {
    json::Object steps = json::Object::array();
    for (const StepPlanItem& s : Steps) steps.push_back(s.ToJSON());
    o["steps"] = std::move(steps);
  }
  o["timestamp"] = FormatRFC3339Nano(Timestamp);
  return o;
}

void emitEvent(const EmitFunc& sink, StreamEvent event) {
  if (!sink) return;
  if (IsZero(event.Timestamp)) event.Timestamp = Now();
  sink(event);
}

}  // namespace talven::agent
