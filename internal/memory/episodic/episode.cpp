/*
 * Turns episodes into day-file lines and back while keeping the number spelling inside params.
 * ParseEpisode repairs the UTF-8 and validates the whole text, then walks raw spans with small
 * skip helpers that rely on that validation. The typed readers fill the episode member by member,
 * and the first failure becomes the result. MarshalEpisode writes the keys by hand in a fixed
 * order and ToJSON builds the same shape as a document, so a new key has to be added to both and
 * to ReadMember.
 */
#include "internal/memory/episodic/episode.h"

#include <fmt/format.h>

#include <charconv>

#include "pkg/base/json_raw.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// ---- raw spans of an already validated JSON text ----
// The decoder reads typed fields through nlohmann, which cannot hand back a
// value's original text; these helpers find the raw text of each "params" so
// it is kept as written.

size_t SkipWS(std::string_view s, size_t i) {
  while (i < s.size() && json::IsSpace(s[i])) ++i;
  return i;
}

size_t SkipString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Returns the index just past the value. Both bracket kinds share one counter, which is enough
// because validation has shown that they pair up. Strings are skipped whole, so in {"a":[1,"]"]}
// the quoted bracket is not counted and the result is 13 past the start. Any other value ends at
// whitespace, a comma or a closing bracket.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !json::IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::string DecodeKey(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos)
    return std::string(quoted.substr(1, quoted.size() - 2));
  auto v = json::Parse(quoted);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Calls fn(key, raw value) for each member of the object starting at s[i].
template <class F>
void ForEachMember(std::string_view s, size_t i, F&& fn) {
  // The loop ends at the closing brace because that is not a quote, so an empty object makes no
  // calls. The callback cannot stop the walk, and repeated keys are passed on in their written
  // order.
  i = SkipWS(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = SkipString(s, i);
    std::string key = DecodeKey(s.substr(i, key_end - i));
    i = SkipWS(s, SkipWS(s, key_end) + 1);  // past ':'
    size_t value_end = SkipValue(s, i);
    fn(key, s.substr(i, value_end - i));
    i = SkipWS(s, value_end);
    if (i < s.size() && s[i] == ',') i = SkipWS(s, i + 1);
  }
}

// Calls fn(raw element) for each element of the array starting at s[i].
template <class F>
void ForEachElement(std::string_view s, size_t i, F&& fn) {
  i = SkipWS(s, i + 1);
  while (i < s.size() && s[i] != ']') {
    size_t end = SkipValue(s, i);
    fn(s.substr(i, end - i));
    i = SkipWS(s, end);
    if (i < s.size() && s[i] == ',') i = SkipWS(s, i + 1);
  }
}

// ---- typed reads of raw values, failing on a mistyped value as a strict
// decoder does; null leaves a scalar as it is and clears a list ----

bool IsNull(std::string_view raw) { return raw == "null"; }

// Builds the error from the kind of value found, the field path and the expected type name.
Status Mistyped(std::string_view raw, std::string_view field, std::string_view want) {
  return Fail(json::MistypedField(json::KindNameOfRaw(raw), field, want));
}

// A typed read's outcome: a value of the wrong kind names its field.
Status Want(bool ok, std::string_view raw, std::string_view field, std::string_view want) {
  return ok ? OK() : Mistyped(raw, field, want);
}

// On false, *out is unchanged. Without a backslash the bytes between the quotes are already the
// value, so the parser is needed only for escapes.
bool ReadString(std::string_view raw, std::string* out) {
  if (IsNull(raw)) return true;
  if (raw.size() < 2 || raw[0] != '"') return false;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    out->assign(inner);
    return true;
  }
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// The whole span has to be consumed: 12 is accepted, while 1.5 stops at the point and 1e3 at the
// e, and both fail. A number outside the int64_t range fails through ec. *out is written only on
// success.
bool ReadInt(std::string_view raw, int64_t* out) {
  if (IsNull(raw)) return true;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;  // fractions, exponents
  *out = v;
  return true;
}

bool ReadBool(std::string_view raw, bool* out) {
  if (IsNull(raw)) return true;
  if (raw != "true" && raw != "false") return false;
  *out = raw == "true";
  return true;
}

bool ReadDuration(std::string_view raw, talven::Duration* out) {
  // Starts from the current count so that null, which ReadInt leaves alone, keeps the duration as
  // it is.
  int64_t n = out->count();
  if (!ReadInt(raw, &n)) return false;
  *out = talven::Duration(n);
  return true;
}

// A text that is not a time fails with the time parser's own words.
Status ReadTimestamp(std::string_view raw, Time* out, std::optional<int>* offset) {
  if (IsNull(raw)) return OK();
  std::string text;
  if (!ReadString(raw, &text)) return Mistyped(raw, "timestamp", "time");
  // The offset is kept beside the time so that MarshalEpisode can write the timestamp back in the
  // zone it was read in. Neither output changes if parsing fails.
  int off = 0;
  auto t = ParseRFC3339(text, &off);
  if (!t) return Fail(t.error());
  *out = *t;
  *offset = off;
  return OK();
}

