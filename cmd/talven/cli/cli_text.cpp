/*
 * Builds the text the terminal client prints: status and trace lines, listings, and human forms of
 * sizes and times. Two quoting functions serve the trace code: Shown for names and keys,
 * ShownMessage for free text, and both decide by comparing the length of the quoted form with the
 * original. IndentJSON and TerminalText instead walk the text character by character and rewrite
 * what would not show. RenderMemory picks the /memory view by operation name and trims its end. No
 * function here keeps state between calls.
 */
#include "cmd/talven/cli/cli_text.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace talven::cmd {

std::string TurnStatus(const std::optional<CliUsage>& usage, Duration elapsed) {
  std::vector<std::string> parts;
  if (usage && usage->total_tokens > 0) {
    // The bracket opened here is closed when the part is stored, so the cache count can still be
    // added inside it.
    std::string u = fmt::format("用量 {} tokens（入 {} / 出 {}", usage->total_tokens,
                                usage->prompt_tokens, usage->completion_tokens);
    if (usage->cache_hit_tokens > 0) u += fmt::format("，缓存命中 {}", usage->cache_hit_tokens);
    parts.push_back(u + "）");
  }
  if (usage && !usage->model.empty()) parts.push_back("模型 " + usage->model);
  if (usage && usage->calls > 1) parts.push_back(fmt::format("{} 次调用", usage->calls));
  auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  parts.push_back("耗时 " + FormatDuration(ms));
  return "[ " + text::Join(parts, " · ") + " ]";
}

// Marshals the whole map and cuts the first and last byte, so {"a":1} becomes "a":1. Anything but
// a non-empty object gives the empty string.
std::string FormatArgs(const json::Map& args) {
  if (!args.is_object() || args.empty()) return "";
  std::string s = json::Marshal(args);
  return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

std::string TraceLine(std::string_view type, std::string_view tool, const json::Map& args,
                      std::string_view content) {
  if (type == "tool_call") return fmt::format("· 调用 {}({})\n", tool, FormatArgs(args));
  if (type == "tool_result") return fmt::format("· 返回 {} → {}\n", tool, OneLine(content, 200));
  if (content.empty()) return "";
  return fmt::format("· {}\n", content);
}

namespace {

// A value as the trace line shows it: quoted (and escaped) unless it is one
// plain word that shows as itself.
std::string ShownValue(const json::Object& v) {
  // A string is taken without its JSON quotes, other values as compact JSON: 3 stays 3, while an
  // object holds quotes, fails the Shown test and is quoted as a whole. The empty string is quoted
  // too, so that key= is never left without a visible value.
  std::string s = v.is_string() ? v.get<std::string>() : json::Marshal(v);
  bool plain = !s.empty() && s.find_first_of(" =") == std::string::npos && Shown(s) == s;
  return plain ? s : text::Quote(s);
}

}  // namespace

std::string LogTraceLine(std::string_view record) {
  auto rec = json::ParseOrdered(text::TrimSpace(record));
  // Text that does not parse, or parses to something other than an object, is still printed,
  // quoted on one line, so no log output is lost.
  if (!rec || !rec->is_object()) return "· " + text::Quote(text::TrimSpace(record)) + "\n";
  std::string out =
      fmt::format("· [{}] {}", ShownMessage(json::GetString(*rec, "level").value_or("")),
                  ShownMessage(OneLine(json::GetString(*rec, "msg").value_or(""), 500)));
  for (const auto& [key, value] : rec->items()) {
    if (key == "time" || key == "level" || key == "msg") continue;
    out += " " + Shown(key) + "=" + ShownValue(value);
  }
  return out + "\n";
}

std::string OneLine(std::string_view s, size_t max) {
  std::string folded = text::Join(text::Fields(s), " ");
  // The cut counts characters, not bytes, so it cannot split a UTF-8 sequence. The ellipsis comes
  // on top: a cut text has max + 1 characters.
  std::u32string r = text::ToRunes(folded);
  if (r.size() <= max) return folded;
  return text::FromRunes(std::u32string_view(r).substr(0, max)) + "…";
}

namespace {

// JSON text with each character that would not show written as its escape.
// Outside strings there is only what shows (the blanks and line breaks of
// the layout), so each such character is inside a string, where the escape
// means the same.
std::string VisibleJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size;
    char32_t r = text::DecodeRune(s, i, &size);
    // A replacement character of size 1 stands for an invalid byte, which has no JSON escape and
    // is copied as it is; a real U+FFFD takes three bytes.
    if (r == '\n' || text::IsPrint(r) || (r == text::kReplacementChar && size == 1)) {
      out.append(s.substr(i, size));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      const uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    }
    i += size;
  }
  return out;
}

// How many characters of s Quote escapes that would show as themselves.
size_t QuotesAndBackslashes(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '"') +
                             std::count(s.begin(), s.end(), '\\'));
}

}  // namespace

std::string IndentJSON(std::string_view body) {
  auto j = json::ParseOrdered(body);
  if (!j) return std::string(body);
  return VisibleJSON(json::MarshalIndent(*j));
}

