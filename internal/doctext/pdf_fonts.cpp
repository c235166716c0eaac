// Character maps and the font table of the PDF text reader.
#include <re2/re2.h>

#include <map>

#include "internal/doctext/pdf.h"
#include "pkg/base/text.h"

namespace talven::doctext::pdf {

namespace {

// White-space separated tokens, read one at a time so that a large map is
// never split into a list first.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}
  std::optional<std::string_view> Next() {
    while (pos_ < s_.size() && IsPdfSpace(s_[pos_])) ++pos_;
    if (pos_ >= s_.size()) return std::nullopt;
    size_t start = pos_;
    while (pos_ < s_.size() && !IsPdfSpace(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  size_t pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// "<hex>", possibly wrapped in brackets; its bytes.
bool HexToken(std::string_view tok, std::string* bytes) {
  while (!tok.empty() && (tok.front() == '[' || tok.front() == ']')) tok.remove_prefix(1);
  while (!tok.empty() && (tok.back() == '[' || tok.back() == ']')) tok.remove_suffix(1);
  // Brackets are gone by now, so "[<0041>" and "<0042>]", the ends of an array split at white
  // space, both pass. "<>" passes too and gives no bytes.
  if (tok.size() < 2 || tok.front() != '<' || tok.back() != '>') return false;
  *bytes = DecodeHex(tok.substr(1, tok.size() - 2));
  return true;
}

// A source code: a hex token of 1 to 4 bytes, big-endian.
bool CodeToken(std::string_view tok, uint32_t* code) {
  std::string b;
  // Four bytes are the most that fit in 32 bits. The length itself is not kept: <41> and <0041>
  // are the same code.
  if (!HexToken(tok, &b) || b.empty() || b.size() > 4) return false;
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  *code = v;
  return true;
}

// UTF-16 big-endian text; a single byte is the character of that value.
std::string Utf16ToUtf8(std::string_view b) {
  std::string out;
  if (b.size() == 1) {
    text::AppendRune(&out, static_cast<unsigned char>(b[0]));
    return out;
  }
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(b[i]) << 8 |
                                 static_cast<unsigned char>(b[i + 1]));
  };
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = unit(i);
    // A high surrogate joins the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600. The pair takes an extra step of 2 on top of the loop's own; a surrogate without
    // its partner becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        text::AppendRune(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    text::AppendRune(&out, (u >= 0xD800 && u <= 0xDFFF) ? text::kReplacementChar : u);
  }
  return out;
}

class CMapBuilder {
 public:
  explicit CMapBuilder(Budget* budget) : budget_(budget) {}
  // False once the call's entries are used up: the parse stops there.
  bool Put(uint32_t code, std::string_view dest) {
    // An entry is charged before its destination is looked at, so over-long and repeated entries
    // use up the allowance as well.
    if (!budget_->TakeCode()) return false;
    // An over-long destination is skipped without ending the parse; a repeated code takes the
    // later text.
    if (dest.size() <= kPdfMaxCMapDest) map_[code] = Utf16ToUtf8(dest);
    return true;
  }
  CMap Take() { return std::move(map_); }

