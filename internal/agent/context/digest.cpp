// The digest of folded messages: the extractive fold (cue lines and facts),
// the reading of a model-written summary, and the digest text with its caps.
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/agent/context/compress.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// RenderDigest writes this prefix and separator and ParseDigest looks for them. The two must
// agree, or the facts of a stored digest are lost at the next merge.
constexpr std::string_view kFactsPrefix = "关键事实：";
constexpr std::string_view kFactSep = "；";

// Built on first use and never freed, so it stays valid during program exit. The other two
// patterns are held the same way.
const RE2& DigestCueRe() {
  static const RE2* re = new RE2(
      "决定|改为|改用|放弃|排除|不是|根因|原因|未完成|还没|没做|待办|遗留|下一步|结论|因此|所以|"
      "必须|不要|建议|优先|风险|约束|上限|阈值|口径|已修|修复|已经|方案");
  return *re;
}

const RE2& FactUrlRe() {
  // A URL ends at white space, a quote, a closing bracket or Chinese punctuation, so text that
  // follows it without a space is not taken in.
  static const RE2* re = new RE2(R"(https?://[^\s，。；、）)】"'\\\]]+)");
  return *re;
}

const RE2& FactCodeRe() {
  // The group leaves out the backticks. A span stays within one line and has 1 to 120 characters,
  // which keeps a stray backtick from pairing with one far away.
  static const RE2* re = new RE2("`([^`\n]{1,120})`");
  return *re;
}

// Characters that separate the words in which facts are looked for (besides
// white space), and those trimmed from both ends of a fact.
bool IsFactSplit(char32_t r) {
  switch (r) {
    case U'，':
    case U'。':
    case U'；':
    case U'、':
    case U'（':
    case U'）':
    case U'(':
    case U')':
    case U'【':
    case U'】':
    case U'「':
    case U'」':
    case U'"':
    case U'\'':
    case U'！':
    case U'？':
    case U'!':
    case U'?':
    case U'<':
    case U'>':
    case U'|':
    case U'*':
    case U'#':
      return true;
    default:
      return false;
  }
}

// Colons and backticks are trimmed here though they do not split words: "/srv/app:" loses its
// colon, while the colon inside 12:30 stays.
bool IsFactTrim(char32_t r) {
  switch (r) {
    case U'，':
    case U'。':
    case U'；':
    case U'、':
    case U'（':
    case U'）':
    case U'(':
    case U')':
    case U'【':
    case U'】':
    case U'"':
    case U'\'':
    case U'`':
    case U'*':
    case U'#':
    case U'>':
    case U'|':
    case U'：':
    case U':':
      return true;
    default:
      return false;
  }
}

// Removes the fact trim characters from both ends.
std::string_view TrimFact(std::string_view s) {
  // UTF-8 is decoded forwards, so one pass notes the first and the last character to keep. A begin
  // equal to the size means that none was found.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    if (!IsFactTrim(r)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

// Compares bytes, so chars must be ASCII; such a byte never occurs inside a multi-byte UTF-8
// character.
bool HasAnyOf(std::string_view s, std::string_view chars) {
  for (char c : s) {
    for (char x : chars) {
      if (c == x) return true;
    }
  }
  return false;
}

int AsciiDigits(std::string_view s) {
  return static_cast<int>(
      std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// Every match of re in s: the whole match, or its first group when it has one.
std::vector<std::pair<size_t, std::string_view>> FindAll(const RE2& re, std::string_view s) {
  std::vector<std::pair<size_t, std::string_view>> out;
  int groups = re.NumberOfCapturingGroups();
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= s.size() &&
         re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, m, 2)) {
    // The offset is that of the whole match, even when the text returned is the group inside it.
    size_t at = static_cast<size_t>(m[0].data() - s.data());
    std::string_view pick = groups > 0 ? std::string_view(m[1].data(), m[1].size())
                                       : std::string_view(m[0].data(), m[0].size());
    out.emplace_back(at, pick);
    // An empty match never occurs with these patterns; step on regardless.
    pos = at + std::max<size_t>(m[0].size(), 1);
  }
  return out;
}

std::string TimeOfDay(Time t) {
  CivilTime c = ToLocal(t);
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

}  // namespace

// Trims the lines and drops empty and repeated ones, keeping the first place of each: "a", " a ",
// "", "b" gives "a", "b".
std::vector<std::string> SplitDigestLines(std::string_view s) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::TrimSpace(line);
    if (!line.empty() && seen.insert(std::string(line)).second) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Length counts, with bonuses for signs of concrete content. "/srv/app:8080" scores 13 + 20 for
// the slash + 10 for the digits = 43 and beats a plain line of 40 characters.
int64_t InformativeScore(std::string_view line) {
  int64_t score = static_cast<int64_t>(text::RuneCount(line));
  if (HasAnyOf(line, "/\\`")) score += 20;
  if (AsciiDigits(line) >= 2) score += 10;
  for (std::string_view p : {"。", "！", "？", "；"}) {
    if (line.find(p) != std::string_view::npos) {
      score += 5;
      // The bonus for sentence punctuation is given once, however many marks the line has.
      break;
    }
  }
  return score;
}

// Lines with a cue word win, in their order and up to the cap per message. Without any, one line
// stands for the message, so text that is not blank always yields something.
std::vector<std::string> SelectDigestLines(std::string_view s) {
  std::vector<std::string> lines = SplitDigestLines(s);
  if (lines.empty()) return {};
  std::vector<std::string> cues;
  for (const std::string& l : lines) {
    if (RE2::PartialMatch(l, DigestCueRe())) {
      cues.push_back(l);
      if (cues.size() == kDigestMaxLinesPerMsg) break;
    }
  }
  if (!cues.empty()) return cues;
  size_t best = 0;
  int64_t best_score = InformativeScore(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    int64_t sc = InformativeScore(lines[i]);
    // A strict comparison: on equal scores the earlier line stays.
    if (sc > best_score) {
      best = i;
      best_score = sc;
    }
  }
  // Checks the length without the bonuses. If even the best line is short, the opening line is
  // taken instead.
  if (text::RuneCount(lines[best]) >= kDigestMinInformativeRunes) return {lines[best]};
  return {lines[0]};
}

// Collects URLs, then code spans, then words. The order matters later, since MergeDigest keeps the
// facts at the front when there are too many.
std::vector<std::string> ExtractFacts(std::string_view s) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto add = [&](std::string_view cand) {
    std::string_view f = text::TrimSpace(TrimFact(cand));
    // A fact that is too long is dropped, not cut, because part of a path or command would be a
    // wrong fact.
    if (f.empty() || text::RuneCount(f) > kDigestFactMax) return;
    // The same path can turn up as a code span and again as a word; trimming makes both equal, and
    // only the first is added.
    if (taken.insert(std::string(f)).second) out.emplace_back(f);
  };
  auto urls = FindAll(FactUrlRe(), s);
  for (const auto& [at, u] : urls) add(u);
  for (const auto& [at, code] : FindAll(FactCodeRe(), s)) add(code);

  // Words, with the URLs blanked out.
  std::string rest(s);
  // Overwrites byte for byte, so the other offsets hold. Without this the slashes in a URL would
  // make it a word candidate too.
  for (const auto& [at, u] : urls) std::fill_n(rest.begin() + at, u.size(), ' ');
  size_t word_start = std::string::npos;
  auto end_word = [&](size_t end) {
    if (word_start == std::string::npos) return;
    std::string_view w(rest.data() + word_start, end - word_start);
    word_start = std::string::npos;
    // A word counts if it has a slash or backslash, or two digits. It also needs three characters:
    // "v12" is taken and "12" is not.
    bool candidate = HasAnyOf(w, "/\\") || AsciiDigits(w) >= 2;
    if (candidate && text::RuneCount(w) >= 3) add(w);
  };
  for (size_t i = 0; i < rest.size();) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    size_t n = 1;
    bool split;
    // An ASCII byte is a whole character and needs no decoding; for others DecodeRune sets n to
    // the length to step over.
    if (c < 0x80) {
      split = text::IsSpace(c) || IsFactSplit(c);
    } else {
      char32_t r = text::DecodeRune(rest, i, &n);
      split = text::IsSpace(r) || IsFactSplit(r);
    }
    if (split) {
      end_word(i);
    } else if (word_start == std::string::npos) {
      word_start = i;
    }
    i += n;
  }
  // The text may end inside a word, with no separator to close it.
  end_word(rest.size());
  return out;
}

