// The shared vocabulary of the agent runtime: tools and what they are handed,
// the services the runtime asks of others (policy, event bus, skill
// readiness), the stage results of its history, the run events a caller
// watches, what a run spent and how a stopped one ended, and the interface
// through which self-evolution holds the runtime.
// Plain values and function types; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/agent/context/compress.h"
#include "internal/kernel/event_bus.h"
#include "internal/model/types.h"
#include "internal/policy/engine.h"
#include "internal/skill/definition.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::agent {

// A tool's named arguments: a JSON object (numbers decoded from JSON keep
// their JSON form; readers take integers and floats alike).
using ToolArgs = json::Map;
// One tool: the text the model reads as the step's result, or an error that
// fails the step. Called on the caller's thread; must be safe for concurrent
// calls.
using ToolFunc = std::function<Result<std::string>(const Context& ctx, const ToolArgs& args)>;

// What the runtime asks of the policy engine; the policy Engine is one.
using ToolPolicy = policy::Checker;

// Where task events go; the kernel EventBus serves through BroadcasterOf.
using EventBusBroadcaster = std::function<void(kernel::Event)>;
// A broadcaster over bus (which must outlive its use), or none for null.
EventBusBroadcaster BroadcasterOf(kernel::EventBus* bus);

// Texts naming a skill's unmet dependencies (servers first, then secrets),
// empty when all are met. Installed by the daemon; see MakeRequiresAudit.
using RequiresAudit =
    std::function<std::vector<std::string>(const std::optional<skill::Requires>& req)>;

// The token usage of a run.
struct UsageStat {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t calls = 0;

  // {"prompt_tokens","completion_tokens","total_tokens","cache_hit_tokens"?,
  // "reasoning_tokens"?,"calls"?}: the last three left out when 0.
  json::Object ToJSON() const;
  bool operator==(const UsageStat&) const = default;
};

// The error of a stopped run. It travels as an Error (ToError) that carries
// the stop as a typed detail and wraps ErrRunStopped, so callers find it
// through any wrapping with Is and read it back with AsStopError.
struct StopError {
  std::string run_id;
  std::string reason;
  std::string detail;

  // The detail, else "运行已中止（<reason>，run <id>）".
  std::string Message() const;
  Error ToError() const;
  // {"run_id","reason","detail"?}
  json::Object ToJSON() const;
};

// The identity every StopError carries.
extern const Error ErrRunStopped;  // "agent: run stopped"

// The StopError that err is or wraps, if any.
std::optional<StopError> AsStopError(const Error& err);

// The stages of a run.
inline constexpr std::string_view kPhaseReflect = "reflect";
inline constexpr std::string_view kPhasePlan = "plan";
inline constexpr std::string_view kPhaseExecute = "execute";
inline constexpr std::string_view kPhaseEvaluate = "evaluate";

// One stage result of the runtime's history.
struct ExecutionResult {
  std::string phase;
  std::string output;
  bool success = false;
  Time timestamp;
  int64_t duration_ms = 0;
  int64_t tokens_used = 0;
  std::string error;  // left out of JSON when empty

  // {"phase","output","success","timestamp","duration_ms","tokens_used","error"?}
  json::Object ToJSON() const;
};

// A plan step as the "plan" event lists it.
struct StepPlanItem {
  std::string id;
  std::string description;  // cut to 120 characters
  std::string tool;         // left out when empty
  std::string skill;        // left out when empty

  json::Object ToJSON() const;
};

// The events of a run, one small struct per kind. Each names its kind as the
// client sees it on the wire (kName, from its base) and carries the time it
// was emitted.

// The text of an event's kind, given as a template argument: EventKind<"run">.
template <size_t N>
struct EventKindText {
  // Implicit, so that a string literal names the kind.
  constexpr EventKindText(const char (&kind)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = kind[i];
  }
  char text[N] = {};
};

// The base that gives an event its kName.
template <EventKindText Kind>
struct EventKind {
  static constexpr std::string_view kName{Kind.text, sizeof(Kind.text) - 1};
};

// An event that is only a piece of text.
template <EventKindText Kind>
struct TextEvent : EventKind<Kind> {
  std::string content;
  Time timestamp;
};