 private:
  Budget* budget_;
  CMap map_;
};

// Pairs (source, destination) up to "endbfchar".
bool ParseBfChar(Tokens* t, CMapBuilder* m) {
  while (true) {
    auto src = t->Next();
    if (!src || *src == "endbfchar") return true;
    auto dst = t->Next();
    if (!dst) return true;
    uint32_t code;
    std::string bytes;
    // A malformed pair is dropped as a whole, so the next token is read as a source again. False
    // is returned just when Put refuses; running out of tokens is a normal end.
    if (CodeToken(*src, &code) && HexToken(*dst, &bytes) && !m->Put(code, bytes)) return false;
  }
}

// A destination array: element k maps code low + k while that is <= high.
bool ParseRangeArray(Tokens* t, std::string_view first, uint32_t low, uint32_t high,
                     CMapBuilder* m) {
  std::string_view tok = first;
  // The counter has 64 bits, so it can pass 0xFFFFFFFF instead of wrapping to 0 and mapping low
  // codes again.
  for (uint64_t code = low;; ++code) {
    bool last = tok.ends_with(']');
    std::string bytes;
    // Elements past high are still read, up to the closing bracket, so that parsing resumes behind
    // the array.
    if (code <= high && HexToken(tok, &bytes) && !m->Put(static_cast<uint32_t>(code), bytes)) {
      return false;
    }
    if (last) return true;
    auto next = t->Next();
    if (!next) return true;
    tok = *next;
  }
}

// One destination for a run of codes: the last two bytes count up with the code.
bool ParseRangeHex(std::string bytes, uint32_t low, uint32_t high, CMapBuilder* m) {
  // Taken in 64 bits: the range 0 to FFFFFFFF has 2^32 codes, which 32 bits would turn into 0. The
  // caller has checked high >= low, so the difference cannot go below zero.
  uint64_t count = std::min<uint64_t>(uint64_t{high} - low + 1, kPdfMaxRangeCodes);
  size_t n = bytes.size();
  uint32_t base = n >= 2 ? (static_cast<unsigned char>(bytes[n - 2]) << 8 |
                            static_cast<unsigned char>(bytes[n - 1]))
                         : 0;
  for (uint64_t d = 0; d < count; ++d) {
    if (n >= 2) {
      // The count stays within the last two bytes and does not carry into earlier ones. For codes
      // 1 to 3 with <0041> the destinations are 0041, 0042 and 0043.
      uint32_t v = (base + static_cast<uint32_t>(d)) & 0xFFFF;
      bytes[n - 2] = static_cast<char>(v >> 8);
      bytes[n - 1] = static_cast<char>(v & 0xFF);
    }
    if (!m->Put(static_cast<uint32_t>(low + d), bytes)) return false;
  }
  return true;
}

// Triples (low, high, destination) up to "endbfrange".
bool ParseBfRange(Tokens* t, CMapBuilder* m) {
  while (true) {
    auto lo = t->Next();
    if (!lo || *lo == "endbfrange") return true;
    size_t after_low = t->pos();
    auto hi = t->Next();
    if (!hi) return true;
    uint32_t low, high;
    if (!CodeToken(*lo, &low) || !CodeToken(*hi, &high) || high < low) {
      // The tokens may be out of step. Giving up just the first lets the second be tried as a low
      // code, or be recognised as "endbfrange" rather than swallowed.
      t->Seek(after_low);  // move on by one token
      continue;
    }
    auto dst = t->Next();
    if (!dst) return true;
    std::string bytes;
    bool ok = true;
    if (dst->starts_with('[')) {
      ok = ParseRangeArray(t, *dst, low, high, m);
    } else if (HexToken(*dst, &bytes)) {
      ok = ParseRangeHex(std::move(bytes), low, high, m);
    }
    if (!ok) return false;
  }
}

bool IsFontObject(std::string_view obj) {
  // These are substring tests over the whole object, so one key anywhere in it is enough.
  for (std::string_view key : {"/BaseFont", "/Type0", "/TrueType", "/Type1", "/ToUnicode"}) {
    if (obj.find(key) != std::string_view::npos) return true;
  }
  return false;
}

// The object named by "/ToUnicode n g R".
bool ToUnicodeRef(std::string_view obj, int64_t* num) {
  size_t at = obj.find("/ToUnicode");
  if (at == std::string_view::npos) return false;
  Tokens t(obj.substr(at + 10));
  auto f1 = t.Next();
  auto f2 = t.Next();
  auto f3 = t.Next();
  // A prefix test, because the "R" may be joined to what follows, as in "R>>".
  if (!f1 || !f2 || !f3 || !f3->starts_with('R')) return false;
  return ParseDecimal(*f1, num);
}

// A missing object or one without a stream yields an empty map, not a null pointer, so callers can
// dereference the result.
std::shared_ptr<const CMap> LoadCMap(const ObjectMap& objects, int64_t num, Budget* budget) {
  const std::string_view* obj = objects.Find(num);
  if (!obj) return std::make_shared<const CMap>();
  auto streams = Streams(*obj);
  if (streams.empty()) return std::make_shared<const CMap>();
  auto inflated = Inflate(streams[0], budget);
  // When inflation gives nothing, as for a map stored uncompressed, the raw bytes are parsed
  // instead.
  return std::make_shared<const CMap>(ParseCMap(inflated ? *inflated : streams[0], budget));
}

}  // namespace

CMap ParseCMap(std::string_view text, Budget* budget) {
  CMapBuilder m(budget);
  if (!budget->Spend(text.size())) return m.Take();
  Tokens t(text);
  while (auto tok = t.Next()) {
    bool ok = true;
    if (*tok == "beginbfchar") {
      ok = ParseBfChar(&t, &m);
    } else if (*tok == "beginbfrange") {
      ok = ParseBfRange(&t, &m);
    }
    // A refused entry ends the whole parse, but what was gathered before it is still returned.
    if (!ok) break;
  }
  return m.Take();
}

const Font* FontTable::Find(std::string_view name) const {
  auto it = by_name.find(std::string(name));
  return it == by_name.end() ? nullptr : it->second.get();
}

// The first pass turns font objects into Fonts and fills the merged table; the second binds
// resource names to those Fonts, so it needs the first to be complete. Objects come in ascending
// number and the first entry stays, so the lowest object number wins both for a merged code and
// for a name used twice.
FontTable BuildFontTable(const ObjectMap& objects, Budget* budget) {
  FontTable table;
  auto empty = std::make_shared<const CMap>();
  std::map<int64_t, std::shared_ptr<Font>> fonts;
  std::map<int64_t, std::shared_ptr<const CMap>> loaded;  // by map object: shared maps load once
  for (const auto& [num, obj] : objects.all()) {
    if (!IsFontObject(obj)) continue;
    auto font = std::make_shared<Font>();
    font->type0 = obj.find("/Type0") != std::string_view::npos;
    font->cmap = empty;
    int64_t ref;
    if (ToUnicodeRef(obj, &ref)) {
      auto [it, fresh] = loaded.try_emplace(ref);
      if (fresh) {
        it->second = LoadCMap(objects, ref, budget);
        // merged holds bare pointers to strings inside the maps. Keeping each loaded map here
        // stops those pointers from dangling when a font that no name refers to is dropped on
        // return.
        table.maps.push_back(it->second);
      }
      font->cmap = it->second;
    }
    for (const auto& [code, text] : *font->cmap) table.merged.try_emplace(code, &text);
    fonts[num] = std::move(font);
  }
  for (const auto& [num, obj] : objects.all()) {
    re2::StringPiece in(obj);
    re2::StringPiece block;
    while (RE2::FindAndConsume(&in, FontBlockRe(), &block)) {
      re2::StringPiece entries = block;
      re2::StringPiece name, ref;
      while (RE2::FindAndConsume(&entries, FontEntryRe(), &name, &ref)) {
        std::string key(name);
        // Names are bound once for the whole document, not page by page.
        if (table.by_name.count(key)) continue;
        int64_t target;
        std::shared_ptr<Font> font;
        if (ParseDecimal(ref, &target)) {
          auto it = fonts.find(target);
          if (it != fonts.end()) font = it->second;
        }
        // A name that leads to no font object still gets an entry. Its map is empty and type0
        // stays unset, so strings are read byte by byte and looked up in the merged table.
        if (!font) {
          font = std::make_shared<Font>();
          font->cmap = empty;
        }
        // One Font may be bound under several names; this field then holds the last of them.
        font->name = key;
        table.by_name.emplace(std::move(key), std::move(font));
      }
    }
  }
  return table;
}

}  // namespace talven::doctext::pdf
