// Content streams of the PDF text reader: the text operators, string
// decoding through the fonts, inline images, and the shaping of page text.
#include <re2/re2.h>

#include <cstdlib>

#include "internal/doctext/pdf.h"
#include "pkg/base/text.h"

namespace talven::doctext::pdf {

namespace {

// Forward searches for one needle that remember their last answer, so that
// repeated searches from later positions cost nothing: without this, a
// stream full of "<" and no ">" would be scanned once per "<".
class Finder {
 public:
  Finder(std::string_view hay, std::string_view needle) : hay_(hay), needle_(needle) {}
  size_t Find(size_t from) {
    // The kept answer holds for a later start as long as that start has not passed it: after
    // Find(3) gave 10, Find(7) returns 10 without a scan, while Find(11) searches again. A kept
    // npos answers any later start.
    if (valid_ && from >= from_ && (found_ == std::string_view::npos || from <= found_)) {
      return found_;
    }
    valid_ = true;
    from_ = from;
    found_ = hay_.find(needle_, from);
    return found_;
  }

 private:
  std::string_view hay_, needle_;
  bool valid_ = false;
  size_t from_ = 0, found_ = 0;
};

// Decoded text goes out in pieces, so that a long string whose codes map to
// long texts never builds up in memory and a spent budget stops it early.
class Writer {
 public:
  explicit Writer(TextOut* out) : out_(out) {}
  // The last piece goes out here, so the TextOut must outlive the Writer.
  ~Writer() { Flush(); }
  void Add(std::string_view s) {
    buf_ += s;
    // Tested after the append, so a piece can exceed 64 KiB by part of the last string, but a
    // string is never split across two pieces.
    if (buf_.size() >= 64 * 1024) Flush();
  }
  void Flush() {
    if (!buf_.empty()) out_->Append(buf_);
    buf_.clear();
  }
  bool Stop() const { return out_->Stop(); }

