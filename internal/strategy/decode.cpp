// Reading a strategy from JSON. The text is checked whole first, then read
// once into a tree of raw spans, so that each action's params keep their
// exact bytes, and the records are decoded from that tree.
#include <functional>
#include <utility>
#include <vector>

#include "internal/strategy/types.h"
#include "pkg/base/json_raw.h"
#include "pkg/base/text.h"

namespace talven::strategy {

namespace {

// One value as written: its exact bytes and, for an object or an array, its
// members' values (with their names, decoded, in keys) or its elements. Read
// in one pass, so each byte is read a fixed number of times however deep the
// nesting; walking the spans level by level instead rescans every nested
// value once per level above it.
struct Raw {
  // A view into the text given to Unmarshal, not a copy, so the tree may be used only while that
  // text lives.
  std::string_view text;
  std::vector<Raw> items;
  std::vector<std::string> keys;  // an object's, one per item
};

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t' || s[*i] == '\n' || s[*i] == '\r')) ++*i;
}

// Skips white space, then steps past c. On failure *i stays at the byte found instead, which is
// the offset the message gives.
Status Expect(std::string_view s, size_t* i, char c) {
  SkipSpace(s, i);
  if (*i >= s.size() || s[*i] != c) return Fail(Errorf("json: expected '{}' at offset {}", c, *i));
  ++*i;
  return OK();
}

Result<std::string> Key(std::string_view s, size_t* i) {
  SkipSpace(s, i);
  if (*i >= s.size() || s[*i] != '"') {
    return Fail(Errorf("json: expected a member name at offset {}", *i));
  }
  auto raw = json::ScanValue(s, i);
  if (!raw) return Fail(raw.error());
  if (raw->find('\\') == std::string_view::npos) {
    return std::string(raw->substr(1, raw->size() - 2));
  }
  auto key = json::Parse(*raw);
  if (!key || !key->is_string()) return Fail(Errorf("json: bad member name {}", *raw));
  return key->get<std::string>();
}

// Reads the value at s[*i] (after white space) into *out; *i moves past it.
// The text passed json::Validate, so the nesting is no deeper than it allows.
Status Read(std::string_view s, size_t* i, Raw* out) {
  SkipSpace(s, i);
  // Anything that opens no object or array is a leaf: a span without items or keys.
  if (*i >= s.size() || (s[*i] != '{' && s[*i] != '[')) {
    auto leaf = json::ScanValue(s, i);
    if (!leaf) return Fail(leaf.error());
    out->text = *leaf;
    return OK();
  }
  const size_t start = *i;
  const char close = s[*i] == '{' ? '}' : ']';
  ++*i;
  SkipSpace(s, i);
  // An empty object or array has to be caught here, because the loop below reads a member or
  // element before it looks for the closing bracket.
  if (*i < s.size() && s[*i] == close) {
    out->text = s.substr(start, ++*i - start);
    return OK();
  }
  for (;;) {
    bool whole = false;
    if (close == '}') {
      auto key = Key(s, i);
      if (!key) return Fail(key.error());
      if (auto st = Expect(s, i, ':'); !st) return st;
      // Params are kept as written and never decoded: their text is enough.
      whole = text::EqualFoldASCII(*key, "params");
      // The name goes in just before its value, so keys[n] belongs to items[n]. A repeated name
      // gets a new entry each time.
      out->keys.push_back(std::move(*key));
    }
    // The reference stays good during the nested Read, which adds to the item's own lists and not
    // to this one.
    Raw& item = out->items.emplace_back();
    if (whole) {
      SkipSpace(s, i);
      auto raw = json::ScanValue(s, i);
      if (!raw) return Fail(raw.error());
      item.text = *raw;
    } else if (auto st = Read(s, i, &item); !st) {
      return st;
    }
    SkipSpace(s, i);
    // Leaves *i on the bracket; the step past it after the loop brings it into the span. For [1,
    // 2] starting at 0, the break comes with *i at 5 and the span is 6 bytes long.
    if (*i < s.size() && s[*i] == close) break;
    if (auto st = Expect(s, i, ','); !st) return st;
  }
  out->text = s.substr(start, ++*i - start);
  return OK();
}

// An empty path means the strategy itself, which has no field name to report; type is not used
// then.
Error Mismatch(std::string_view raw, const std::string& path, const char* type) {
  if (path.empty()) return json::MistypedValue(json::KindNameOfRaw(raw), "a strategy");
  return json::MistypedField(json::KindNameOfRaw(raw), path, type);
}

// For a scalar, a map or a record, null leaves the target as it was; a list is emptied and a retry
// policy is removed.
bool IsNull(std::string_view raw) { return raw == "null"; }

// Parsing the span decodes its escapes. The target is written only once the value is known to be a
// string.
Status Str(std::string_view raw, const std::string& path, std::string* out) {
  if (IsNull(raw)) return OK();
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return Fail(Mismatch(raw, path, "string"));
  *out = v->get<std::string>();
  return OK();
}

// type is only the word for the error message, so that counts and durations can share this reader.
// A number with a fraction, such as 1.5, is refused rather than rounded.
Status Integer(std::string_view raw, const std::string& path, int64_t* out, const char* type) {
  if (IsNull(raw)) return OK();
  auto v = json::Parse(raw);
  if (!v || !v->is_number_integer()) return Fail(Mismatch(raw, path, type));
  // A larger value would not survive the conversion to int64_t: 9223372036854775807 is accepted,
  // 9223372036854775808 is a mismatch.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(Mismatch(raw, path, type));
  }
  *out = v->get<int64_t>();
  return OK();
}

