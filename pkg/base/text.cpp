/*
 * Decodes, cuts, quotes, classifies, folds and splits UTF-8 text. Forward walks step by the size
 * DecodeRune reports, which is at least 1, so they end on broken input too. An invalid byte comes
 * back as U+FFFD with size 1, while a U+FFFD really present in the text has size 3; code that must
 * tell them apart tests both value and size. Trimming from the right uses DecodeLastRune, and byte
 * cuts go through FloorBoundary. Functions that return a string_view point into their argument,
 * whose bytes must outlive the result.
 */
#include "pkg/base/text.h"

#include <utf8proc.h>

#include "pkg/base/hex.h"

namespace talven::text {

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the sequence c begins when it is a lead byte of UTF-8 (no
// overlong two-byte form, nothing past U+10FFFF); 1 for anything else.
size_t SequenceSize(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  // E0, ED, F0 and F4 can still begin a bad value; DecodeRune rejects those once the code point is
  // assembled.
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

}  // namespace

// The lead byte gives the length, each continuation byte adds six bits, and the finished value is
// checked for range. i must be below s.size(), as s[i] is read at once.
char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *size = 1;
    return c;
  }
  const size_t n = SequenceSize(c);
  // ASCII has returned already, so n == 1 means a stray continuation byte or an impossible lead. A
  // sequence running past the end is refused before its bytes are read.
  if (n == 1 || i + n > s.size()) {
    *size = 1;
    return kReplacementChar;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. E2 80 A6 goes
  // from 0x2 to 0x80 to 0x2026.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: C3 41
    // gives U+FFFD, then A.
    if (!IsContinuation(static_cast<char>(cc))) {
      *size = 1;
      return kReplacementChar;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms such as E0 80 80 and surrogates such as ED A0 80. Two-byte forms need
  // no check for overlength, since SequenceSize starts them at C2.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    *size = 1;
    return kReplacementChar;
  }
  *size = n;
  return cp;
}

// Writes one to four bytes. A surrogate or a value past U+10FFFF is replaced first, so what is
// appended is valid UTF-8 whatever r holds.
void AppendRune(std::string* out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kReplacementChar && n == 1) return false;
    i += n;
  }
  return true;
}

// Each invalid byte gets its own U+FFFD, so the result can be up to three times as long: FF FE
// becomes two marks, six bytes.
std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kReplacementChar && n == 1) {
      AppendRune(&out, kReplacementChar);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Counts an invalid byte as one character, in step with ToRunes and CutRunes.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    DecodeRune(s, i, &n);
    i += n;
    ++count;
  }
  return count;
}

// Invalid bytes turn into U+FFFD here, so FromRunes cannot bring them back. The byte count is an
// upper bound on the characters.
std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    out.push_back(DecodeRune(s, i, &n));
    i += n;
  }
  return out;
}

std::string FromRunes(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) AppendRune(&out, c);
  return out;
}

std::string CutRunes(std::string_view s, size_t n, std::string_view suffix) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t size;
    DecodeRune(s, i, &size);
    i += size;
    ++count;
  }
  // Text of exactly n characters also ends up here and gets no suffix.
  if (i >= s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.append(suffix);
  return out;
}

std::string_view ClipBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[n] exists here, and a continuation byte there means the cut falls inside a character. For 61
  // C3 A9 and n = 2 the offset steps back to 1, leaving "a".
  return s.substr(0, FloorBoundary(s, n));
}

std::string CutBytes(std::string_view s, size_t n, std::string_view suffix) {
  if (s.size() <= n) return std::string(s);
  std::string out(ClipBytes(s, n));
  out.append(suffix);
  return out;
}

// Does not check that the bytes form a whole character: over a run of stray continuation bytes it
// steps back as far as the run goes, to 0 if need be.
size_t FloorBoundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && IsContinuation(s[i])) --i;
  return i;
}

size_t CeilBoundary(std::string_view s, size_t i) {
  while (i < s.size() && IsContinuation(s[i])) ++i;
  // An i already past the end skips the loop, so it is clamped here.
  return i < s.size() ? i : s.size();
}

// Steps back over at most three continuation bytes to a possible lead byte, then decodes forward
// from there.
char32_t DecodeLastRune(std::string_view s, size_t* size) {
  if (s.empty()) {
    *size = 0;
    return kReplacementChar;
  }
  const size_t end = s.size();
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && IsContinuation(s[start])) --start;
  size_t n;
  char32_t r = DecodeRune(s, start, &n);
  // The decoded character must end exactly at the end of s. For 61 80, start reaches the "a",
  // whose size 1 leaves the 80 uncovered, so that byte is reported alone.
  if (start + n == end) {
    *size = n;
    return r;
  }
  // Not a whole character: the last byte alone.
  *size = 1;
  return kReplacementChar;
}

// Three bytes are enough to look at, since an unfinished character of four bytes has at most three
// present.
size_t UnfinishedTail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const char c = s[n - back];
    if (IsContinuation(c)) continue;
    // With E2 80 at the end, back is 2 and E2 needs 3, so 2 is returned; with E2 80 A6, 3 > 3
    // fails and nothing is held back.
    return SequenceSize(static_cast<unsigned char>(c)) > back ? back : 0;
  }
  return 0;
}