// A piece of the model's reasoning text.
using ReasoningEvent = TextEvent<"reasoning">;
// A piece of the answer text.
using ContentEvent = TextEvent<"content">;
// The run finished with this answer.
using DoneEvent = TextEvent<"done">;

// The run has started under this id.
struct RunEvent : EventKind<"run"> {
  std::string run_id;
  Time timestamp;
};

// The run entered a phase; content is its caption.
struct PhaseEvent : EventKind<"phase"> {
  std::string phase;
  std::string content;
  Time timestamp;
};

// The plan: its goal and its steps.
struct PlanEvent : EventKind<"plan"> {
  std::string content;
  std::vector<StepPlanItem> steps;
  Time timestamp;
};

// A tool is about to be called; args is an object, or null.
struct ToolCallEvent : EventKind<"tool_call"> {
  std::string tool;
  json::Map args;
  Time timestamp;
};

// A tool call came back with this (cut) result.
struct ToolResultEvent : EventKind<"tool_result"> {
  std::string tool;
  std::string result;
  Time timestamp;
};

// Earlier messages were folded into a digest.
struct CompressedEvent : EventKind<"compressed"> {
  std::optional<CompressStat> compress;
  Time timestamp;
};

// What the run spent, and on which model.
struct UsageEvent : EventKind<"usage"> {
  std::string run_id;
  std::optional<UsageStat> usage;
  std::string model;
  Time timestamp;
};

// The run was stopped: why (reason) and what was said (error).
struct StoppedEvent : EventKind<"stopped"> {
  std::string run_id;
  std::string reason;
  std::string error;
  Time timestamp;
};

// A step or the run failed.
struct ErrorEvent : EventKind<"error"> {
  std::string error;
  Time timestamp;
};

// One event of a run.
using StreamEvent =
    std::variant<RunEvent, PhaseEvent, ReasoningEvent, ContentEvent, PlanEvent, ToolCallEvent,
                 ToolResultEvent, CompressedEvent, UsageEvent, StoppedEvent, ErrorEvent, DoneEvent>;

// The kind of an event as it appears on the wire.
std::string_view EventName(const StreamEvent& event);

// The time an event was emitted.
Time EventTime(const StreamEvent& event);

// {"kind","phase"?,"run_id"?,"reason"?,"usage"?,"compress"?,"model"?,
// "content"?,"tool"?,"args"?,"result"?,"error"?,"steps"?,"timestamp"}: each
// field of the event's kind, left out when empty.
json::Object EventToJSON(const StreamEvent& event);

// The caller's event sink: called synchronously on the run's thread, in order.
using EmitFunc = std::function<void(const StreamEvent&)>;

// Does nothing without a sink; stamps a zero time with now; calls the sink.
void EmitEvent(const EmitFunc& sink, StreamEvent event);

// What a run gives back: its answer (possibly partial) and how it ended:
// OK, or the error that ended it.
struct RunOutput {
  std::string answer;
  Status outcome;
};

// A turn's attachments, in the order the user gave them.
using ContentParts = std::vector<model::ContentPart>;

// What one run is given: the user's text, the attachments (which must outlive
// the run), how memory names the turn, the event sink, and who hears the run's
// id once it is registered.
struct RunRequest {
  std::string_view input;
  const ContentParts* parts = nullptr;  // none: no attachments
  // The turn as the episode and the task events and logs name it, where the
  // input holds text meant for the model only (the user's words and the names
  // of the attached files, say), already bounded by the caller. Empty: the
  // input itself, cut short (a label of the attachments when it is blank).
  std::string_view summary;
  EmitFunc sink;
  // Called on the run's thread with the id of the registered run, before
  // its first event and its first stage: a stop that names the id from then
  // on finds the run (and ends it at its first check). Not called for a turn
  // refused before it is registered.
  std::function<void(const std::string& run_id)> on_registered;
};

// The runtime as self-evolution holds it.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual Result<std::string> ExecuteToolCall(const Context& ctx, std::string_view tool,
                                              std::string_view args_json) = 0;
  virtual std::vector<ExecutionResult> GetHistory() const = 0;
  virtual void RegisterTool(std::string name, ToolFunc fn) = 0;
  virtual RunOutput Run(const Context& ctx, const RunRequest& req) = 0;
};

}  // namespace talven::agent
