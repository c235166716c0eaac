// Writing strategies and run outcomes as JSON.
#include "internal/strategy/types.h"

#include "pkg/base/json_raw.h"

namespace talven::strategy {

std::string FormatTimestamp(const Timestamp& t) {
  if (IsZero(t.time)) return FormatRFC3339NanoUTC(t.time);
  std::string s = FormatRFC3339NanoUTC(t.time + std::chrono::seconds(t.offset_seconds));
  if (t.offset_seconds == 0) return s;
  int off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  s.pop_back();  // the "Z"
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

namespace {

// Writes one object member by member: `,` between them, keys quoted.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  ~ObjectWriter() { out_->push_back('}'); }

  std::string* Key(std::string_view k) {
    if (!first_) out_->push_back(',');
    first_ = false;
    json::AppendQuoted(out_, k);
    out_->push_back(':');
    return out_;
  }
  void Str(std::string_view k, std::string_view v, bool omit_empty = false) {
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
    ObjectWriter w(out);
    for (const auto& [mk, mv] : m) w.Str(mk, mv);
  }

 private:
  std::string* out_;
  bool first_ = true;
};

void WriteStep(std::string* out, const Step& s);

void WriteAction(std::string* out, const Action& a) {
  ObjectWriter w(out);
  w.Str("type", a.Type);
  w.Str("tool", a.Tool, true);
  w.Str("plugin", a.Plugin, true);
  w.Str("entrypoint", a.Entrypoint, true);
  if (!a.Params.empty()) w.Key("params")->append(json::Compact(a.Params));
  if (!a.SubSteps.empty()) {
    std::string* o = w.Key("sub_steps");
    o->push_back('[');
    for (size_t i = 0; i < a.SubSteps.size(); ++i) {
      if (i) o->push_back(',');
      WriteStep(o, a.SubSteps[i]);
    }
    o->push_back(']');
  }
  w.Int("loop_iterations", a.LoopIterations, true);
  w.Str("loop_until", a.LoopUntil, true);
}

void WriteStep(std::string* out, const Step& s) {
  ObjectWriter w(out);
  w.Str("id", s.ID);
  w.Str("name", s.Name);
  w.Str("description", s.Description);
  WriteAction(w.Key("action"), s.Action);
  w.List("depends_on", s.DependsOn, true);
  w.Str("condition", s.Condition, true);
  w.Dur("timeout", s.Timeout, true);
  if (s.RetryPolicy) {
    ObjectWriter r(w.Key("retry_policy"));
    r.Int("max_attempts", s.RetryPolicy->MaxAttempts);
    r.Dur("backoff", s.RetryPolicy->Backoff);
    r.Dur("max_backoff", s.RetryPolicy->MaxBackoff);
  }
  w.Map("variables", s.Variables);
}

}  // namespace

std::string Marshal(const Strategy& s) {
  std::string out;
  {
    ObjectWriter w(&out);
    w.Str("id", s.ID);
    w.Str("name", s.Name);
    w.Str("version", s.Version);
    w.Str("description", s.Description);
    w.Str("goal", s.Goal);
    std::string* steps = w.Key("steps");
    if (s.Steps.empty()) {
      steps->append("null");
    } else {
      steps->push_back('[');
      for (size_t i = 0; i < s.Steps.size(); ++i) {
        if (i) steps->push_back(',');
        WriteStep(steps, s.Steps[i]);
      }
      steps->push_back(']');
    }
    {
      const Constraints& c = s.Constraints;
      ObjectWriter cw(w.Key("constraints"));
      cw.Dur("max_duration", c.MaxDuration);
      cw.Int("max_tool_calls", c.MaxToolCalls);
      cw.Int("max_retries", c.MaxRetries);
      cw.List("allowed_tools", c.AllowedTools, true);
      cw.List("blocked_tools", c.BlockedTools, true);
      cw.Bool("require_confirm", c.RequireConfirm);
    }
    w.Map("variables", s.Variables);
    w.Str("created_at", FormatTimestamp(s.CreatedAt));
    w.Str("source", s.Source);
  }
  return out;
}

json::Object ToJSON(const StepResult& r) {
  json::Object o;
  o["step_id"] = r.StepID;
  o["status"] = r.Status;
  if (!r.Output.empty()) o["output"] = r.Output;
  if (!r.Error.empty()) o["error"] = r.Error;
  o["duration"] = r.Duration.count();
  o["retries"] = r.Retries;
  return o;
}

json::Object ToJSON(const ExecutionResult& r) {
  json::Object o;
  o["strategy_id"] = r.StrategyID;
  o["status"] = r.Status;
  if (r.Steps.empty()) {
    o["steps"] = nullptr;
  } else {
    json::Object steps = json::Object::array();
    for (const StepResult& s : r.Steps) steps.push_back(ToJSON(s));
    o["steps"] = std::move(steps);
  }
  json::Object outputs = json::Object::object();
  for (const auto& [k, v] : r.Outputs) outputs[k] = v;
  o["outputs"] = std::move(outputs);
  o["duration"] = r.Duration.count();
  o["tool_calls"] = r.ToolCalls;
  if (!r.Error.empty()) o["error"] = r.Error;
  o["started_at"] = FormatRFC3339Nano(r.StartedAt);
  o["completed_at"] = FormatRFC3339Nano(r.CompletedAt);
  return o;
}

}  // namespace talven::strategy
