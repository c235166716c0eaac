#include "internal/memory/episode.h"

#include <fmt/format.h>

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
  while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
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

// The raw "params" text of each tool-chain element, in order ("" for none).
std::vector<std::string> RawParams(std::string_view line) {
  std::string_view chain;
  ForEachMember(line, SkipWS(line, 0), [&](const std::string& key, std::string_view raw) {
    if (key == "tool_chain") chain = raw;  // the last one wins, as in the decoded value
  });
  std::vector<std::string> out;
  if (chain.empty() || chain[0] != '[') return out;
  ForEachElement(chain, 0, [&](std::string_view element) {
    std::string params;
    if (!element.empty() && element[0] == '{') {
      ForEachMember(element, 0, [&](const std::string& key, std::string_view raw) {
        if (key == "params") params = raw == "null" ? std::string() : std::string(raw);
      });
    }
    out.push_back(std::move(params));
  });
  return out;
}

// ---- typed reads that fail on a mistyped value, as a strict decoder does ----

const json::Map* Member(const json::Map& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool ReadString(const json::Map& obj, const char* key, std::string* out) {
  const json::Map* v = Member(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ReadInt(const json::Map& obj, const char* key, int64_t* out) {
  const json::Map* v = Member(obj, key);
  if (!v) return true;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  *out = v->get<int64_t>();
  return true;
}

bool ReadBool(const json::Map& obj, const char* key, bool* out) {
  const json::Map* v = Member(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

bool ReadDuration(const json::Map& obj, const char* key, talven::Duration* out) {
  int64_t n = 0;
  if (!ReadInt(obj, key, &n)) return false;
  *out = talven::Duration(n);
  return true;
}

bool ReadToolChain(const json::Map& obj, std::string_view line, Episode* ep) {
  const json::Map* v = Member(obj, "tool_chain");
  if (!v) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> raw = RawParams(line);
  std::vector<ToolCallRecord> chain;
  chain.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const json::Map& el = (*v)[i];
    ToolCallRecord rec;
    if (!el.is_null()) {
      if (!el.is_object()) return false;
      if (!ReadString(el, "tool", &rec.Tool) || !ReadString(el, "result_summary", &rec.Result) ||
          !ReadDuration(el, "duration", &rec.Duration)) {
        return false;
      }
      if (i < raw.size()) rec.Params = std::move(raw[i]);
    }
    chain.push_back(std::move(rec));
  }
  ep->ToolChain = std::move(chain);
  return true;
}

bool ReadTags(const json::Map& obj, Episode* ep) {
  const json::Map* v = Member(obj, "tags");
  if (!v) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> tags;
  tags.reserve(v->size());
  for (const auto& t : *v) {
    if (t.is_null()) {
      tags.emplace_back();
    } else if (t.is_string()) {
      tags.push_back(t.get<std::string>());
    } else {
      return false;
    }
  }
  ep->Tags = std::move(tags);
  return true;
}

bool ReadTimestamp(const json::Map& obj, Time* out) {
  const json::Map* v = Member(obj, "timestamp");
  if (!v) return true;
  if (!v->is_string()) return false;
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return false;
  *out = *t;
  return true;
}

void AppendInt(std::string* out, int64_t v) { fmt::format_to(std::back_inserter(*out), "{}", v); }

}  // namespace

const std::vector<std::string>& Episode::TagList() const {
  static const std::vector<std::string> kNone;
  return Tags ? *Tags : kNone;
}

Result<std::string> CompactJSON(std::string_view raw) {
  std::string valid = text::ToValidUTF8(raw);
  if (!nlohmann::json::accept(valid)) {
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
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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
        if (!params) return Fail(Wrapf(params.error(), "jsonl: marshal: {}", params.error()));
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
  json::AppendQuoted(&out, FormatRFC3339Nano(ep.Timestamp));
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

Result<Episode> ParseEpisode(std::string_view line) {
  std::string valid = text::ToValidUTF8(line);
  auto doc = json::Parse(valid);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: episode is not an object");
  const json::Map& m = *doc;
  Episode ep;
  bool ok = ReadString(m, "id", &ep.ID) && ReadString(m, "task_desc", &ep.TaskDesc) &&
            ReadString(m, "strategy_id", &ep.StrategyID) && ReadString(m, "status", &ep.Status) &&
            ReadToolChain(m, valid, &ep) && ReadDuration(m, "duration", &ep.Duration) &&
            ReadTags(m, &ep) && ReadTimestamp(m, &ep.Timestamp) &&
            ReadInt(m, "recall_count", &ep.RecallCount) &&
            ReadInt(m, "unique_queries", &ep.UniqueQueries) &&
            ReadBool(m, "promoted", &ep.Promoted) && ReadBool(m, "archived", &ep.Archived);
  if (!ok) return Fail("json: episode field of the wrong type");
  return ep;
}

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
  o["timestamp"] = FormatRFC3339Nano(Timestamp);
  if (RecallCount != 0) o["recall_count"] = RecallCount;
  if (UniqueQueries != 0) o["unique_queries"] = UniqueQueries;
  if (Promoted) o["promoted"] = true;
  if (Archived) o["archived"] = true;
  return o;
}

}  // namespace talven::memory