Status Int(std::string_view raw, const std::string& path, int64_t* out) {
  return Integer(raw, path, out, "int");
}

// The number is taken in Duration's own ticks. Starting from the present value means that null,
// which leaves ns alone, writes the same duration back.
Status Dur(std::string_view raw, const std::string& path, Duration* out) {
  int64_t ns = out->count();
  if (auto st = Integer(raw, path, &ns, "duration"); !st) return st;
  *out = Duration(ns);
  return OK();
}

Status Bool(std::string_view raw, const std::string& path, bool* out) {
  if (IsNull(raw)) return OK();
  if (raw != "true" && raw != "false") return Fail(Mismatch(raw, path, "bool"));
  *out = raw == "true";
  return OK();
}

// Clearing first makes a repeated member replace the earlier list. A null element becomes an empty
// string, because Str leaves s untouched.
Status StrList(const Raw& v, const std::string& path, std::vector<std::string>* out) {
  out->clear();
  if (IsNull(v.text)) return OK();
  if (v.text[0] != '[') return Fail(Mismatch(v.text, path, "list of strings"));
  for (const Raw& e : v.items) {
    std::string s;
    if (auto st = Str(e.text, path, &s); !st) return st;
    out->push_back(std::move(s));
  }
  return OK();
}

// The map is not cleared, so a repeated member adds to the earlier one and overwrites the names
// they share. A null value under a new name still makes an entry, an empty string, because the
// lookup inserts it before Str runs.
Status StrMap(const Raw& v, const std::string& path, std::map<std::string, std::string>* out) {
  if (IsNull(v.text)) return OK();
  if (v.text[0] != '{') return Fail(Mismatch(v.text, path, "map of strings"));
  for (size_t i = 0; i < v.keys.size(); ++i) {
    const std::string& k = v.keys[i];
    if (auto st = Str(v.items[i].text, path + "." + k, &(*out)[k]); !st) return st;
  }
  return OK();
}