Status ReadToolCall(std::string_view raw, ToolCallRecord* rec) {
  // A null element leaves the record at its defaults, and ReadToolChain still adds it, so later
  // calls keep their positions.
  if (IsNull(raw)) return OK();
  if (raw[0] != '{') return Mistyped(raw, "tool_chain", "ToolCallRecord");
  Status st = OK();
  ForEachMember(raw, 0, [&](const std::string& key, std::string_view v) {
    // Later members still arrive after a failure; skipping them keeps the first error.
    if (!st) return;
    if (key == "tool") {
      st = Want(ReadString(v, &rec->tool), v, "tool_chain.tool", "string");
    } else if (key == "params") {
      // null becomes empty text, which AppendToolChain writes as null again.
      rec->params = IsNull(v) ? std::string() : std::string(v);  // kept as written
    } else if (key == "result_summary") {
      st = Want(ReadString(v, &rec->result), v, "tool_chain.result_summary", "string");
    } else if (key == "duration") {
      st = Want(ReadDuration(v, &rec->duration), v, "tool_chain.duration", "Duration");
    }
  });
  return st;
}

// null and [] stay distinct: null clears the optional, while [] stores an empty list, and each is
// written back in its own form.
Status ReadToolChain(std::string_view raw, Episode* ep) {
  if (IsNull(raw)) {
    ep->tool_chain.reset();
    return OK();
  }
  if (raw[0] != '[') return Mistyped(raw, "tool_chain", "[]ToolCallRecord");
  std::vector<ToolCallRecord> chain;
  Status st = OK();
  ForEachElement(raw, 0, [&](std::string_view el) {
    if (!st) return;
    ToolCallRecord rec;
    st = ReadToolCall(el, &rec);
    chain.push_back(std::move(rec));
  });
  // The episode receives the list only when every element was read, so a failure leaves its former
  // value.
  if (st) ep->tool_chain = std::move(chain);
  return st;
}

Status ReadTags(std::string_view raw, Episode* ep) {
  if (IsNull(raw)) {
    ep->tags.reset();
    return OK();
  }
  if (raw[0] != '[') return Mistyped(raw, "tags", "[]string");
  std::vector<std::string> tags;
  Status st = OK();
  ForEachElement(raw, 0, [&](std::string_view el) {
    if (!st) return;
    std::string tag;
    // A null element leaves tag empty and is still added, so ["x", null] gives two tags, the
    // second one empty.
    st = Want(ReadString(el, &tag), el, "tags", "string");
    tags.push_back(std::move(tag));
  });
  if (st) ep->tags = std::move(tags);
  return st;
}

// Applied in the order of the text, so a repeated key normally overrides the earlier one. A later
// null leaves an earlier scalar standing but clears a list.
Status ReadMember(const std::string& key, std::string_view raw, Episode* ep) {
  if (key == "id") return Want(ReadString(raw, &ep->id), raw, key, "string");
  if (key == "task_desc") return Want(ReadString(raw, &ep->task_desc), raw, key, "string");
  if (key == "strategy_id") return Want(ReadString(raw, &ep->strategy_id), raw, key, "string");
  if (key == "status") return Want(ReadString(raw, &ep->status), raw, key, "string");
  if (key == "tool_chain") return ReadToolChain(raw, ep);
  if (key == "duration") return Want(ReadDuration(raw, &ep->duration), raw, key, "Duration");
  if (key == "tags") return ReadTags(raw, ep);
  if (key == "timestamp") return ReadTimestamp(raw, &ep->timestamp, &ep->timestamp_offset);
  if (key == "recall_count") return Want(ReadInt(raw, &ep->recall_count), raw, key, "int");
  if (key == "unique_queries") return Want(ReadInt(raw, &ep->unique_queries), raw, key, "int");
  if (key == "promoted") return Want(ReadBool(raw, &ep->promoted), raw, key, "bool");
  if (key == "archived") return Want(ReadBool(raw, &ep->archived), raw, key, "bool");
  return OK();  // unknown keys are ignored
}

void AppendInt(std::string* out, int64_t v) { fmt::format_to(std::back_inserter(*out), "{}", v); }

}  // namespace

// A missing list is served from one shared empty vector, so callers can loop without testing for
// it. Otherwise the reference points into this episode and must not outlive it.
const std::vector<std::string>& Episode::TagList() const {
  static const std::vector<std::string> kNone;
  return tags ? *tags : kNone;
}

// Validation comes first, so Compact only sees well-formed text and input such as {not json is
// returned as an error.
Result<std::string> CompactJSON(std::string_view raw) {
  std::string valid = text::ToValidUTF8(raw);
  if (auto st = json::Validate(valid); !st) return Fail(st.error());
  return json::Compact(valid);
}

