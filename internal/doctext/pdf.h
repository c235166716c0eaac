// The PDF text reader: a small reader of its own that scans a file's bytes
// for numbered objects and streams, inflates Flate streams, builds fonts from
// their ToUnicode maps, finds the pages through the page tree and runs the
// text operators over each page's content streams.
//
// Hostile files are bounded: one call does at most kPdfWorkBudget bytes of
// work (inflating, scanning, producing text), keeps at most kPdfMaxCMapCodes
// character-map entries, visits each page-tree node once, and keeps only the
// part of the text that can be shown. Running out of work ends the call with
// the text gathered so far.
//
// Stateless; the pieces below belong to one call. They are declared here so
// that tests can reach them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace re2 {
class RE2;
}

namespace talven::doctext {

inline constexpr int64_t kPdfMaxScan = 64ll << 20;  // largest file; largest inflated stream
inline constexpr int kPdfPageTreeMaxDepth = 32;
inline constexpr uint64_t kPdfWorkBudget = 512ull << 20;  // bytes of work per call
inline constexpr size_t kPdfMaxCMapCodes = 1u << 19;      // map entries per call
inline constexpr size_t kPdfMaxRangeCodes = 1u << 16;     // codes one bfrange entry may define
inline constexpr size_t kPdfMaxCMapDest = 64;             // bytes of one map destination

Result<std::string> ExtractPDF(const std::string& path, int64_t max_bytes);

namespace pdf {

// The expressions of the reader, compiled once (bytes, not UTF-8).
const re2::RE2& RefRe();        // an indirect reference "12 0 R", capturing 12
const re2::RE2& FontBlockRe();  // the body of an inline "/Font << ... >>"
const re2::RE2& FontEntryRe();  // one font entry: resource name and object number
const re2::RE2& InlineLenRe();  // "/L n" or "/Length n" of an inline image

// PDF syntax white space: blank, carriage return, line feed, tab.
inline bool IsPdfSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }
// Letters, digits and "#+-._".
bool IsNameChar(char c);
// A non-negative decimal integer; false on other characters or overflow.
bool ParseDecimal(std::string_view s, int64_t* out);

// What one call may still spend.
class Budget {
 public:
  explicit Budget(uint64_t work = kPdfWorkBudget, size_t codes = kPdfMaxCMapCodes)
      : work_(work), codes_(codes) {}
  // Spends n bytes of work; false (and exhausted from then on) when it ran out.
  bool Spend(uint64_t n) {
    if (n >= work_) {
      work_ = 0;
      return false;
    }
    work_ -= n;
    return true;
  }
  uint64_t left() const { return work_; }
  bool exhausted() const { return work_ == 0; }
  // Takes one map entry; false when none are left.
  bool TakeCode() { return codes_ > 0 ? (--codes_, true) : false; }

 private:
  uint64_t work_;
  size_t codes_;
};

// Object number -> the object's bytes (number to "endobj"); views into the file.
class ObjectMap {
 public:
  explicit ObjectMap(std::string_view file);
  const std::string_view* Find(int64_t num) const;
  const std::vector<std::pair<int64_t, std::string_view>>& all() const { return objs_; }

 private:
  std::vector<std::pair<int64_t, std::string_view>> objs_;  // ascending, unique
};

// The data of every "stream" ... "endstream" in range, in order.
std::vector<std::string_view> Streams(std::string_view range);
// zlib, then raw deflate; nothing when both fail or yield nothing. Output is
// capped at kPdfMaxScan bytes and by the budget.
std::optional<std::string> Inflate(std::string_view data, Budget* budget);
// Hex digits in pairs, high digit first; other characters are passed over.
std::string DecodeHex(std::string_view s);

using CMap = std::unordered_map<uint32_t, std::string>;  // code -> UTF-8 text
CMap ParseCMap(std::string_view text, Budget* budget);

struct Font {
  std::string name;
  bool type0 = false;
  std::shared_ptr<const CMap> cmap;  // never null
};

struct FontTable {
  std::unordered_map<std::string, std::shared_ptr<Font>> by_name;
  // Every font's entries, the lowest font object number first; the texts
  // live in the fonts' maps.
  std::unordered_map<uint32_t, const std::string*> merged;
  std::vector<std::shared_ptr<const CMap>> maps;  // keeps every map alive
  const Font* Find(std::string_view name) const;
};
FontTable BuildFontTable(const ObjectMap& objects, Budget* budget);

// Pages in reading order, each the object numbers of its content streams.
std::vector<std::vector<int64_t>> PageStreams(const ObjectMap& objects);

// Receives the text of content streams, in pieces of whole characters.
class TextOut {
 public:
  virtual ~TextOut() = default;
  virtual void Append(std::string_view utf8) = 0;
  // True when the call must stop producing text (work budget spent).
  virtual bool Stop() const { return false; }
};

// The text operators of one content stream.
void RunTextOperators(std::string_view stream, const FontTable& fonts, TextOut* out);

// Runs of white space and Latin-1 control characters become one blank; line
// feeds and tabs stay.
std::string NormalizeText(std::string_view text);

// NormalizeText over text that arrives in pieces of whole characters. It also
// counts what LooksLikeText judges: every character it keeps other than white
// space, and how many of those are good.
class Normalizer {
 public:
  void Feed(std::string_view piece, std::string* out);
  uint64_t counted() const { return counted_; }
  uint64_t good() const { return good_; }

 private:
  bool in_run_ = false;
  uint64_t counted_ = 0, good_ = 0;
};

// Not U+FFFD, not private use, and a letter, mark, number, punctuation or symbol.
bool IsGoodChar(char32_t r);
// The verdict of LooksLikeText from its counts.
bool Plausible(uint64_t counted, uint64_t good);

// ExtractPDF with a given budget (tests use small ones).
Result<std::string> ExtractWithBudget(const std::string& path, int64_t max_bytes, Budget budget);
// Whether the text reads as text rather than as undecoded glyph codes.
bool LooksLikeText(std::string_view text);

}  // namespace pdf
}  // namespace talven::doctext