 private:
  TextOut* out_;
  std::string buf_;
};

// Tries the font's own map, then the table merged from the maps of all fonts, which also serves
// text shown while no known font is set. The result points into a map the font table keeps alive;
// nullptr means the code has no text.
const std::string* Lookup(const Font* font, const FontTable& fonts, uint32_t code) {
  if (font) {
    // cmap is dereferenced without a check, so a Font must carry a map even when it is empty;
    // BuildFontTable sees to that.
    auto it = font->cmap->find(code);
    if (it != font->cmap->end()) return &it->second;
  }
  auto it = fonts.merged.find(code);
  return it == fonts.merged.end() ? nullptr : it->second;
}

void Decode(std::string_view bytes, const Font* font, const FontTable& fonts, Writer* w) {
  if (font && font->type0) {
    // Two bytes make one code, high byte first. The bound leaves out an odd last byte, so 00 41 00
    // yields the single code 0x0041. Codes without a mapping produce nothing here, as they are
    // glyph numbers and not characters.
    for (size_t i = 0; i + 1 < bytes.size() && !w->Stop(); i += 2) {
      uint32_t code =
          static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
      if (const std::string* t = Lookup(font, fonts, code)) w->Add(*t);
    }
    return;
  }
  std::string latin;
  for (size_t i = 0; i < bytes.size() && !w->Stop(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (const std::string* t = Lookup(font, fonts, b)) {
      w->Add(*t);
    } else if (b >= 32) {
      // An unmapped byte from 32 up is taken as the Latin-1 character of that value, so 0xE9
      // becomes "é"; lower bytes without a mapping are dropped.
      latin.clear();
      text::AppendRune(&latin, b);
      w->Add(latin);
    }
  }
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A literal string starting after its "("; returns the position after it.
size_t ReadLiteral(std::string_view s, size_t i, std::string* out) {
  // Counts open parentheses, starting with the one the caller has consumed. Balanced inner pairs
  // go to the output; the one that brings the count to 0 ends the string and is left out. An
  // unterminated string runs to the end of the input.
  int64_t depth = 1;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\') {
      if (i >= s.size()) break;
      char e = s[i++];
      switch (e) {
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'b':
        case 'f':
          out->push_back(' ');
          break;
        case '\n':
        case '\r':
          break;  // a line continuation
        default:
          if (IsOctal(e)) {
            int v = e - '0';
            // Up to two more octal digits join the first: \351 gives 3*64 + 5*8 + 1 = 233. Three
            // digits can reach 511, hence the mask to one byte below.
            for (int k = 0; k < 2 && i < s.size() && IsOctal(s[i]); ++k) v = v * 8 + (s[i++] - '0');
            out->push_back(static_cast<char>(v & 0xFF));
          } else {
            // An escaped parenthesis lands here as a plain character and leaves the depth as it
            // was.
            out->push_back(e);
          }
      }
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      break;
    }
    out->push_back(c);
  }
  return i;
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// A decimal number: optional sign, digits with at most one point, at least
// one digit, and finite.
bool ParseNumber(std::string_view run, double* v) {
  std::string_view body = run;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  int digits = 0, points = 0;
  for (char c : body) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  if (digits == 0 || points > 1) return false;
  *v = std::strtod(std::string(run).c_str(), nullptr);
  // A run of several hundred digits makes strtod return infinity, which this bound rejects.
  return std::abs(*v) <= 1.7976931348623157e308;
}

// Walks the stream once without an operand stack. Strings are decoded as soon as they are met,
// whatever operator follows; for the line and font operators it is enough to remember the latest
// number, how many there were and the last name.
class ContentScanner {
 public:
  ContentScanner(std::string_view s, const FontTable& fonts, TextOut* out)
      : s_(s),
        fonts_(fonts),
        w_(out),
        close_hex_(s, ">"),
        id_(s, "ID"),
        ei_{{s, "\nEI"}, {s, "\rEI"}, {s, " EI"}, {s, "\tEI"}} {}

  void Run() {
    size_t i = 0;
    while (i < s_.size() && !w_.Stop()) i = Step(i);
  }

 private:
  // Handles one token, or one byte of no interest, and returns a position beyond i, which is what
  // lets Run finish.
  size_t Step(size_t i) {
    char c = s_[i];
    char next = i + 1 < s_.size() ? s_[i + 1] : '\0';
    bool has_next = i + 1 < s_.size();
    if (c == '(') {
      std::string lit;
      i = ReadLiteral(s_, i + 1, &lit);
      Decode(lit, font_, fonts_, &w_);
      return i;
    }
    // A doubled "<" opens a dictionary, not a hex string, so both bytes are passed together.
    if (c == '<' && has_next && next == '<') return i + 2;
    if (c == '<' && has_next) {
      size_t close = close_hex_.Find(i + 1);
      if (close == std::string_view::npos) return i + 1;
      Decode(DecodeHex(s_.substr(i + 1, close - i - 1)), font_, fonts_, &w_);
      return close + 1;
    }
    if (IsNumberChar(c)) {
      size_t j = i;
      while (j < s_.size() && IsNumberChar(s_[j])) ++j;
      double v;
      if (ParseNumber(s_.substr(i, j - i), &v)) {
        latest_ = v;
        ++count_;
      }
      return j;
    }
    if (c == '/') {
      size_t j = i + 1;
      while (j < s_.size() && IsNameChar(s_[j])) ++j;
      pending_ = s_.substr(i + 1, j - i - 1);
      return j;
    }
    if (c == 'T' && (next == '*' || next == 'd' || next == 'D' || next == 'f')) {
      // The last operand of Td and TD is the vertical move: "0 -14 Td" starts a new line, "14 0
      // Td" stays on the same one. Without a number since the last reset, latest_ is stale and
      // must not decide.
      if (next == '*' || ((next == 'd' || next == 'D') && count_ >= 1 && latest_ != 0)) {
        w_.Add("\n");
      } else if (next == 'f') {
        // Operands precede their operator, so in "/F1 12 Tf" the name is already pending. An
        // unknown name gives nullptr, and Lookup then uses the merged table alone.
        font_ = fonts_.Find(pending_);
      }
      count_ = 0;
      return i + 2;
    }
    if (c == '\'' || c == '"') {
      w_.Add("\n");
      count_ = 0;
      return i + 1;
    }
    if (c == 'B' && next == 'I' && (i + 2 >= s_.size() || !IsNameChar(s_[i + 2]))) {
      return SkipInlineImage(i + 2);
    }
    return i + 1;
  }

  // From the byte after "BI": past the image data, or to the end.
  size_t SkipInlineImage(size_t from) {
    size_t id = id_.Find(from);
    if (id == std::string_view::npos) return s_.size();
    size_t start = id + 2;
    if (start < s_.size() && (s_[start] == '\n' || s_[start] == '\r')) ++start;
    re2::StringPiece len;
    int64_t n;
    // A stated length counts when it is positive and fits in the rest of the stream. The data is
    // then jumped over unread, so parentheses or "EI" inside it do no harm; the real "EI" that
    // follows is passed as two plain letters.
    if (RE2::PartialMatch(re2::StringPiece(s_.substr(from, id - from)), InlineLenRe(), &len) &&
        ParseDecimal(len, &n) && n > 0 && static_cast<uint64_t>(n) <= s_.size() - start) {
      return start + static_cast<size_t>(n);
    }
    for (Finder& f : ei_) {
      size_t at = f.Find(start);
      // Three bytes: the white space and "EI".
      if (at != std::string_view::npos) return at + 3;
    }
    return s_.size();
  }

  std::string_view s_;
  const FontTable& fonts_;
  Writer w_;
  Finder close_hex_, id_;
  Finder ei_[4];
  const Font* font_ = nullptr;
  double latest_ = 0;
  // Numbers seen since the last T*, Td, TD, Tf, ' or "; other operators leave it alone.
  int64_t count_ = 0;
  std::string_view pending_;
};

}  // namespace

void RunTextOperators(std::string_view stream, const FontTable& fonts, TextOut* out) {
  // The scanner is a temporary: it dies at the end of this statement, and its Writer then flushes
  // the last piece into out.
  ContentScanner(stream, fonts, out).Run();
}

bool IsGoodChar(char32_t r) {
  if (r == text::kReplacementChar) return false;
  // Private-use characters have no agreed meaning outside their font, so they count against the
  // text.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD) ||
      (r >= 0x100000 && r <= 0x10FFFD)) {
    return false;
  }
  return text::IsPrint(r);
}

// in_run_ survives between calls, so white space split over two pieces still becomes one space.
// Newlines and tabs are kept and end a run: "a\r\n b" becomes "a", space, newline, space, "b".
// White space and control characters stay out of both tallies.
void Normalizer::Feed(std::string_view s, std::string* out) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c > ' ' && c < 0x7F) {  // printable ASCII: the common case
      out->push_back(static_cast<char>(c));
      in_run_ = false;
      ++counted_, ++good_, ++i;
      continue;
    }
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    if (r == '\n' || r == '\t') {
      out->push_back(static_cast<char>(r));
      in_run_ = false;
    } else if (text::IsSpace(r) || r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      if (!in_run_) out->push_back(' ');
      in_run_ = true;
    } else {
      text::AppendRune(out, r);  // an invalid byte counts as U+FFFD
      in_run_ = false;
      ++counted_;
      if (IsGoodChar(r)) ++good_;
    }
    i += n;
  }
}

std::string NormalizeText(std::string_view text) {
  Normalizer n;
  std::string out;
  n.Feed(text, &out);
  return out;
}

// Beyond 7 characters three quarters must be good: 8 need 6 and 9 need 7. Shorter text has to be
// good throughout, and no characters at all is not text.
bool Plausible(uint64_t counted, uint64_t good) {
  if (counted == 0) return false;
  if (counted > 7) return good * 4 >= counted * 3;
  return good == counted;
}

bool LooksLikeText(std::string_view s) {
  uint64_t counted = 0, good = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    i += n;
    if (text::IsSpace(r)) continue;
    // Unlike in Feed, control characters that are not white space are counted here.
    ++counted;
    if (IsGoodChar(r)) ++good;
  }
  return Plausible(counted, good);
}

}  // namespace talven::doctext::pdf
