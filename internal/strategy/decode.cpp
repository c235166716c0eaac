// Reading a strategy from JSON. The text is checked whole first, then walked
// as raw spans so that each action's params keep their exact bytes.
#include <functional>

#include "internal/strategy/types.h"
#include "pkg/base/json_raw.h"
#include "pkg/base/text.h"

namespace talven::strategy {

namespace {

const char* KindOf(std::string_view raw) {
  switch (raw.empty() ? ' ' : raw[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error Mismatch(std::string_view raw, const std::string& path, const char* type) {
  if (path.empty()) return Errorf("json: cannot unmarshal {} into a strategy", KindOf(raw));
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindOf(raw), path, type);
}

bool IsNull(std::string_view raw) { return raw == "null"; }

Status Str(std::string_view raw, const std::string& path, std::string* out) {
  if (IsNull(raw)) return OK();
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return Fail(Mismatch(raw, path, "string"));
  *out = v->get<std::string>();
  return OK();
}

Status Int(std::string_view raw, const std::string& path, int64_t* out, const char* type = "int") {
  if (IsNull(raw)) return OK();
  auto v = json::Parse(raw);
  if (!v || !v->is_number_integer()) return Fail(Mismatch(raw, path, type));
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(Mismatch(raw, path, type));
  }
  *out = v->get<int64_t>();
  return OK();
}

Status Dur(std::string_view raw, const std::string& path, Duration* out) {
  int64_t ns = out->count();
  if (auto st = Int(raw, path, &ns, "duration"); !st) return st;
  *out = Duration(ns);
  return OK();
}

Status Bool(std::string_view raw, const std::string& path, bool* out) {
  if (IsNull(raw)) return OK();
  if (raw != "true" && raw != "false") return Fail(Mismatch(raw, path, "bool"));
  *out = raw == "true";
  return OK();
}

Status StrList(std::string_view raw, const std::string& path, std::vector<std::string>* out) {
  out->clear();
  if (IsNull(raw)) return OK();
  if (raw[0] != '[') return Fail(Mismatch(raw, path, "list of strings"));
  return json::ForEachElement(raw, [&](std::string_view e) -> Status {
    std::string s;
    if (auto st = Str(e, path, &s); !st) return st;
    out->push_back(std::move(s));
    return OK();
  });
}

Status StrMap(std::string_view raw, const std::string& path,
              std::map<std::string, std::string>* out) {
  if (IsNull(raw)) return OK();
  if (raw[0] != '{') return Fail(Mismatch(raw, path, "map of strings"));
  return json::ForEachMember(raw, [&](const std::string& k, std::string_view v) -> Status {
    return Str(v, path + "." + k, &(*out)[k]);
  });
}

Status Stamp(std::string_view raw, const std::string& path, Timestamp* out) {
  std::string s;
  if (auto st = Str(raw, path, &s); !st) return Fail(Mismatch(raw, path, "time"));
  if (IsNull(raw)) return OK();
  auto t = ParseRFC3339(s);
  if (!t) return Fail(Errorf("json: parsing time {} for field {}: {}", raw, path, t.error()));
  out->time = *t;
  out->offset_seconds = 0;
  if (!s.ends_with("Z") && !s.ends_with("z") && s.size() >= 6) {
    std::string_view off = std::string_view(s).substr(s.size() - 6);
    int h = (off[1] - '0') * 10 + (off[2] - '0');
    int m = (off[4] - '0') * 10 + (off[5] - '0');
    out->offset_seconds = (off[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  }
  return OK();
}

using Setter = std::function<Status(std::string_view raw, const std::string& path)>;
struct Field {
  const char* key;
  Setter set;
};

// Decodes an object's members into the fields they name (letter case
// ignored; a later member wins; unknown members are skipped).
Status Object(std::string_view raw, const std::string& path, const std::vector<Field>& fields) {
  if (IsNull(raw)) return OK();
  if (raw[0] != '{') return Fail(Mismatch(raw, path, "object"));
  return json::ForEachMember(raw, [&](const std::string& k, std::string_view v) -> Status {
    for (const Field& f : fields) {
      if (text::EqualFoldASCII(k, f.key)) {
        return f.set(v, path.empty() ? f.key : path + "." + f.key);
      }
    }
    return OK();
  });
}

Status DecodeStep(std::string_view raw, const std::string& path, Step* s);

Status Steps(std::string_view raw, const std::string& path, std::vector<Step>* out) {
  out->clear();
  if (IsNull(raw)) return OK();
  if (raw[0] != '[') return Fail(Mismatch(raw, path, "list of steps"));
  return json::ForEachElement(raw, [&](std::string_view e) -> Status {
    out->emplace_back();
    return DecodeStep(e, path, &out->back());
  });
}

Status DecodeAction(std::string_view raw, const std::string& path, Action* a) {
  return Object(
      raw, path,
      {{"type", [&](auto r, auto p) { return Str(r, p, &a->type); }},
       {"tool", [&](auto r, auto p) { return Str(r, p, &a->tool); }},
       {"plugin", [&](auto r, auto p) { return Str(r, p, &a->plugin); }},
       {"entrypoint", [&](auto r, auto p) { return Str(r, p, &a->entrypoint); }},
       {"params",
        [&](auto r, auto) {
          a->params = std::string(r);
          return OK();
        }},
       {"sub_steps", [&](auto r, auto p) { return Steps(r, p, &a->sub_steps); }},
       {"loop_iterations", [&](auto r, auto p) { return Int(r, p, &a->loop_iterations); }},
       {"loop_until", [&](auto r, auto p) { return Str(r, p, &a->loop_until); }}});
}

Status DecodeRetry(std::string_view raw, const std::string& path, std::optional<RetryPolicy>* out) {
  if (IsNull(raw)) {
    out->reset();
    return OK();
  }
  RetryPolicy r = out->value_or(RetryPolicy{});
  auto st = Object(raw, path,
                   {{"max_attempts", [&](auto v, auto p) { return Int(v, p, &r.max_attempts); }},
                    {"backoff", [&](auto v, auto p) { return Dur(v, p, &r.backoff); }},
                    {"max_backoff", [&](auto v, auto p) { return Dur(v, p, &r.max_backoff); }}});
  if (st) *out = r;
  return st;
}

Status DecodeStep(std::string_view raw, const std::string& path, Step* s) {
  return Object(
      raw, path,
      {{"id", [&](auto r, auto p) { return Str(r, p, &s->id); }},
       {"name", [&](auto r, auto p) { return Str(r, p, &s->name); }},
       {"description", [&](auto r, auto p) { return Str(r, p, &s->description); }},
       {"action", [&](auto r, auto p) { return DecodeAction(r, p, &s->action); }},
       {"depends_on", [&](auto r, auto p) { return StrList(r, p, &s->depends_on); }},
       {"condition", [&](auto r, auto p) { return Str(r, p, &s->condition); }},
       {"timeout", [&](auto r, auto p) { return Dur(r, p, &s->timeout); }},
       {"retry_policy", [&](auto r, auto p) { return DecodeRetry(r, p, &s->retry_policy); }},
       {"variables", [&](auto r, auto p) { return StrMap(r, p, &s->variables); }}});
}

Status DecodeConstraints(std::string_view raw, const std::string& path, Constraints* c) {
  return Object(
      raw, path,
      {{"max_duration", [&](auto r, auto p) { return Dur(r, p, &c->max_duration); }},
       {"max_tool_calls", [&](auto r, auto p) { return Int(r, p, &c->max_tool_calls); }},
       {"max_retries", [&](auto r, auto p) { return Int(r, p, &c->max_retries); }},
       {"allowed_tools", [&](auto r, auto p) { return StrList(r, p, &c->allowed_tools); }},
       {"blocked_tools", [&](auto r, auto p) { return StrList(r, p, &c->blocked_tools); }},
       {"require_confirm", [&](auto r, auto p) { return Bool(r, p, &c->require_confirm); }}});
}

}  // namespace

Result<Strategy> Unmarshal(std::string_view text) {
  if (auto whole = json::Parse(text); !whole) return Fail(whole.error());
  size_t pos = 0;
  auto raw = json::ScanValue(text, &pos);
  if (!raw) return Fail(raw.error());
  Strategy s;
  auto st = Object(
      *raw, "",
      {{"id", [&](auto r, auto p) { return Str(r, p, &s.id); }},
       {"name", [&](auto r, auto p) { return Str(r, p, &s.name); }},
       {"version", [&](auto r, auto p) { return Str(r, p, &s.version); }},
       {"description", [&](auto r, auto p) { return Str(r, p, &s.description); }},
       {"goal", [&](auto r, auto p) { return Str(r, p, &s.goal); }},
       {"steps", [&](auto r, auto p) { return Steps(r, p, &s.steps); }},
       {"constraints", [&](auto r, auto p) { return DecodeConstraints(r, p, &s.constraints); }},
       {"variables", [&](auto r, auto p) { return StrMap(r, p, &s.variables); }},
       {"created_at", [&](auto r, auto p) { return Stamp(r, p, &s.created_at); }},
       {"source", [&](auto r, auto p) { return Str(r, p, &s.source); }}});
  if (!st) return Fail(st.error());
  return s;
}

}  // namespace talven::strategy