namespace {

// The tool chain as the day-file line writes it: null or an array of calls.
Status AppendToolChain(std::string* out_ptr,
                       const std::optional<std::vector<ToolCallRecord>>& chain) {
  std::string& out = *out_ptr;
  if (!chain) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < chain->size(); ++i) {
      const ToolCallRecord& rec = (*chain)[i];
      if (i > 0) out += ',';
      out += "{\"tool\":";
      json::AppendQuoted(&out, rec.tool);
      out += ",\"params\":";
      // Empty text is not valid JSON and CompactJSON would refuse it, so it is written as null
      // here.
      if (rec.params.empty()) {
        out += "null";
      } else {
        auto params = CompactJSON(rec.params);
        // On failure the output already holds part of the chain. MarshalEpisode returns the error
        // and drops that text.
        if (!params) return Fail(params.error().Wrap("jsonl: marshal"));
        out += *params;
      }
      out += ",\"result_summary\":";
      json::AppendQuoted(&out, rec.result);
      out += ",\"duration\":";
      AppendInt(&out, rec.duration.count());
      out += '}';
    }
    out += ']';
  }
  return OK();
}

}  // namespace

// Writes one line without its newline, which Record adds. The strategy, the recall counts and the
// two flags are left out at their defaults, while a missing tool chain or tag list is written as
// null. Params that are not valid JSON make the whole encoding fail.
Result<std::string> MarshalEpisode(const Episode& ep) {
  std::string out = "{\"id\":";
  json::AppendQuoted(&out, ep.id);
  out += ",\"task_desc\":";
  json::AppendQuoted(&out, ep.task_desc);
  if (!ep.strategy_id.empty()) {
    out += ",\"strategy_id\":";
    json::AppendQuoted(&out, ep.strategy_id);
  }
  out += ",\"status\":";
  json::AppendQuoted(&out, ep.status);
  out += ",\"tool_chain\":";
  if (auto st = AppendToolChain(&out, ep.tool_chain); !st) return Fail(st.error());
  out += ",\"duration\":";
  AppendInt(&out, ep.duration.count());
  out += ",\"tags\":";
  if (!ep.tags) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < ep.tags->size(); ++i) {
      if (i > 0) out += ',';
      json::AppendQuoted(&out, (*ep.tags)[i]);
    }
    out += ']';
  }
  out += ",\"timestamp\":";
  json::AppendQuoted(&out, FormatRFC3339NanoIn(ep.timestamp, ep.timestamp_offset));
  if (ep.recall_count != 0) {
    out += ",\"recall_count\":";
    AppendInt(&out, ep.recall_count);
  }
  if (ep.unique_queries != 0) {
    out += ",\"unique_queries\":";
    AppendInt(&out, ep.unique_queries);
  }
  if (ep.promoted) out += ",\"promoted\":true";
  if (ep.archived) out += ",\"archived\":true";
  out += '}';
  return out;
}

Result<Episode> ParseEpisode(std::string_view line) {
  // Validate once, then decode over the raw spans of the valid text: no
  // document tree is built, and each params value keeps its own text.
  std::string valid = text::ToValidUTF8(line);
  if (auto st = json::Validate(valid); !st) return Fail(st.error());
  size_t i = SkipWS(valid, 0);
  // There is a character at i because validation refuses empty and blank text.
  if (valid[i] != '{') {
    return Fail(
        json::MistypedValue(json::KindNameOfRaw(std::string_view(valid).substr(i)), "an episode"));
  }
  Episode ep;
  Status st = OK();
  // The raw spans point into valid, so it has to stay alive and unchanged during the walk. The
  // readers copy what they keep, and the returned episode does not refer to it.
  ForEachMember(valid, i, [&](const std::string& key, std::string_view raw) {
    if (st) st = ReadMember(key, raw, &ep);
  });
  if (!st) return Fail(st.error());
  return ep;
}

// Has no way to report an error: params that do not parse stay null, where MarshalEpisode would
// fail.
json::Object Episode::ToJSON() const {
  json::Object o;
  o["id"] = id;
  o["task_desc"] = task_desc;
  if (!strategy_id.empty()) o["strategy_id"] = strategy_id;
  o["status"] = status;
  if (!tool_chain) {
    o["tool_chain"] = nullptr;
  } else {
    json::Object chain = json::Object::array();
    for (const ToolCallRecord& rec : *tool_chain) {
      json::Object r;
      r["tool"] = rec.tool;
      r["params"] = nullptr;
      if (!rec.params.empty()) {
        if (auto p = json::ParseOrdered(rec.params)) r["params"] = std::move(*p);
      }
      r["result_summary"] = rec.result;
      r["duration"] = rec.duration.count();
      chain.push_back(std::move(r));
    }
    o["tool_chain"] = std::move(chain);
  }
  o["duration"] = duration.count();
  o["tags"] = tags ? json::Object(*tags) : json::Object(nullptr);
  o["timestamp"] = FormatRFC3339NanoIn(timestamp, timestamp_offset);
  if (recall_count != 0) o["recall_count"] = recall_count;
  if (unique_queries != 0) o["unique_queries"] = unique_queries;
  if (promoted) o["promoted"] = true;
  if (archived) o["archived"] = true;
  return o;
}

}  // namespace talven::memory