// Folds without a model. Lines and facts are kept once over all messages given; the caps on their
// number come later, in MergeDigest.
DigestParts FoldMessages(std::span<const MessageView> messages) {
  DigestParts out;
  std::unordered_set<std::string> seen_lines, seen_facts;
  for (const MessageView& m : messages) {
    std::string_view content = text::TrimSpace(m.content);
    if (content.empty()) continue;
    std::string when = TimeOfDay(m.timestamp);
    for (std::string& line : SelectDigestLines(content)) {
      // Compares the line before role and time are added, so the same sentence from another
      // message counts as a repeat and the first one stays.
      if (!seen_lines.insert(line).second) continue;
      out.summary.push_back(
          fmt::format("- [{} {}] {}", m.role, when, text::CutRunes(line, kDigestSummaryLineMax)));
    }
    for (std::string& fact : ExtractFacts(content)) {
      if (seen_facts.insert(fact).second) out.facts.push_back(std::move(fact));
    }
  }
  return out;
}

// Keeps the newest messages when there are too many, and cuts each to its own limit. The date is
// included because folded messages may span days.
std::string RenderCompressInput(std::span<const MessageView> messages) {
  // Without this check the unsigned subtraction would wrap for a short list.
  if (messages.size() > kCompressModelMaxMsgs) {
    messages = messages.subspan(messages.size() - kCompressModelMaxMsgs);
  }
  std::string out;
  for (const MessageView& m : messages) {
    std::string_view content = text::TrimSpace(m.content);
    if (content.empty()) continue;
    CivilTime c = ToLocal(m.timestamp);
    out += fmt::format("[{} {:02d}-{:02d} {:02d}:{:02d}] {}\n", m.role, c.month, c.day, c.hour,
                       c.minute, text::CutRunes(content, kCompressModelMsgRunes));
  }
  return out;
}

