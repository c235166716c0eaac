// JSON forms of stage results, run events, usage and stop errors; the event sink and bus
// adapter.
#include "internal/agent/types.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace talven::agent {

// ToError hands this in as the cause, which lets a caller recognise a stop without knowing its run
// or reason.
const Error ErrRunStopped = Error::Sentinel("agent: run stopped");

// The total is written as it was set, not summed here. Counts of 12, 5 and 17 with one call give
// those three keys and "calls", and a reader should take an absent key as 0.
json::Object UsageStat::ToJSON() const {
  json::Object o;
  o["prompt_tokens"] = prompt_tokens;
  o["completion_tokens"] = completion_tokens;
  o["total_tokens"] = total_tokens;
  if (cache_hit_tokens != 0) o["cache_hit_tokens"] = cache_hit_tokens;
  if (reasoning_tokens != 0) o["reasoning_tokens"] = reasoning_tokens;
  if (calls != 0) o["calls"] = calls;
  return o;
}

// A detail replaces the whole text, so the reason and run id then appear only in the typed error
// and its JSON.
std::string StopError::Message() const {
  if (!detail.empty()) return detail;
  return fmt::format("运行已中止（{}，run {}）", reason, run_id);
}

// The stop itself as a typed detail, with the identity as its cause, so that
// AsStopError finds it through any wrapping and Is finds ErrRunStopped.
Error StopError::ToError() const { return Error::WithDetail(Message(), *this, {ErrRunStopped}); }

json::Object StopError::ToJSON() const {
  json::Object o;
  o["run_id"] = run_id;
  o["reason"] = reason;
  if (!detail.empty()) o["detail"] = detail;
  return o;
}

// Returns a copy, so the result stays valid after err is gone.
std::optional<StopError> AsStopError(const Error& err) {
  if (const StopError* s = As<StopError>(err)) return *s;
  return std::nullopt;
}

// Null gives an empty function, and calling one throws, so holders must test the broadcaster
// before they use it.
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

namespace {

// The fields an event may carry, in the order its JSON lists them.
struct EventFields {
  // The views and pointers here borrow from the event and are valid only while it lives. An empty
  // view or a null pointer means that the kind has no such field.
  std::string_view phase;
  std::string_view run_id;
  std::string_view reason;
  // Absence has two levels: the pointer is null when the kind has no usage at all, and the
  // optional is empty when a usage event was sent without figures.
  const std::optional<UsageStat>* usage = nullptr;
  const std::optional<CompressStat>* compress = nullptr;
  std::string_view model;
  std::string_view content;
  std::string_view tool;
  const json::Map* args = nullptr;
  std::string_view result;
  std::string_view error;
  const std::vector<StepPlanItem>* steps = nullptr;
};

// Flattens the variant so that EventToJSON can write its keys in one fixed order instead of once
// per kind. The result must not outlive the event passed in.
EventFields FieldsOf(const StreamEvent& event) {
  EventFields f;
  std::visit(
      [&f](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The choice is made at compile time for each type, so a branch may name members that the
        // other event types lack.
        if constexpr (std::is_same_v<T, RunEvent>) {
          f.run_id = e.run_id;
        } else if constexpr (std::is_same_v<T, PhaseEvent>) {
          f.phase = e.phase;
          f.content = e.content;
        } else if constexpr (std::is_same_v<T, ReasoningEvent> || std::is_same_v<T, ContentEvent> ||
                             std::is_same_v<T, DoneEvent>) {
          f.content = e.content;
        } else if constexpr (std::is_same_v<T, PlanEvent>) {
          f.content = e.content;
          f.steps = &e.steps;
        } else if constexpr (std::is_same_v<T, ToolCallEvent>) {
          f.tool = e.tool;
          f.args = &e.args;
        } else if constexpr (std::is_same_v<T, ToolResultEvent>) {
          f.tool = e.tool;
          f.result = e.result;
        } else if constexpr (std::is_same_v<T, CompressedEvent>) {
          f.compress = &e.compress;
        } else if constexpr (std::is_same_v<T, UsageEvent>) {
          f.run_id = e.run_id;
          f.usage = &e.usage;
          f.model = e.model;
        } else if constexpr (std::is_same_v<T, StoppedEvent>) {
          f.run_id = e.run_id;
          f.reason = e.reason;
          f.error = e.error;
        } else {
          // A kind added to StreamEvent without a branch above stops the build here instead of
          // losing its fields silently.
          static_assert(std::is_same_v<T, ErrorEvent>);
          f.error = e.error;
        }
      },
      event);
  return f;
}

}  // namespace

// The name belongs to the type and has static storage, so the view stays valid after the event is
// destroyed.
std::string_view EventName(const StreamEvent& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kName; }, event);
}

Time EventTime(const StreamEvent& event) {
  // Compiles only while each event type has a timestamp of the same type, since visit needs one
  // return type.
  return std::visit([](const auto& e) { return e.timestamp; }, event);
}

json::Object EventToJSON(const StreamEvent& event) {
  const EventFields ev = FieldsOf(event);
  json::Object o;
  o["kind"] = EventName(event);
  // An empty text leaves its key out altogether: a tool result with no output yields only kind,
  // tool and timestamp, so a reader must treat a missing "result" as empty.
  auto text = [&](const char* key, std::string_view v) {
    if (!v.empty()) o[key] = v;
  };
  text("phase", ev.phase);
  text("run_id", ev.run_id);
  text("reason", ev.reason);
  if (ev.usage && *ev.usage) o["usage"] = (*ev.usage)->ToJSON();
  if (ev.compress && *ev.compress) o["compress"] = (*ev.compress)->ToJSON();
  text("model", ev.model);
  text("content", ev.content);
  text("tool", ev.tool);
  // Null args, args that are not an object and an empty object are all left out, so a tool call
  // without arguments has no "args" key.
  if (ev.args && ev.args->is_object() && !ev.args->empty()) o["args"] = json::ToObject(*ev.args);
  text("result", ev.result);
  text("error", ev.error);
  if (ev.steps && !ev.steps->empty()) {
    json::Object step_list = json::Object::array();
    for (const StepPlanItem& s : *ev.steps) step_list.push_back(s.ToJSON());
    o["steps"] = std::move(step_list);
  }
  o["timestamp"] = FormatRFC3339Nano(EventTime(event));
  return o;
}

// The event is taken by value, so the stamp goes into this copy and the caller's own event is
// unchanged.
void EmitEvent(const EmitFunc& sink, StreamEvent event) {
  if (!sink) return;
  std::visit(
      [](auto& e) {
        // Only a zero time is filled in; an event that was stamped earlier keeps its time.
        if (IsZero(e.timestamp)) e.timestamp = Now();
      },
      event);
  // Runs the sink before returning, with a reference to a local; a sink that keeps the event must
  // copy it.
  sink(event);
}

}  // namespace talven::agent