std::string Quote(std::string_view s) {
  constexpr const char* kHex = hex::kLowerDigits;
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    // An invalid byte is written with its own value, so the quoted form still shows which byte it
    // was.
    if (r == kReplacementChar && n == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += n;
      continue;
    }
    i += n;
    // Each continue goes on with the outer loop; only characters without a short escape leave the
    // switch.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      AppendRune(&out, r);
    } else if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHex[(r >> 4) & 0xF];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

// No-break spaces such as U+00A0 and U+202F count, so trimming and Fields treat them like ordinary
// blanks.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
// utf8proc numbers its categories group by group (letters, marks, numbers, punctuation, symbols,
// separators), which the range comparisons below rely on.
utf8proc_category_t Category(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}
}  // namespace

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsNumber(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  auto c = Category(r);
  // The range also takes in letter numbers and other numbers, such as Ⅷ and ½, which IsDigit
  // refuses.
  return c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO;
}

// Goes by Unicode category for ASCII too, so $, + and < are symbols and give false.
bool IsPunct(char32_t r) {
  auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x80) return r > ' ' && r < 0x7F;
  auto c = Category(r);
  // Spans letters through symbols. Separators, controls and unassigned code points lie outside, so
  // the ASCII space accepted above is the only printable space.
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO);
}

bool IsHan(char32_t r) {
  // Beside the ideographs and their extensions this takes compatibility forms, radicals, U+3007
  // and the numerals from U+3021. Kana and CJK punctuation such as U+3002 give false.
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) ||
         (r >= 0x20000 && r <= 0x2A6DF) || (r >= 0x2A700 && r <= 0x2EBEF) ||
         (r >= 0xF900 && r <= 0xFAFF) || (r >= 0x2F800 && r <= 0x2FA1F) ||
         (r >= 0x30000 && r <= 0x323AF) || r == 0x3007 || (r >= 0x3021 && r <= 0x3029) ||
         (r >= 0x3038 && r <= 0x303B) || (r >= 0x2E80 && r <= 0x2FD5);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

// An invalid byte decodes as U+FFFD, which is not a space, so trimming stops at it.
std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (!IsSpace(r)) break;
    i += n;
  }
  return s.substr(i);
}

// Must step by characters, not bytes: the A0 that ends "à" (C3 A0) would otherwise pass for the
// no-break space U+00A0.
std::string_view TrimRightSpace(std::string_view s) {
  size_t n;
  while (!s.empty() && IsSpace(DecodeLastRune(s, &n))) s.remove_suffix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  // The cut set is a set of characters, not bytes: "…" must not cut a
  // byte of another character that shares its lead byte.
  std::u32string cut = ToRunes(cutset);
  // An invalid byte in the cut set has become U+FFFD, so it matches any invalid byte of s as well
  // as a real U+FFFD.
  auto in_cut = [&cut](char32_t r) { return cut.find(r) != std::u32string::npos; };
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, b, &n);
    if (!in_cut(r)) break;
    b += n;
  }
  s.remove_prefix(b);
  size_t n;
  while (!s.empty() && in_cut(DecodeLastRune(s, &n))) s.remove_suffix(n);
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kReplacementChar && n == 1) {
      // Invalid bytes are copied unchanged; as U+FFFD, different bytes would compare equal in
      // EqualFold.
      out.push_back(s[i]);
    } else if (r < 0x80) {
      out.push_back(static_cast<char>(ToLowerRune(r)));
    } else {
      // The encoded length can change: the Kelvin sign U+212A takes three bytes and its lower case
      // "k" one. Offsets into the result therefore need not fit s.
      AppendRune(&out, ToLowerRune(r));
    }
    i += n;
  }
  return out;
}

// Bytes of multi-byte characters are 0x80 or above and stay untouched, so length and offsets are
// kept.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Compares lower-case forms, which is less than full case folding: "ß" and "ss" stay different.
bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Sizes can be compared first because ASCII folding keeps the length, which ToLower does not.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An empty needle is found in any text.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

// n caps the number of pieces, the last one holding the uncut rest: "a,b,c" with n = 2 gives "a"
// and "b,c". A negative n sets no cap, and 0 gives no pieces.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // An empty separator would match at start without advancing, so the text is split into
  // characters here. Empty text gives no pieces on this path but one empty piece on the other.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t size;
      DecodeRune(s, i, &size);
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      out.emplace_back(s.substr(i, size));
      i += size;
    }
    return out;
  }
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // Runs also when s ends in a separator, so "a," gives "a" and an empty piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // start is npos between fields and otherwise holds the offset where the current field began.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A field that reaches the end of s has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at the same place forever, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    // The search goes on in s, not in the output, so a `to` that contains `from` is not replaced
    // again: "aa" with "a" to "aa" gives "aaaa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != s.npos; }

int64_t EstimateTokens(std::string_view s) {
  int64_t ascii = 0, other = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r < 128)
      ++ascii;
    else
      ++other;
    i += n;
  }
  // Each division rounds down by itself: 8 ASCII and 3 other characters give 2 + 9 / 4 = 4, and
  // three ASCII characters alone give 0.
  return ascii / 4 + 3 * other / 4;
}

}  // namespace talven::text