// Returns an empty string when no message has any text, so a caller can tell that there is nothing
// to summarize.
std::string BuildCompressPrompt(std::span<const MessageView> messages) {
  std::string input = RenderCompressInput(messages);
  if (text::TrimSpace(input).empty()) return "";
  std::string p =
      "你是上下文压缩器。把下面这段较早的对话压缩成供后续步骤继续任务使用的要点。\n"
      "规则：\n"
      "- 只输出要点行，每行以 \\\"- \\\" 开头；不要输出解释、前言、结尾或 Markdown 标题。\n"
      "- 覆盖：任务意图 / 关键决策与理由 / 遇到的错误与修复方式 / 未完成事项 / 仍生效的约束。\n"
      "- 路径、URL、命令、版本号、数值必须**逐字保留**，不要改写或省略。\n"
      "- 合并重复信息，忽略寒暄与套话。\n"
      "- 最多 30 行。";
  p += "\n\n--- 对话片段开始 ---\n";
  p += input;
  p += "\n--- 对话片段结束 ---";
  return p;
}

// Removes "1. " or "1)" from the front. A dot counts only with a blank after it, so "1.5 GB" stays
// whole, as does a line made of digits alone.
std::string TrimNumberPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0 || i >= s.size()) return std::string(s);
  size_t after;
  if (s[i] == ')') {
    after = i + 1;
  } else if (s[i] == '.' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) {
    after = i + 1;
  } else {
    return std::string(s);
  }
  while (after < s.size() && (s[after] == ' ' || s[after] == '\t')) ++after;
  return std::string(s.substr(after));
}

std::string TrimBulletPrefix(std::string_view s) {
  // The forms with a space come before the bare ones, and only one mark is removed. A number after
  // it goes too: "- 3. fix" becomes "fix".
  for (std::string_view p : {"- ", "* ", "• ", "· ", "-", "*"}) {
    if (s.starts_with(p)) {
      s.remove_prefix(p.size());
      break;
    }
  }
  return std::string(text::TrimSpace(TrimNumberPrefix(s)));
}

// Accepts lines with any of the known bullets or with none, and gives each the same "- ", the only
// mark by which ParseDigest knows a summary line.
std::vector<std::string> ParseModelSummary(std::string_view content) {
  std::vector<std::string> out;
  for (const std::string& raw : text::Split(content, "\n")) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty()) continue;
    std::string item = TrimBulletPrefix(line);
    if (item.empty()) continue;
    out.push_back("- " + text::CutRunes(item, kDigestSummaryLineMax));
  }
  return out;
}

// Reads back what RenderDigest wrote. Lines that are neither a "- " line nor the facts line are
// skipped.
DigestParts ParseDigest(std::string_view digest) {
  DigestParts out;
  for (const std::string& raw : text::Split(digest, "\n")) {
    std::string_view line = text::TrimSpace(raw);
    if (line.starts_with("- ")) {
      out.summary.emplace_back(line);
    } else if (line.starts_with(kFactsPrefix)) {
      for (const std::string& f : text::Split(line.substr(kFactsPrefix.size()), kFactSep)) {
        std::string_view t = text::TrimSpace(f);
        if (!t.empty()) out.facts.emplace_back(t);
      }
    }
  }
  return out;
}