Status Stamp(std::string_view raw, const std::string& path, Timestamp* out) {
  std::string s;
  // Str's own message would ask for a string, so it is replaced by one that asks for a time.
  if (auto st = Str(raw, path, &s); !st) return Fail(Mismatch(raw, path, "time"));
  // Str accepts null and leaves s empty, which must not reach the time parser.
  if (IsNull(raw)) return OK();
  auto t = ParseRFC3339(s);
  if (!t) return Fail(Errorf("json: parsing time {} for field {}: {}", raw, path, t.error()));
  out->time = *t;
  out->offset_seconds = 0;
  // The text has already parsed, so without a Z it ends in a six-byte offset of the form +hh:mm.
  // For +05:30 that gives 5 * 3600 + 30 * 60 = 19800 seconds, and for -02:00 it gives -7200.
  if (!s.ends_with("Z") && !s.ends_with("z") && s.size() >= 6) {
    std::string_view off = std::string_view(s).substr(s.size() - 6);
    int h = (off[1] - '0') * 10 + (off[2] - '0');
    int m = (off[4] - '0') * 10 + (off[5] - '0');
    out->offset_seconds = (off[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  }
  return OK();
}

using Setter = std::function<Status(const Raw& v, const std::string& path)>;
// Setters hold pointers and references to the record being decoded and to the decoder's
// parameters, so a table of fields is built for one Object call and not kept.
struct Field {
  const char* key;
  Setter set;
};

// Decodes an object's members into the fields they name (letter case
// ignored; a later member wins; unknown members are skipped).
Status Object(const Raw& v, const std::string& path, const std::vector<Field>& fields) {
  if (IsNull(v.text)) return OK();
  if (v.text[0] != '{') return Fail(Mismatch(v.text, path, "object"));
  for (size_t i = 0; i < v.keys.size(); ++i) {
    for (const Field& f : fields) {
      if (text::EqualFoldASCII(v.keys[i], f.key)) {
        // The path takes the field's own spelling, so a member written "Goal" is reported as goal.
        // Nested names are joined by dots, as in constraints.max_retries.
        if (auto st = f.set(v.items[i], path.empty() ? f.key : path + "." + f.key); !st) return st;
        break;
      }
    }
  }
  return OK();
}

// A field read from a value's own text.
template <class T>
Setter Leaf(Status (*read)(std::string_view, const std::string&, T*), T* out) {
  return [read, out](const Raw& v, const std::string& p) { return read(v.text, p, out); };
}

// Declared ahead because the decoders call each other in a ring: Steps, DecodeStep, DecodeAction
// and, for sub_steps, Steps again.
Status DecodeStep(const Raw& v, const std::string& path, Step* s);

// Elements share the list's path without an index, so a mistyped id in any top-level step is
// reported as steps.id.
Status Steps(const Raw& v, const std::string& path, std::vector<Step>* out) {
  out->clear();
  if (IsNull(v.text)) return OK();
  if (v.text[0] != '[') return Fail(Mismatch(v.text, path, "list of steps"));
  for (const Raw& e : v.items) {
    out->emplace_back();
    if (auto st = DecodeStep(e, path, &out->back()); !st) return st;
  }
  return OK();
}

Status DecodeAction(const Raw& v, const std::string& path, Action* a) {
  return Object(v, path,
                {{"type", Leaf(Str, &a->type)},
                 {"tool", Leaf(Str, &a->tool)},
                 {"plugin", Leaf(Str, &a->plugin)},
                 {"entrypoint", Leaf(Str, &a->entrypoint)},
                 {"params",
                  [&](const Raw& r, auto) {
                    // Copied out, because the span points into the input. A null is kept too, as
                    // its four bytes.
                    a->params = std::string(r.text);
                    return OK();
                  }},
                 {"sub_steps", [&](const Raw& r, auto p) { return Steps(r, p, &a->sub_steps); }},
                 {"loop_iterations", Leaf(Int, &a->loop_iterations)},
                 {"loop_until", Leaf(Str, &a->loop_until)}});
}

// Works on a copy that starts from the policy already read, or from a default one, and stores it
// only on success. An empty object therefore gives a policy of default values.
Status DecodeRetry(const Raw& v, const std::string& path, std::optional<RetryPolicy>* out) {
  if (IsNull(v.text)) {
    out->reset();
    return OK();
  }
  RetryPolicy r = out->value_or(RetryPolicy{});
  auto st = Object(v, path,
                   {{"max_attempts", Leaf(Int, &r.max_attempts)},
                    {"backoff", Leaf(Dur, &r.backoff)},
                    {"max_backoff", Leaf(Dur, &r.max_backoff)}});
  if (st) *out = r;
  return st;
}

Status DecodeStep(const Raw& v, const std::string& path, Step* s) {
  return Object(
      v, path,
      {{"id", Leaf(Str, &s->id)},
       {"name", Leaf(Str, &s->name)},
       {"description", Leaf(Str, &s->description)},
       {"action", [&](const Raw& r, auto p) { return DecodeAction(r, p, &s->action); }},
       {"depends_on", [&](const Raw& r, auto p) { return StrList(r, p, &s->depends_on); }},
       {"condition", Leaf(Str, &s->condition)},
       {"timeout", Leaf(Dur, &s->timeout)},
       {"retry_policy", [&](const Raw& r, auto p) { return DecodeRetry(r, p, &s->retry_policy); }},
       {"variables", [&](const Raw& r, auto p) { return StrMap(r, p, &s->variables); }}});
}

Status DecodeConstraints(const Raw& v, const std::string& path, Constraints* c) {
  return Object(
      v, path,
      {{"max_duration", Leaf(Dur, &c->max_duration)},
       {"max_tool_calls", Leaf(Int, &c->max_tool_calls)},
       {"max_retries", Leaf(Int, &c->max_retries)},
       {"allowed_tools", [&](const Raw& r, auto p) { return StrList(r, p, &c->allowed_tools); }},
       {"blocked_tools", [&](const Raw& r, auto p) { return StrList(r, p, &c->blocked_tools); }},
       {"require_confirm", Leaf(Bool, &c->require_confirm)}});
}

}  // namespace

// Checks shape only: an empty id or goal passes here and is refused by LoadStrategy. The text null
// gives a default Strategy, since Object accepts it.
Result<Strategy> Unmarshal(std::string_view text) {
  // Read recurses once per level of nesting, so its use of the stack rests on this check coming
  // first.
  if (auto st = json::Validate(text); !st) return Fail(st.error());
  size_t pos = 0;
  Raw tree;
  if (auto st = Read(text, &pos, &tree); !st) return Fail(st.error());
  Strategy s;
  auto st = Object(tree, "",
                   {{"id", Leaf(Str, &s.id)},
                    {"name", Leaf(Str, &s.name)},
                    {"version", Leaf(Str, &s.version)},
                    {"description", Leaf(Str, &s.description)},
                    {"goal", Leaf(Str, &s.goal)},
                    {"steps", [&](const Raw& r, auto p) { return Steps(r, p, &s.steps); }},
                    {"constraints",
                     [&](const Raw& r, auto p) { return DecodeConstraints(r, p, &s.constraints); }},
                    {"variables", [&](const Raw& r, auto p) { return StrMap(r, p, &s.variables); }},
                    {"created_at", Leaf(Stamp, &s.created_at)},
                    {"source", Leaf(Str, &s.source)}});
  if (!st) return Fail(st.error());
  return s;
}

}  // namespace talven::strategy
