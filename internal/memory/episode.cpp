/*
 * Turns episodes into single-object JSON text and back, and into a JSON tree. Parsing validates
 * the whole text first, then walks it by index: the skip functions find where each key or value
 * ends, the two walkers hand those slices to callbacks, and the typed readers fill the fields. The
 * walk relies on that first check for syntax, so it must only be given text that has passed it.
 * Writing appends the fields in a fixed order and compacts stored params on the way. A null list
 * and an empty list stay distinct in both directions.
 */
#include "internal/memory/episode.h"

#include <fmt/format.h>

#include <charconv>

#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// ---- raw spans of an already validated JSON text ----
// The decoder reads typed fields through nlohmann, which cannot hand back a
// value's original text; these helpers find the raw text of each "params" so
// it is kept as written.

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWS(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// Returns the index just past the closing quote, or the end of the text when there is none.
size_t SkipString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so the inner quote of "a\"b" does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds because valid text nests them correctly. For
    // [1,{"a":2}] the depth goes 1, 2, 1, 0, and the index after the last bracket is returned.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Strings are skipped whole so that a bracket inside one does not change the depth.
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
  while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  // A number, true, false or null has no closing mark of its own; it ends at whitespace, a comma
  // or the bracket that closes its container.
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
  i = SkipWS(s, i + 1);
  // The closing brace is not a quote, so it ends the loop, and an empty object makes no calls. A
  // repeated key gets one call per occurrence in text order, so a later value overwrites an
  // earlier one in the readers.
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

// A true result means the value was acceptable, not that *out was set: null leaves it untouched.
bool ReadString(std::string_view raw, std::string* out) {
  if (IsNull(raw)) return true;
  if (raw.size() < 2 || raw[0] != '"') return false;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  // Without a backslash the text between the quotes is already the value, so the parser is needed
  // only for escapes.
  if (inner.find('\\') == std::string_view::npos) {
    out->assign(inner);
    return true;
  }
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ReadInt(std::string_view raw, int64_t* out) {
  if (IsNull(raw)) return true;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The whole slice must be consumed: 12 passes, while 1.5 stops at the point and 1e3 at the e,
  // and both fail. A number outside the int64 range fails through ec.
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
  // Starts from the current value so that null, which ReadInt skips, writes the same duration
  // back.
  int64_t n = out->count();
  if (!ReadInt(raw, &n)) return false;
  *out = talven::Duration(n);
  return true;
}

bool ReadTimestamp(std::string_view raw, Time* out, std::optional<int>* offset) {
  if (IsNull(raw)) return true;
  // Read into a local first, so neither output changes unless the timestamp parses. The offset is
  // kept beside the time because the formatter needs both when the episode is written.
  std::string text;
  if (!ReadString(raw, &text)) return false;
  int off = 0;
  auto t = ParseRFC3339(text, &off);
  if (!t) return false;
  *out = *t;
  *offset = off;
  return true;
}

bool ReadToolCall(std::string_view raw, ToolCallRecord* rec) {
  // A null element is accepted and leaves the record as the caller made it, so ReadToolChain still
  // appends an entry for it.
  if (IsNull(raw)) return true;
  // The slice is a value from validated text, so it has at least one character.
  if (raw[0] != '{') return false;
  bool ok = true;
  ForEachMember(raw, 0, [&](const std::string& key, std::string_view v) {
    // The walker cannot be stopped early. Once a member has failed the rest are ignored, or a
    // later good one would set ok back to true.
    if (!ok) return;
    if (key == "tool") {
      ok = ReadString(v, &rec->Tool);
    } else if (key == "params") {
      // An empty string stands for null here, and both writers turn it back into null.
      rec->Params = IsNull(v) ? std::string() : std::string(v);  // kept as written
    } else if (key == "result_summary") {
      ok = ReadString(v, &rec->Result);
    } else if (key == "duration") {
      ok = ReadDuration(v, &rec->Duration);
    }
  });
  return ok;
}

bool ReadToolChain(std::string_view raw, Episode* ep) {
  if (IsNull(raw)) {
    ep->ToolChain.reset();
    return true;
  }
  if (raw[0] != '[') return false;
  // Built aside and moved in only on success, so a bad element leaves the episode's list as it
  // was. An empty array ends as a present but empty list, unlike null, which resets it.
  std::vector<ToolCallRecord> chain;
  bool ok = true;
  ForEachElement(raw, 0, [&](std::string_view el) {
    if (!ok) return;
    ToolCallRecord rec;
    ok = ReadToolCall(el, &rec);
    chain.push_back(std::move(rec));
  });
  if (ok) ep->ToolChain = std::move(chain);
  return ok;
}

bool ReadTags(std::string_view raw, Episode* ep) {
  if (IsNull(raw)) {
    ep->Tags.reset();
    return true;
  }
  if (raw[0] != '[') return false;
  std::vector<std::string> tags;
  bool ok = true;
  ForEachElement(raw, 0, [&](std::string_view el) {
    if (!ok) return;
    // A null element leaves this empty, so it becomes an empty tag rather than being dropped.
    std::string tag;
    ok = ReadString(el, &tag);
    tags.push_back(std::move(tag));
  });
  if (ok) ep->Tags = std::move(tags);
  return ok;
}

// Key names are matched exactly, including case. The result is false only when a known key holds a
// value its reader rejects.
bool ReadMember(const std::string& key, std::string_view raw, Episode* ep) {
  if (key == "id") return ReadString(raw, &ep->ID);
  if (key == "task_desc") return ReadString(raw, &ep->TaskDesc);
  if (key == "strategy_id") return ReadString(raw, &ep->StrategyID);
  if (key == "status") return ReadString(raw, &ep->Status);
  if (key == "tool_chain") return ReadToolChain(raw, ep);
  if (key == "duration") return ReadDuration(raw, &ep->Duration);
  if (key == "tags") return ReadTags(raw, ep);
  if (key == "timestamp") return ReadTimestamp(raw, &ep->Timestamp, &ep->TimestampOffset);
  if (key == "recall_count") return ReadInt(raw, &ep->RecallCount);
  if (key == "unique_queries") return ReadInt(raw, &ep->UniqueQueries);
  if (key == "promoted") return ReadBool(raw, &ep->Promoted);
  if (key == "archived") return ReadBool(raw, &ep->Archived);
  return true;  // unknown keys are ignored
}

void AppendInt(std::string* out, int64_t v) { fmt::format_to(std::back_inserter(*out), "{}", v); }

}  // namespace

const std::vector<std::string>& Episode::TagList() const {
  // Static, so the reference returned for absent tags stays valid after the call.
  static const std::vector<std::string> kNone;
  return Tags ? *Tags : kNone;
}

// Removes whitespace outside strings and escapes a few characters inside them. Numbers, key order
// and existing escapes are copied as they are, which a parse and re-dump would not ensure.
Result<std::string> CompactJSON(std::string_view raw) {
  std::string valid = text::ToValidUTF8(raw);
  if (!nlohmann::json::accept(valid)) {
    // Parsed again only to obtain an error to report; the generic message covers the case where
    // this parser accepts what accept refused.
    auto parsed = json::Parse(valid);
    return Fail(parsed ? Error::New("json: invalid value") : parsed.error());
  }
  std::string out;
  out.reserve(valid.size());
  bool in_string = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    char c = valid[i];
    if (!in_string) {
      if (IsJSONSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\') {
      out.push_back(c);
      // The pair is copied together, so an escaped quote does not end the string. Valid text has a
      // character after each backslash inside a string, which keeps the index in range.
      out.push_back(valid[++i]);
    } else if (c == '"') {
      in_string = false;
      out.push_back(c);
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
               (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes in UTF-8; this skips two and the loop step the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An empty strategy_id, zero counts and false flags are left out, and ParseEpisode then leaves
// those fields at their initial values. Absent lists are written as null instead of being omitted.
Result<std::string> MarshalEpisode(const Episode& ep) {
  std::string out = "{\"id\":";
  json::AppendQuoted(&out, ep.ID);
  out += ",\"task_desc\":";
  json::AppendQuoted(&out, ep.TaskDesc);
  if (!ep.StrategyID.empty()) {
    out += ",\"strategy_id\":";
    json::AppendQuoted(&out, ep.StrategyID);
  }
  out += ",\"status\":";
  json::AppendQuoted(&out, ep.Status);
  out += ",\"tool_chain\":";
  if (!ep.ToolChain) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < ep.ToolChain->size(); ++i) {
      const ToolCallRecord& rec = (*ep.ToolChain)[i];
      if (i > 0) out += ',';
      out += "{\"tool\":";
      json::AppendQuoted(&out, rec.Tool);
      out += ",\"params\":";
      if (rec.Params.empty()) {
        out += "null";
      } else {
        auto params = CompactJSON(rec.Params);
        // One params text that is not valid JSON fails the whole episode, so no partial line is
        // returned.
        if (!params) return Fail(params.error().Wrap("jsonl: marshal"));
        out += *params;
      }
      out += ",\"result_summary\":";
      json::AppendQuoted(&out, rec.Result);
      out += ",\"duration\":";
      AppendInt(&out, rec.Duration.count());
      out += '}';
    }
    out += ']';
  }
  out += ",\"duration\":";
  AppendInt(&out, ep.Duration.count());
  out += ",\"tags\":";
  if (!ep.Tags) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < ep.Tags->size(); ++i) {
      if (i > 0) out += ',';
      json::AppendQuoted(&out, (*ep.Tags)[i]);
    }
    out += ']';
  }
  out += ",\"timestamp\":";
  json::AppendQuoted(&out, FormatRFC3339NanoIn(ep.Timestamp, ep.TimestampOffset));
  if (ep.RecallCount != 0) {
    out += ",\"recall_count\":";
    AppendInt(&out, ep.RecallCount);
  }
  if (ep.UniqueQueries != 0) {
    out += ",\"unique_queries\":";
    AppendInt(&out, ep.UniqueQueries);
  }
  if (ep.Promoted) out += ",\"promoted\":true";
  if (ep.Archived) out += ",\"archived\":true";
  out += '}';
  return out;
}

// Missing keys keep the initial values of Episode. A known field of the wrong type fails the whole
// line, and the partly filled episode is dropped.
Result<Episode> ParseEpisode(std::string_view line) {
  // Validate once, then decode over the raw spans of the valid text: no
  // document tree is built, and each params value keeps its own text.
  std::string valid = text::ToValidUTF8(line);
  if (!nlohmann::json::accept(valid)) {
    auto parsed = json::Parse(valid);
    return Fail(parsed ? Error::New("json: invalid value") : parsed.error());
  }
  // Empty or blank text has already been refused, so the index found here is within the text.
  size_t i = SkipWS(valid, 0);
  if (valid[i] != '{') return Fail("json: episode is not an object");
  Episode ep;
  bool ok = true;
  // The slices point into valid, which outlives the walk; the readers copy what they keep.
  ForEachMember(valid, i, [&](const std::string& key, std::string_view raw) {
    if (ok) ok = ReadMember(key, raw, &ep);
  });
  if (!ok) return Fail("json: episode field of the wrong type");
  return ep;
}

// Follows the same rules for omitted fields and null lists as MarshalEpisode, but builds a tree
// and cannot report an error.
json::Object Episode::ToJSON() const {
  json::Object o;
  o["id"] = ID;
  o["task_desc"] = TaskDesc;
  if (!StrategyID.empty()) o["strategy_id"] = StrategyID;
  o["status"] = Status;
  if (!ToolChain) {
    o["tool_chain"] = nullptr;
  } else {
    json::Object chain = json::Object::array();
    for (const ToolCallRecord& rec : *ToolChain) {
      json::Object r;
      r["tool"] = rec.Tool;
      r["params"] = nullptr;
      if (!rec.Params.empty()) {
        // Params that do not parse stay null here, whereas MarshalEpisode fails on them.
        if (auto p = json::ParseOrdered(rec.Params)) r["params"] = std::move(*p);
      }
      r["result_summary"] = rec.Result;
      r["duration"] = rec.Duration.count();
      chain.push_back(std::move(r));
    }
    o["tool_chain"] = std::move(chain);
  }
  o["duration"] = Duration.count();
  o["tags"] = Tags ? json::Object(*Tags) : json::Object(nullptr);
  o["timestamp"] = FormatRFC3339NanoIn(Timestamp, TimestampOffset);
  if (RecallCount != 0) o["recall_count"] = RecallCount;
  if (UniqueQueries != 0) o["unique_queries"] = UniqueQueries;
  if (Promoted) o["promoted"] = true;
  if (Archived) o["archived"] = true;
  return o;
}

}  // namespace talven::memory
