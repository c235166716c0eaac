// Quote verification: exact search in the normalised source, else the most
// similar window by shared 4-character grams (one hash per character of the
// source, one sliding pass).
#include "internal/agent/tools/quote.h"

#include <re2/re2.h>

#include <charconv>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// Decides whether a quote stands in a source by comparing both with white space removed, so line
// breaks and spacing can't cause a miss. ValidateQuoteArg turns away quotes that are empty, look
// like templates or are too short to prove anything. VerifyQuote searches for the exact text and,
// failing that, reports the window that shares enough grams with the quote. Page anchors are taken
// out of the quote but stay in the source, where PageAtNormalized reads the page from them.
// Offsets passed between these functions are bytes of the normalised source, while the window
// search counts characters.
constexpr std::string_view kPlaceholderMarkers[] = {"待填", "填入", "待补",        "待第", "TODO",
                                                    "todo", "占位", "placeholder", "{{",   "}}"};

const RE2& PageAnchor() {
  // Compiled once, on the first call, and shared afterwards; C++ makes this initialisation safe
  // across threads.
  static const RE2 kRe(R"(【第\s*(\d+)\s*页】)");
  return kRe;
}

std::string WithoutAnchors(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, PageAnchor(), "");
  return out;
}

std::string PageLabel(int page) {
  if (page > 0) return fmt::format("第 {} 页", page);
  return "未分页（源文件没有页锚点）";
}

// Byte offsets of n characters before pos and n after end, in valid UTF-8.
size_t BackRunes(std::string_view s, size_t pos, size_t n) {
  while (n > 0 && pos > 0) {
    // pos - 1 lies inside the previous character, and FloorBoundary moves back to its first byte,
    // so a cut can't split a character.
    pos = text::FloorBoundary(s, pos - 1);
    --n;
  }
  return pos;
}

size_t ForwardRunes(std::string_view s, size_t pos, size_t n) {
  while (n > 0 && pos < s.size()) {
    size_t len = 0;
    text::DecodeRune(s, pos, &len);
    pos += len;
    --n;
  }
  return pos;
}

// b and len are bytes, but the context is measured in characters: up to 40 on each side, fewer at
// either end of the text.
std::string ContextAround(std::string_view n, size_t b, size_t len) {
  size_t from = BackRunes(n, b, kVerifyQuoteCtx);
  size_t to = ForwardRunes(n, b + len, kVerifyQuoteCtx);
  return std::string(n.substr(from, to - from));
}

bool Removed(char32_t r) {
  return r == '\t' || r == '\n' || r == '\r' || r == ' ' || r == 0x00A0 || r == 0x3000;
}

}  // namespace

std::string NormalizeQuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // In UTF-8 a byte below 0x80 is a whole character, so ASCII can be copied without decoding.
    if (c < 0x80) {
      if (!Removed(c)) out.push_back(s[i]);
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = text::DecodeRune(s, i, &n);
    if (!Removed(r)) text::AppendRune(&out, r);
    i += n;
  }
  return out;
}

std::optional<std::string> ValidateQuoteArg(std::string_view quote) {
  // Emptiness and length are judged on the normalised text, so an anchor with some blanks counts
  // as empty. The placeholder search below uses the quote as given.
  const std::string norm = NormalizeQuoteText(WithoutAnchors(quote));
  if (norm.empty()) return "quote 为空（只有空白或页锚点）：请给出要核验的逐字原文";
  for (std::string_view m : kPlaceholderMarkers) {
    if (quote.find(m) != std::string_view::npos) {
      return fmt::format(
          "quote 看起来是占位符/模板串（含 {}）：请填入你要交付的**逐字原文**后再核验，"
          "不要用\"待填\"之类的占位文本——那只会得到一次空转调用",
          text::Quote(m));
    }
  }
  size_t runes = text::RuneCount(norm);
  // Counted without white space: "a b c d e" has 5 characters and is refused, as 6 are needed.
  if (runes < kVerifyQuoteMinRunes) {
    return fmt::format(
        "quote 过短（{} 字，下限 "
        "{}）：短串在长文里必然命中，核验没有信息量；请给出足够长的逐字片段",
        runes, kVerifyQuoteMinRunes);
  }
  return std::nullopt;
}

// Walks the anchors from the start, each one replacing the page, and stops at the first that
// begins after b. With page 1 at byte 0 and page 2 at byte 30, byte 20 is on page 1 and byte 30 on
// page 2.
int PageAtNormalized(std::string_view normalized, size_t b) {
  int page = 0;
  re2::StringPiece input(normalized.data(), normalized.size());
  re2::StringPiece match[2];
  size_t at = 0;
  while (at <= normalized.size() &&
         PageAnchor().Match(input, at, normalized.size(), RE2::UNANCHORED, match, 2)) {
    auto start = static_cast<size_t>(match[0].data() - normalized.data());
    if (start > b) break;
    int v = 0;
    auto [end, ec] = std::from_chars(match[1].data(), match[1].data() + match[1].size(), v);
    // A number too large for int is ignored, and the page of the anchor before it stays in force.
    if (ec == std::errc() && end == match[1].data() + match[1].size()) page = v;
    at = start + match[0].size();
  }
  return page;
}

