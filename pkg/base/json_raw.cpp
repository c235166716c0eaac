/*
 * Works on raw JSON text without building a tree: it refuses NUL bytes and excess nesting, cuts
 * out single values, walks members and elements, and strips whitespace. The value scanners take a
 * cursor and move it past what they matched only on success. They find where a value ends, not
 * whether it is valid, so the grammar is left to the real parser. Values are handed out as views
 * into the caller's text, which must outlive them.
 */
#include "pkg/base/json_raw.h"

#include <algorithm>

#include "pkg/base/json.h"

namespace talven::json {

namespace {

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && IsSpace(s[*i])) ++*i;
}

// s[*i] is the opening quote; *i ends just past the closing one.
bool ScanString(std::string_view s, size_t* i) {
  for (size_t j = *i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      // Steps over the escaped byte so that \" does not end the string. A backslash as the last
      // byte pushes j past the end, and the string counts as unterminated.
      ++j;
    } else if (s[j] == '"') {
      *i = j + 1;
      return true;
    }
  }
  return false;
}

// s[*i] opens an object or array; *i ends just past its matching close.
bool ScanNested(std::string_view s, size_t* i) {
  int depth = 0;
  size_t j = *i;
  while (j < s.size()) {
    char c = s[j];
    if (c == '"') {
      // Brackets inside strings must not be counted. ScanString leaves j just past the closing
      // quote, so the loop continues without the increment below.
      if (!ScanString(s, &j)) return false;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    // Both bracket kinds share one counter, so "[}" ends a value here; telling them apart is the
    // parser's work.
    if (c == '}' || c == ']') {
      if (--depth == 0) {
        *i = j + 1;
        return true;
      }
    }
    ++j;
  }
  return false;
}

bool IsScalarByte(char c) {
  // Covers number characters and the letters of true, false and null. Any mix of them passes, so
  // "nul" is cut out as a value too.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
         c == 'E';
}

Status Expect(std::string_view s, size_t* i, char c, const char* what) {
  SkipSpace(s, i);
  if (*i >= s.size() || s[*i] != c) {
    return Fail(Errorf("json: expected {} at offset {}", what, *i));
  }
  ++*i;
  return OK();
}

// Walks "open item (, item)* close"; item reads one entry at *i.
Status ForEachItem(std::string_view s, char open, char close,
                   const std::function<Status(size_t* i)>& item) {
  size_t i = 0;
  if (auto st = Expect(s, &i, open, open == '{' ? "'{'" : "'['"); !st) return st;
  SkipSpace(s, &i);
  // An empty container ends here, before item is called. Text after the closing bracket is not
  // looked at.
  if (i < s.size() && s[i] == close) return OK();
  for (;;) {
    if (auto st = item(&i); !st) return st;
    SkipSpace(s, &i);
    if (i < s.size() && s[i] == close) return OK();
    // After a comma the loop goes straight to item, so the trailing comma in "[1,]" makes the
    // element read fail on the bracket.
    if (auto st = Expect(s, &i, ',', "',' or the end"); !st) return st;
  }
}

}  // namespace

Status CheckNul(std::string_view text) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return OK();
  const std::string_view before = text.substr(0, at);
  const size_t line_start = before.rfind('\n');
  const size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  return Fail(
      Errorf("json: parse error at line {}, column {}: invalid character NUL", line, column));
}

Status CheckDepth(std::string_view text) {
  int depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string: its brackets are text. An unterminated one ends
        // the scan; the parser reports it.
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        // Exactly kMaxDepth open levels still pass; the next opening bracket is refused, with its
        // own offset in the message.
        if (++depth > kMaxDepth) {
          return Fail(Errorf("json: nesting deeper than {} levels at offset {}", kMaxDepth, i));
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return OK();
}

Result<std::string_view> ScanValue(std::string_view text, size_t* pos) {
  size_t i = *pos;
  SkipSpace(text, &i);
  if (i >= text.size()) return Fail(Errorf("json: unexpected end of input at offset {}", i));
  size_t start = i;
  char c = text[i];
  bool ok;
  if (c == '"') {
    ok = ScanString(text, &i);
  } else if (c == '{' || c == '[') {
    ok = ScanNested(text, &i);
  } else {
    while (i < text.size() && IsScalarByte(text[i])) ++i;
    // No scalar byte at all, as when a comma or a stray bracket stands where a value should, is an
    // error rather than an empty value.
    ok = i > start;
  }
  if (!ok) return Fail(Errorf("json: invalid or unterminated value at offset {}", start));
  *pos = i;
  return text.substr(start, i - start);
}

Status ForEachMember(
    std::string_view object,
    const std::function<Status(const std::string& key, std::string_view raw)>& fn) {
  return ForEachItem(object, '{', '}', [&](size_t* i) -> Status {
    SkipSpace(object, i);
    if (*i >= object.size() || object[*i] != '"') {
      return Fail(Errorf("json: expected a member name at offset {}", *i));
    }
    auto key_raw = ScanValue(object, i);
    if (!key_raw) return Fail(key_raw.error());
    auto key = Parse(*key_raw);
    if (!key || !key->is_string()) return Fail(Errorf("json: bad member name {}", *key_raw));
    if (auto st = Expect(object, i, ':', "':'"); !st) return st;
    auto value = ScanValue(object, i);
    if (!value) return Fail(value.error());
    // The value stays undecoded. Repeated names are each passed on in text order, and an error
    // from fn ends the walk.
    return fn(key->get<std::string>(), *value);
  });
}

Status ForEachElement(std::string_view array,
                      const std::function<Status(std::string_view raw)>& fn) {
  return ForEachItem(array, '[', ']', [&](size_t* i) -> Status {
    auto value = ScanValue(array, i);
    if (!value) return Fail(value.error());
    return fn(*value);
  });
}

// Only drops whitespace outside strings and, on request, applies the escapes AppendQuoted uses for
// HTML characters and the two line separators. The input is not validated.
std::string Compact(std::string_view raw, bool escape_html) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    // An escape is copied as a pair, so the quote in \" does not switch in_string off.
    if (c == '\\' && i + 1 < raw.size()) {
      out.push_back(c);
      out.push_back(raw[++i]);
      continue;
    }
    if (c == '"') in_string = false;
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      static const char kHex[] = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (escape_html && static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
        static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      // Skips two of the three bytes; the loop's own increment takes the third.
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace talven::json
