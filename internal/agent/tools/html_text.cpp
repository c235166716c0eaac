// HTML to plain text for the fetch tool: a fixed sequence of precompiled
// expressions (comments, scripts, styles, source line breaks, block tags,
// other tags), then character references, then white space.
//
// The expressions run byte-wise (Latin-1 mode): they are pure ASCII, and a
// page with stray invalid UTF-8 still loses its tags.
#include <re2/re2.h>

#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "internal/agent/tools/fetch.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

struct HTMLExpressions {
  // Latin-1 makes one character of each byte, so matching doesn't depend on the page being valid
  // UTF-8.
  static RE2::Options Bytes() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  RE2 comment{"(?s)<!--.*?-->", Bytes()};
  // The lazy body ends at the first closing tag, so text between two scripts survives. The s flag
  // lets the body span lines.
  RE2 script{R"((?is)<script\b[^>]*>.*?</script\s*>)", Bytes()};
  RE2 style{R"((?is)<style\b[^>]*>.*?</style\s*>)", Bytes()};
  // CRLF is tried before a lone CR, so the pair becomes one space and not two.
  RE2 source_nl{"\r\n|\r|\n", Bytes()};
  // The word boundary after the name keeps p from matching param. Opening and closing tags both
  // give a break; the blank lines this makes are dropped by NormalizePlainText.
  RE2 block{
      R"((?is)</?(?:p|div|li|ul|ol|tr|td|th|table|section|article|aside|header|footer|nav|main|h[1-6]|br|hr|blockquote|pre|figure|figcaption|form)\b[^>]*>)",
      Bytes()};
  // Needs a closing bracket: a less-than sign with none after it stays in the text.
  RE2 tag{"(?s)<[^>]*>", Bytes()};
};

// Compiled on the first call and shared from then on. C++ makes the initialisation of a local
// static thread-safe, and a const RE2 can be matched from several threads.
const HTMLExpressions& Expressions() {
  static const HTMLExpressions kE;
  return kE;
}

struct NamedEntity {
  std::string_view name;
  std::string_view text;
};
// Names must be lower case, because DecodeOne lowers the reference before comparing.
constexpr NamedEntity kHTMLEntities[] = {
    {"amp", "&"},         {"lt", "<"},          {"gt", ">"},          {"quot", "\""},
    {"apos", "'"},        {"nbsp", " "},        {"hellip", "\u2026"}, {"mdash", "\u2014"},
    {"ndash", "\u2013"},  {"middot", "\u00B7"}, {"copy", "\u00A9"},   {"reg", "\u00AE"},
    {"laquo", "\u00AB"},  {"raquo", "\u00BB"},  {"times", "\u00D7"},  {"deg", "\u00B0"},
    {"euro", "\u20AC"},   {"yen", "\u00A5"},    {"pound", "\u00A3"},  {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},  {"ldquo", "\u201C"},  {"rdquo", "\u201D"},  {"bull", "\u2022"},
    {"dagger", "\u2020"},
};

bool AlNum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool HorizontalSpace(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
}

// The replacement of one reference body (between "&" and ";").
std::string DecodeOne(std::string_view body, std::string_view whole) {
  if (body.starts_with('#')) return DecodeNumericEntity(body.substr(1), whole);
  std::string lower = text::ToLowerASCII(body);
  for (const NamedEntity& e : kHTMLEntities) {
    if (e.name == lower) return std::string(e.text);
  }
  return std::string(whole);
}

}  // namespace

// Takes the part after "#": "65" and "x41" both give "A", while "0" and "x110000" give the
// fallback.
std::string DecodeNumericEntity(std::string_view digits, std::string_view fallback) {
  int base = 10;
  // A lone "x" is not taken as a prefix; it then fails to parse as decimal and the fallback is
  // returned.
  if (digits.size() > 1 && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  // A signed 32-bit value; overflow and stray letters leave the reference as
  // written.
  int32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The whole text must be consumed: "12ab" parses as 12 but stops at "a", so it is refused.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::string(fallback);
  }
  if (v < 1 || v > 0x10FFFF) return std::string(fallback);
  char32_t r = static_cast<char32_t>(v);
  // Surrogates are not characters of their own and have no valid UTF-8 form.
  if (r >= 0xD800 && r <= 0xDFFF) r = text::kReplacementChar;
  std::string out;
  text::AppendRune(&out, r);
  return out;
}

// One pass from left to right; decoded text is not scanned again, so "&amp;lt;" gives "&lt;" and
// not a bracket.
std::string DecodeHtmlEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    size_t j = amp + 1;
    if (j < s.size() && s[j] == '#') ++j;
    size_t name = j;
    while (j < s.size() && AlNum(s[j])) ++j;
    // For "&#65;" at offset 0, name is 2 and j stops at 4: the body is "#65" and the whole
    // reference five bytes. An empty name or a missing ";" leaves the ampersand as text.
    if (j > name && j < s.size() && s[j] == ';') {
      out += DecodeOne(s.substr(amp + 1, j - amp - 1), s.substr(amp, j - amp + 1));
      i = j + 1;
    } else {
      out += '&';
      // Only the ampersand is passed over, so a reference starting right after it is still found.
      i = amp + 1;
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string NormalizePlainText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::string collapsed;
  size_t start = 0;
  // The bound is inclusive because start equals the size after a final newline; that last empty
  // line is then dropped and the loop ends.
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    collapsed.clear();
    for (size_t i = 0; i < line.size(); ++i) {
      if (HorizontalSpace(line[i])) {
        while (i + 1 < line.size() && HorizontalSpace(line[i + 1])) ++i;
        collapsed += ' ';
      } else {
        collapsed += line[i];
      }
    }
    std::string_view trimmed = text::TrimSpace(collapsed);
    if (!trimmed.empty()) {
      // The separator goes before every line but the first, so the result has no leading or
      // trailing newline.
      if (!out.empty()) out += '\n';
      out.append(trimmed);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string HtmlToText(std::string_view raw) {
  // Without a tag the source line breaks are kept as line breaks; only the path below turns them
  // into spaces.
  if (raw.find('<') == std::string_view::npos) return NormalizePlainText(DecodeHtmlEntities(raw));
  const HTMLExpressions& re = Expressions();
  std::string s(raw);
  RE2::GlobalReplace(&s, re.comment, "");
  // Scripts and styles must go before the general tag expression, which would remove their tags
  // and leave the code between them as text.
  RE2::GlobalReplace(&s, re.script, "\n");
  RE2::GlobalReplace(&s, re.style, "\n");
  // Must come before the block tags: from here on a newline in s can only stem from a block tag.
  // Run afterwards, it would erase those breaks.
  RE2::GlobalReplace(&s, re.source_nl, " ");
  RE2::GlobalReplace(&s, re.block, "\n");
  // Inline tags leave nothing behind, so a word with one letter in bold stays one word.
  RE2::GlobalReplace(&s, re.tag, "");
  // References are decoded after the tags are gone, so an encoded tag stays
  // in the text as written.
  return NormalizePlainText(DecodeHtmlEntities(s));
}

std::string HtmlTextNote(int64_t raw_bytes, int64_t text_bytes) {
  return fmt::format("（HTML 已转为纯文本：原文 {} 字节 → 文本 {} 字节）", raw_bytes, text_bytes);
}

}  // namespace talven::agent