// Mixes in whole characters, not bytes, and depends on their order. The pointer must have
// kVerifyQuoteGram readable characters behind it.
uint64_t GramHash(const char32_t* gram) {
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = 0; i < kVerifyQuoteGram; ++i) {
    h ^= static_cast<uint64_t>(gram[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

std::optional<QuoteWindow> NearestQuoteWindow(std::string_view source, std::string_view quote) {
  const std::u32string n = text::ToRunes(source);
  const std::u32string q = text::ToRunes(quote);
  const size_t g = kVerifyQuoteGram;
  // These checks also protect the unsigned subtractions below, which would wrap around for a text
  // shorter than a gram.
  if (q.size() < g || n.size() < g || n.size() < q.size()) return std::nullopt;
  std::unordered_set<uint64_t> grams;
  for (size_t i = 0; i + g <= q.size(); ++i) grams.insert(GramHash(&q[i]));
  // hit[i]: whether the gram starting at character i of the source is one
  // of the quote's.
  std::vector<uint8_t> hit(n.size() - g + 1);
  for (size_t i = 0; i < hit.size(); ++i) hit[i] = grams.count(GramHash(&n[i])) ? 1 : 0;
  // A quote of 6 characters has 6 - 4 + 1 = 3 grams, so its window covers 3 neighbouring entries
  // of hit.
  const size_t per = q.size() - g + 1;  // grams in one window
  size_t count = 0;
  for (size_t i = 0; i < per; ++i) count += hit[i];
  size_t best = count, best_start = 0;
  for (size_t s = 1; s + q.size() <= n.size(); ++s) {
    // Moving the window by one drops the gram that left and adds the one that entered: with 3
    // grams, the step to s = 1 removes hit[0] and adds hit[3]. This keeps the search to one pass.
    count = count - hit[s - 1] + hit[s + per - 1];
    // The strict comparison keeps the earliest of equally good windows.
    if (count > best) {
      best = count;
      best_start = s;
    }
  }
  if (best == 0) return std::nullopt;
  const size_t from = best_start > kVerifyQuoteMargin ? best_start - kVerifyQuoteMargin : 0;
  const size_t to = std::min(n.size(), best_start + q.size() + kVerifyQuoteMargin);
  QuoteWindow w;
  w.passage = text::FromRunes(std::u32string_view(n).substr(from, to - from));
  // Measured to the window itself and not to the margin before it, so the page looked up from it
  // is the one where the match starts.
  w.byte_pos = text::FromRunes(std::u32string_view(n).substr(0, best_start)).size();
  w.score = static_cast<double>(best) / static_cast<double>(per);
  return w;
}

std::string VerifyQuote(std::string_view source, std::string_view quote, std::string_view path,
                        bool source_cut) {
  const std::string n = NormalizeQuoteText(source);
  const std::string q = NormalizeQuoteText(WithoutAnchors(quote));
  if (q.empty()) return "❌ 未核实：引文只有页码标记或空白，没有可比对的正文。";
  if (size_t b = n.find(q); b != std::string::npos) {
    return fmt::format(
        "✅ 已核实：该引文在 {} 正文中**逐字存在**（{}）。\n原文上下文：…{}…\n"
        "（页码来自系统插入的页锚点，引用时可以带上它。）",
        path, PageLabel(PageAtNormalized(n, b)), ContextAround(n, b, q.size()));
  }
  std::string out = source_cut
                        ? fmt::format(
                              "❌ 未核实：该引文**不在** {} 的前 {} 字节中（源文件超过单次读取上限，"
                              "其余部分未比对）。",
                              path, kVerifyQuoteMaxBytes)
                        : fmt::format("❌ 未核实：该引文**不在** {} 的正文中（已比对 {} 字）。",
                                      path, text::RuneCount(source));
  auto w = NearestQuoteWindow(n, q);
  // A quote of 10 characters has 7 grams: 2 shared give about 0.29 and no passage is shown, 3 give
  // about 0.43 and it is.
  if (!w || w->score < kVerifyQuoteMinScore) {
    return out + "\n正文里也没有明显相近的片段——请确认路径是否正确，或改为转述（转述不要加引号）。";
  }
  out += fmt::format("\n最相近的一处（{}，**仅供你改写，不代表原文如此**）：…{}…",
                     PageLabel(PageAtNormalized(n, w->byte_pos)), w->passage);
  return out + "\n请逐字抄写原文；若你只是想概括，就去掉引号并说明这是转述。";
}

}  // namespace talven::agent