std::string Shown(std::string_view s) {
  std::string quoted = text::Quote(s);
  // Quote adds its two quotes and nothing else to text that needs no escape.
  return quoted.size() == s.size() + 2 ? std::string(s) : quoted;
}

std::string ShownMessage(std::string_view s) {
  // Example: say "hi" has 8 bytes and 2 quotes, so its quoted form has 8 + 2 + 2 = 12 and the text
  // is returned bare. A line break adds an escape that the sum does not count, so the quoted form
  // is returned.
  std::string quoted = text::Quote(s);
  // Every other escape makes the text longer than a backslash before each
  // quote and backslash does.
  return quoted.size() == s.size() + 2 + QuotesAndBackslashes(s) ? std::string(s) : quoted;
}

std::string HumanDuration(int64_t ms) {
  // Zero and negative durations count as not recorded; 999 gives 999ms and 1500 gives 1.5s.
  if (ms <= 0) return "未记录";
  if (ms >= 1000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

std::string HumanSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n >= 1048576) return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0);
  return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
}

std::string HumanTime(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  if (!t) return std::string(rfc3339);
  CivilTime c = ToLocal(*t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute);
}

std::string Pad(std::string_view s, size_t width, bool left_pad) {
  size_t n = text::RuneCount(s);
  // Longer text is returned whole, never cut; the test also keeps the unsigned width - n from
  // wrapping.
  if (n >= width) return std::string(s);
  std::string fill(width - n, ' ');
  return left_pad ? fill + std::string(s) : std::string(s) + fill;
}

namespace {

std::string RenderEpisodes(const MemoryResult& r) {
  std::string out;
  // The summary line appears only when the back end supplied statistics; the list below does not
  // depend on them.
  if (r.stats) {
    const CliRetrievalStats& s = *r.stats;
    std::string index = s.index_ok ? fmt::format("索引 {}/{}", s.indexed, s.entries)
                                   : std::string("索引不可用（已降级为扫描）");
    out += fmt::format("情节记忆：{} 条（{}；召回台账 {}，晋升 {}，归档 {}）\n", r.episodes.size(),
                       index, s.recall_tracked, s.promoted, s.archived);
  }
  if (r.episodes.empty()) return out + "（无记录）";
  for (const CliEpisode& e : r.episodes) {
    std::string marks = std::string(e.promoted ? " ↑" : "") + (e.archived ? " 归档" : "");
    out += fmt::format("- [{}] {}{} {}（{}）\n", HumanTime(e.timestamp), e.status, marks,
                       OneLine(e.task_desc, 100), HumanDuration(e.duration_ms));
    out += "  id=" + e.id;
    if (e.recall_count > 0)
      out += fmt::format(" 召回 {}（{} 个查询）", e.recall_count, e.unique_queries);
    if (!e.tags.empty()) out += " 标签 " + text::Join(e.tags, ",");
    out += "\n";
  }
  return out;
}

std::string RenderDocs(const MemoryResult& r) {
  if (r.docs.empty()) return "（无记忆文档）\n新建：/memory doc set SOUL";
  std::string out;
  for (const CliDocInfo& d : r.docs) {
    out += fmt::format("- {} {}  {}\n", Pad(d.name, 24), Pad(HumanSize(d.size), 8, true),
                       HumanTime(d.modified_at));
  }
  return out;
}

}  // namespace

std::string RenderMemory(std::string_view op, const MemoryResult* result) {
  // The remaining operations, such as episode_rm or doc_set, have no view of their own and print
  // the notice.
  if (result == nullptr) return "（无结果）";
  std::string out;
  if (op == "episodes") {
    out = RenderEpisodes(*result);
  } else if (op == "docs") {
    out = RenderDocs(*result);
  } else if (op == "doc") {
    out = result->doc_body.empty() ? fmt::format("（{} 是空文档）", result->doc_name)
                                   : result->doc_body;
  } else if (op == "prefs") {
    out = result->prefs;
  } else {
    out = result->notice;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string TerminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size;
    char32_t r = text::DecodeRune(s, i, &size);
    // Only a carriage return directly before a line feed is dropped; a lone one falls through to
    // the caret branch and shows as ^M (0x0D + 0x40).
    if (r == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      i += size;
      continue;
    }
    if (r == '\n' || r == '\t' || (r >= 0x20 && r < 0x7F) || r > 0x9F) {
      // An invalid byte decodes to U+FFFD and so passes the range test above. Copying its source
      // byte would send the raw byte to the terminal, hence the encoded character is appended
      // instead.
      if (r == text::kReplacementChar && size == 1) {
        text::AppendRune(&out, r);  // an invalid byte
      } else {
        out.append(s.substr(i, size));
      }
    } else if (r == 0x7F) {
      out += "^?";
    } else if (r < 0x20) {
      out += '^';
      out += static_cast<char>(r + 0x40);
    } else {  // C1: 0x80..0x9F
      out += "M-^";
      // Moves the C1 range onto the same letters as C0: 0x9B - 0x80 + 0x40 is 0x5B, the character
      // [.
      out += static_cast<char>(r - 0x80 + 0x40);
    }
    i += size;
  }
  return out;
}

}  // namespace talven::cmd