// Drops summary lines from the oldest on until the text fits. The facts line is not cut here, so
// it can exceed the limit by itself.
std::string RenderDigest(std::vector<std::string> summary, const std::vector<std::string>& facts) {
  std::string facts_line;
  if (!facts.empty()) facts_line = std::string(kFactsPrefix) + text::Join(facts, kFactSep);
  // Characters of the rendering: the lines plus one break between each two.
  size_t facts_chars = text::RuneCount(facts_line);
  std::vector<size_t> chars;
  size_t total = facts.empty() ? 0 : facts_chars;
  for (const std::string& l : summary) {
    chars.push_back(text::RuneCount(l));
    total += chars.back();
  }
  auto rendered = [&](size_t first) {
    size_t lines = summary.size() - first + (facts.empty() ? 0 : 1);
    return total + (lines > 0 ? lines - 1 : 0);
  };
  size_t first = 0;
  while (first < summary.size() && rendered(first) > kDigestRenderMaxChars) {
    total -= chars[first];
    ++first;
  }
  std::vector<std::string> lines(std::make_move_iterator(summary.begin() + first),
                                 std::make_move_iterator(summary.end()));
  if (!facts.empty()) lines.push_back(std::move(facts_line));
  return text::Join(lines, "\n");
}

// Old entries come before new ones, which keeps the summary in time order; the caps here and in
// RenderDigest rely on that.
std::string MergeDigest(std::string_view prev, const std::vector<std::string>& add_summary,
                        const std::vector<std::string>& add_facts) {
  DigestParts old = ParseDigest(prev);
  std::vector<std::string> summary = std::move(old.summary);
  summary.insert(summary.end(), add_summary.begin(), add_summary.end());
  if (summary.size() > kDigestMaxSummaryLines) {
    // The summary gives up its oldest lines, whereas the facts further down keep their oldest and
    // give up the newest.
    summary.erase(summary.begin(), summary.end() - kDigestMaxSummaryLines);
  }
  std::vector<std::string> facts = std::move(old.facts);
  std::unordered_set<std::string> have(facts.begin(), facts.end());
  for (const std::string& f : add_facts) {
    // Facts already in the digest keep their place, and a repeated one is not added again.
    if (have.insert(f).second) facts.push_back(f);
  }
  if (facts.size() > kDigestMaxFacts) facts.resize(kDigestMaxFacts);
  return RenderDigest(std::move(summary), facts);
}

// The budget is in characters. The header comes first, then the newest summary lines that fit,
// then the facts. The result is empty if nothing is folded, the digest has no readable line or the
// header alone fills the budget.
std::string DigestBlock(int64_t folded, std::string_view digest, int64_t budget) {
  if (folded <= 0 || budget <= 0 || text::TrimSpace(digest).empty()) return "";
  DigestParts parts = ParseDigest(digest);
  if (parts.summary.empty() && parts.facts.empty()) return "";
  std::string header = fmt::format(
      "【上下文压缩】已折叠 {} 条早前消息（原文不再逐条下发，要点与关键事实如下）", folded);
  int64_t used = static_cast<int64_t>(text::RuneCount(header));
  if (used >= budget) return "";
  std::string facts_line;
  if (!parts.facts.empty()) {
    // The header fits (checked above), so budget - used is at least 1.
    facts_line = text::CutRunes(std::string(kFactsPrefix) + text::Join(parts.facts, kFactSep),
                                static_cast<size_t>(budget - used));
    // Facts are counted before the summary although they are printed after it, so they get room
    // first. The extra 1 is the line break.
    used += static_cast<int64_t>(text::RuneCount(facts_line)) + 1;
  }
  size_t keep_from = parts.summary.size();
  // Goes from the newest line back and stops at the first that does not fit, so the kept lines
  // have no gap. With a budget of 100, a header of 38 and facts of 40, 79 are used; a line of 20
  // costs 21 and fits exactly.
  while (keep_from > 0) {
    int64_t c = static_cast<int64_t>(text::RuneCount(parts.summary[keep_from - 1]));
    if (used + c + 1 > budget) break;
    used += c + 1;
    --keep_from;
  }
  std::vector<std::string> lines{std::move(header)};
  lines.insert(lines.end(), parts.summary.begin() + static_cast<std::ptrdiff_t>(keep_from),
               parts.summary.end());
  if (!facts_line.empty()) lines.push_back(std::move(facts_line));
  return text::Join(lines, "\n");
}

}  // namespace talven::agent
