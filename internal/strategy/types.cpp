// Writing strategies and run outcomes as JSON.
#include "internal/strategy/types.h"

#include "pkg/base/json_raw.h"

namespace talven::strategy {

// Shifts the instant by the offset and formats it as if it were UTC, so that the digits read as
// the local clock, then swaps the "Z" for the offset. 02:00:00.5 UTC with 28800 seconds becomes
// 10:00:00.5+08:00.
std::string FormatTimestamp(const Timestamp& t) {
  // The zero time ignores its offset, so an unset time has one spelling, 0001-01-01T00:00:00Z, and
  // is never shifted out of year 1.
  if (IsZero(t.time)) return FormatRFC3339NanoUTC(t.time);
  std::string s = FormatRFC3339NanoUTC(t.time + std::chrono::seconds(t.offset_seconds));
  if (t.offset_seconds == 0) return s;
  int off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is already kept, and dividing a negative offset would give negative parts. -19800
  // becomes 19800, hence 5 hours and 30 minutes, written "-05:30".
  if (off < 0) off = -off;
  s.pop_back();  // the "Z"
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

namespace {

// Writes one object member by member: `,` between them, keys quoted.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime, so a nested writer must be destroyed before the outer
  // one writes its next member.
  explicit ObjectWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  ~ObjectWriter() { out_->push_back('}'); }

  // Hands back the output so that the caller can append the value. Exactly one value has to follow
  // each call, or the JSON breaks.
  std::string* Key(std::string_view k) {
    if (!first_) out_->push_back(',');
    first_ = false;
    json::AppendQuoted(out_, k);
    out_->push_back(':');
    return out_;
  }
  void Str(std::string_view k, std::string_view v, bool omit_empty = false) {
    // Returns before Key, so an omitted member leaves neither a comma nor a change to first_.
    if (omit_empty && v.empty()) return;
    json::AppendQuoted(Key(k), v);
  }
  void Int(std::string_view k, int64_t v, bool omit_empty = false) {
    if (omit_empty && v == 0) return;
    Key(k)->append(std::to_string(v));
  }
  void Dur(std::string_view k, Duration d, bool omit_empty = false) {
    Int(k, d.count(), omit_empty);
  }
  void Bool(std::string_view k, bool v) { Key(k)->append(v ? "true" : "false"); }
  void List(std::string_view k, const std::vector<std::string>& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    std::string* out = Key(k);
    out->push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out->push_back(',');
      json::AppendQuoted(out, v[i]);
    }
    out->push_back(']');
  }
  void Map(std::string_view k, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    std::string* out = Key(k);
    // The inner writer has its own first_ and closes its brace when this method returns.
    ObjectWriter w(out);
    for (const auto& [mk, mv] : m) w.Str(mk, mv);
  }

 private:
  std::string* out_;
  bool first_ = true;
};

// Declared ahead because steps hold actions and actions hold sub-steps: the two writers call each
// other, one round for each level of nesting.
void WriteStep(std::string* out, const Step& s);

void WriteAction(std::string* out, const Action& a) {
  ObjectWriter w(out);
  w.Str("type", a.type);
  w.Str("tool", a.tool, true);
  w.Str("plugin", a.plugin, true);
  w.Str("entrypoint", a.entrypoint, true);
  // params is JSON text already, so it goes in unquoted. Empty text is skipped, since a key
  // without a value would not be valid JSON.
  if (!a.params.empty()) w.Key("params")->append(json::Compact(a.params));
  if (!a.sub_steps.empty()) {
    std::string* o = w.Key("sub_steps");
    o->push_back('[');
    for (size_t i = 0; i < a.sub_steps.size(); ++i) {
      if (i) o->push_back(',');
      WriteStep(o, a.sub_steps[i]);
    }
    o->push_back(']');
  }
  w.Int("loop_iterations", a.loop_iterations, true);
  w.Str("loop_until", a.loop_until, true);
}

void WriteStep(std::string* out, const Step& s) {
  ObjectWriter w(out);
  w.Str("id", s.id);
  w.Str("name", s.name);
  w.Str("description", s.description);
  WriteAction(w.Key("action"), s.action);
  w.List("depends_on", s.depends_on, true);
  w.Str("condition", s.condition, true);
  w.Dur("timeout", s.timeout, true);
  if (s.retry_policy) {
    // Once a policy is present its zeros are written too, unlike the step's own timeout. The block
    // ends the inner object before "variables" is written.
    ObjectWriter r(w.Key("retry_policy"));
    r.Int("max_attempts", s.retry_policy->max_attempts);
    r.Dur("backoff", s.retry_policy->backoff);
    r.Dur("max_backoff", s.retry_policy->max_backoff);
  }
  w.Map("variables", s.variables);
}

}  // namespace

std::string Marshal(const Strategy& s) {
  std::string out;
  {
    ObjectWriter w(&out);
    w.Str("id", s.id);
    w.Str("name", s.name);
    w.Str("version", s.version);
    w.Str("description", s.description);
    w.Str("goal", s.goal);
    std::string* steps = w.Key("steps");
    // No steps is written as null, not as [], the same rule that ToJSON follows for a run's steps.
    if (s.steps.empty()) {
      steps->append("null");
    } else {
      steps->push_back('[');
      for (size_t i = 0; i < s.steps.size(); ++i) {
        if (i) steps->push_back(',');
        WriteStep(steps, s.steps[i]);
      }
      steps->push_back(']');
    }
    {
      const Constraints& c = s.constraints;
      ObjectWriter cw(w.Key("constraints"));
      cw.Dur("max_duration", c.max_duration);
      cw.Int("max_tool_calls", c.max_tool_calls);
      cw.Int("max_retries", c.max_retries);
      cw.List("allowed_tools", c.allowed_tools, true);
      cw.List("blocked_tools", c.blocked_tools, true);
      cw.Bool("require_confirm", c.require_confirm);
    }
    w.Map("variables", s.variables);
    w.Str("created_at", FormatTimestamp(s.created_at));
    w.Str("source", s.source);
  }
  return out;
}

// Only output and error are left out when empty; a zero duration or retry count still appears.
json::Object ToJSON(const StepResult& r) {
  json::Object o;
  o["step_id"] = r.step_id;
  o["status"] = r.status;
  if (!r.output.empty()) o["output"] = r.output;
  if (!r.error.empty()) o["error"] = r.error;
  o["duration"] = r.duration.count();
  o["retries"] = r.retries;
  return o;
}

json::Object ToJSON(const ExecutionResult& r) {
  json::Object o;
  o["strategy_id"] = r.strategy_id;
  o["status"] = r.status;
  if (r.steps.empty()) {
    o["steps"] = nullptr;
  } else {
    json::Object steps = json::Object::array();
    for (const StepResult& s : r.steps) steps.push_back(ToJSON(s));
    o["steps"] = std::move(steps);
  }
  // Created as an object up front, so a run without outputs gives {} where one without steps gives
  // null.
  json::Object outputs = json::Object::object();
  for (const auto& [k, v] : r.outputs) outputs[k] = v;
  o["outputs"] = std::move(outputs);
  o["duration"] = r.duration.count();
  o["tool_calls"] = r.tool_calls;
  if (!r.error.empty()) o["error"] = r.error;
  o["started_at"] = FormatRFC3339Nano(r.started_at);
  o["completed_at"] = FormatRFC3339Nano(r.completed_at);
  return o;
}

}  // namespace talven::strategy
