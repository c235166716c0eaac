/*
 * Builds the plain text that the command line shows: a status line with usage and elapsed time,
 * trace lines for tool calls, and the memory listings. RenderMemory picks a renderer by its op
 * word, and the two row renderers lean on the small formatters for times, sizes, durations and
 * padding. The functions share no state, so they can be called in any order. A body that is not
 * JSON, or a time that does not parse, comes back as it was given.
 */
#include "cmd/talven/cli_text.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace talven::cmd {

// The elapsed time is always the last part; the others join only when they have data, so without
// usage the line holds the time alone. A total of zero drops the token part, but the model and
// call count can still appear.
std::string TurnStatus(const std::optional<CliUsage>& usage, Duration elapsed) {
  std::vector<std::string> parts;
  if (usage && usage->TotalTokens > 0) {
    std::string u = fmt::format("用量 {} tokens（入 {} / 出 {}", usage->TotalTokens,
                                usage->PromptTokens, usage->CompletionTokens);
    if (usage->CacheHitTokens > 0) u += fmt::format("，缓存命中 {}", usage->CacheHitTokens);
    parts.push_back(u + "）");
  }
  if (usage && !usage->Model.empty()) parts.push_back("模型 " + usage->Model);
  if (usage && usage->Calls > 1) parts.push_back(fmt::format("{} 次调用", usage->Calls));
  auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  parts.push_back("耗时 " + FormatDuration(ms));
  return "[ " + text::Join(parts, " · ") + " ]";
}

// The outer braces are cut off because TraceLine puts its own parentheses round the result:
// {"a":1} becomes "a":1.
std::string FormatArgs(const json::Map& args) {
  if (!args.is_object() || args.empty()) return "";
  std::string s = json::Marshal(args);
  return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

std::string TraceLine(std::string_view type, std::string_view tool, const json::Map& args,
                      std::string_view content) {
  if (type == "tool_call") return fmt::format("· 调用 {}({})\n", tool, FormatArgs(args));
  // Only tool results are folded and cut; content of other types passes whole, line breaks
  // included.
  if (type == "tool_result") return fmt::format("· 返回 {} → {}\n", tool, OneLine(content, 200));
  if (content.empty()) return "";
  return fmt::format("· {}\n", content);
}

// The cut counts code points, not bytes, so a multi-byte character is never split. The ellipsis
// comes on top of max: "a  b c" with max 3 gives "a b…".
std::string OneLine(std::string_view s, size_t max) {
  std::string folded = text::Join(text::Fields(s), " ");
  std::u32string r = text::ToRunes(folded);
  if (r.size() <= max) return folded;
  return text::FromRunes(std::u32string_view(r).substr(0, max)) + "…";
}

std::string IndentJSON(std::string_view body) {
  auto j = json::ParseOrdered(body);
  if (!j) return std::string(body);
  return json::MarshalIndent(*j);
}

// Zero and negative values count as not recorded; 999 gives "999ms" and 1500 gives "1.5s".
std::string HumanDuration(int64_t ms) {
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
  // Long text is returned uncut, and this return also keeps the unsigned width - n below from
  // wrapping round.
  if (n >= width) return std::string(s);
  std::string fill(width - n, ' ');
  return left_pad ? fill + std::string(s) : std::string(s) + fill;
}

namespace {

std::string renderEpisodes(const MemoryResult& r) {
  std::string out;
  if (r.Stats) {
    const CliRetrievalStats& s = *r.Stats;
    std::string index = s.IndexOK ? fmt::format("索引 {}/{}", s.Indexed, s.Entries)
                                  : std::string("索引不可用（已降级为扫描）");
    out += fmt::format("情节记忆：{} 条（{}；召回台账 {}，晋升 {}，归档 {}）\n", r.Episodes.size(),
                       index, s.RecallTracked, s.Promoted, s.Archived);
  }
  // The statistics header, if there is one, stays in front of the no-records text.
  if (r.Episodes.empty()) return out + "（无记录）";
  for (const CliEpisode& e : r.Episodes) {
    std::string marks = std::string(e.Promoted ? " ↑" : "") + (e.Archived ? " 归档" : "");
    out += fmt::format("- [{}] {}{} {}（{}）\n", HumanTime(e.Timestamp), e.Status, marks,
                       OneLine(e.TaskDesc, 100), HumanDuration(e.DurationMs));
    out += "  id=" + e.ID;
    if (e.RecallCount > 0)
      out += fmt::format(" 召回 {}（{} 个查询）", e.RecallCount, e.UniqueQueries);
    if (!e.Tags.empty()) out += " 标签 " + text::Join(e.Tags, ",");
    out += "\n";
  }
  return out;
}

std::string renderDocs(const MemoryResult& r) {
  if (r.Docs.empty()) return "（无记忆文档）\n新建：/memory doc set SOUL";
  std::string out;
  for (const CliDocInfo& d : r.Docs) {
    out += fmt::format("- {} {}  {}\n", Pad(d.Name, 24), Pad(HumanSize(d.Size), 8, true),
                       HumanTime(d.ModifiedAt));
  }
  return out;
}

}  // namespace

// An op that matches no branch shows the result's Notice. Trailing line breaks are stripped at the
// end, whichever branch filled the text, since the row renderers end each row with one.
std::string RenderMemory(std::string_view op, const MemoryResult* result) {
  if (result == nullptr) return "（无结果）";
  std::string out;
  if (op == "episodes") {
    out = renderEpisodes(*result);
  } else if (op == "docs") {
    out = renderDocs(*result);
  } else if (op == "doc") {
    out =
        result->DocBody.empty() ? fmt::format("（{} 是空文档）", result->DocName) : result->DocBody;
  } else if (op == "prefs") {
    out = result->Prefs;
  } else {
    out = result->Notice;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace talven::cmd
