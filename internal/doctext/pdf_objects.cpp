// Objects, streams, inflation and the page tree of the PDF text reader.
#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_set>

#include "internal/doctext/pdf.h"
#include "pkg/base/hex.h"

namespace talven::doctext::pdf {

namespace {

RE2::Options BytesOptions() {
  RE2::Options o;
  // RE2 expects UTF-8 by default, while PDF data holds arbitrary bytes; with Latin-1 each byte is
  // one character.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsPdfSpace(s[i])) ++i;
  return s.substr(i);
}

// Inflates with the given zlib window bits; nothing on any failure or when
// the data ends before the compressed stream does.
std::optional<std::string> InflateWith(std::string_view in, int window_bits, size_t cap) {
  // Zeroed on purpose: null allocator fields make zlib use its own.
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  bool ok = false;
  while (true) {
    if (out.size() >= cap) {
      ok = true;  // the rest is dropped, as a capped read would
      break;
    }
    size_t old = out.size();
    // Start near the usual ratio of content streams, then double.
    size_t grow =
        std::min<size_t>(std::max<size_t>(old, std::max<size_t>(in.size() * 4, 4096)), cap - old);
    // For 10,000 input bytes the buffer grows to 40,000, then 80,000, then 160,000, and so on up
    // to cap.
    out.resize(old + grow);
    // The address has to be taken anew each round, since resize may move the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(grow);
    int ret = inflate(&zs, Z_NO_FLUSH);
    // Cuts the buffer back to the bytes really produced, so that old is right in the next round.
    out.resize(old + (grow - zs.avail_out));
    if (ret == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (ret == Z_OK) continue;
    // Z_BUF_ERROR is not fatal in zlib: with input left and the output full, more room lets it go
    // on. Truncated input gives the same code with no input left and falls through to the break,
    // so the loop cannot spin.
    if (ret == Z_BUF_ERROR && zs.avail_in > 0 && zs.avail_out == 0) continue;
    break;  // truncated input, bad data, bad checksum
  }
  inflateEnd(&zs);
  // An empty result is reported as a failure as well, which includes a cap of 0.
  if (!ok || out.empty()) return std::nullopt;
  return out;
}

// The references of an array that starts at s (after "["), up to its "]".
void ArrayRefs(std::string_view s, std::vector<int64_t>* out) {
  // Without a closing bracket, the references are taken from all the rest.
  size_t close = s.find(']');
  re2::StringPiece in(s.data(), close == std::string_view::npos ? s.size() : close);
  re2::StringPiece num;
  while (RE2::FindAndConsume(&in, RefRe(), &num)) {
    int64_t v;
    if (ParseDecimal(num, &v)) out->push_back(v);
  }
}

bool HasType(std::string_view obj, std::string_view want) {
  size_t pos = 0;
  while ((pos = obj.find("/Type", pos)) != std::string_view::npos) {
    pos += 5;
    std::string_view rest = SkipSpace(obj.substr(pos));
    if (rest.size() <= want.size() || rest[0] != '/' || rest.substr(1, want.size()) != want) {
      continue;
    }
    // The byte after the name must not continue it, or "Page" would match "/Type /Pages". After a
    // mismatch the search goes on, since nested dictionaries carry types of their own.
    if (rest.size() == want.size() + 1 || !IsNameChar(rest[want.size() + 1])) return true;
  }
  return false;
}

std::vector<int64_t> Kids(std::string_view obj) {
  std::vector<int64_t> out;
  size_t at = obj.find("/Kids");
  if (at == std::string_view::npos) return out;
  std::string_view rest = SkipSpace(obj.substr(at + 5));
  if (rest.empty() || rest[0] != '[') return out;
  ArrayRefs(rest.substr(1), &out);
  return out;
}

std::vector<int64_t> Contents(std::string_view obj) {
  std::vector<int64_t> out;
  size_t at = obj.find("/Contents");
  if (at == std::string_view::npos) return out;
  std::string_view rest = SkipSpace(obj.substr(at + 9));
  if (!rest.empty() && rest[0] == '[') {
    ArrayRefs(rest.substr(1), &out);
    return out;
  }
  re2::StringPiece num;
  int64_t v;
  if (RE2::PartialMatch(re2::StringPiece(rest), RefRe(), &num) && ParseDecimal(num, &v)) {
    out.push_back(v);
  }
  return out;
}

// Depth-first walk from the root. Each node is visited once: a node listed
// under several parents, or under its own descendants, cannot multiply the work.
void WalkPages(const ObjectMap& objects, int64_t root, std::vector<std::vector<int64_t>>* pages) {
  std::unordered_set<int64_t> visited;
  // An explicit stack keeps the nesting of the file off the call stack.
  std::vector<std::pair<int64_t, int>> stack{{root, 0}};
  while (!stack.empty()) {
    // The pair is copied, not referenced, because pop_back destroys it.
    auto [num, depth] = stack.back();
    stack.pop_back();
    // The depth is tested before the node is marked, so one that lies too deep on one path can
    // still be reached by a shorter one.
    if (depth > kPdfPageTreeMaxDepth || !visited.insert(num).second) continue;
    const std::string_view* obj = objects.Find(num);
    if (!obj) continue;
    if (HasType(*obj, "Page")) {
      auto refs = Contents(*obj);
      if (!refs.empty()) pages->push_back(std::move(refs));
      continue;
    }
    auto kids = Kids(*obj);
    // Pushed in reverse, so the first kid is popped first: [10 0 R 11 0 R] gives page 10 before
    // page 11.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
}

}  // namespace

const RE2& RefRe() {
  // Compiled on the first call and shared from then on. The group captures the object number; the
  // generation number is matched but not kept.
  static const RE2 kRe(R"((\d+)\s+\d+\s+R)", BytesOptions());
  return kRe;
}
const RE2& FontBlockRe() {
  // (?s) lets the block span lines, and the lazy match ends it at the first ">>".
  static const RE2 kRe(R"((?s)/Font\s*<<(.*?)>>)", BytesOptions());
  return kRe;
}
const RE2& FontEntryRe() {
  static const RE2 kRe(R"(/([A-Za-z0-9#+._-]+)\s+(\d+)\s+\d+\s+R)", BytesOptions());
  return kRe;
}
const RE2& InlineLenRe() {
  static const RE2 kRe(R"(/(?:L|Length)\s+(\d+))", BytesOptions());
  return kRe;
}

bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, as signed overflow is undefined. With v = 922337203685477580, a
    // last digit 7 gives exactly INT64_MAX and passes, while 8 is refused. On failure *out is left
    // as it was.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Keep this set equal to the name class in FontEntryRe: the content scanner cuts names with it,
// and they must match the keys of the font table.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
         c == '+' || c == '-' || c == '.' || c == '_';
}

// Finds objects by scanning for their markers. The entries are views into file, which must outlive
// the map.
ObjectMap::ObjectMap(std::string_view file) {
  std::vector<std::pair<int64_t, std::string_view>> found;
  size_t pos = 0;
  while (true) {
    size_t at = file.find(" obj", pos);
    if (at == std::string_view::npos) break;
    size_t start = at;
    // at is the space before "obj", so for "12 0 obj" the walk passes the "0", the space and the
    // "12". It stops at pos, so it cannot run into the previous object.
    while (start > pos &&
           (file[start - 1] == ' ' || (file[start - 1] >= '0' && file[start - 1] <= '9'))) {
      --start;
    }
    size_t end = file.find("endobj", at + 4);
    if (end == std::string_view::npos) break;
    std::string_view walked = SkipSpace(file.substr(start, at - start));
    int64_t num;
    if (ParseDecimal(walked.substr(0, walked.find_first_of(" \r\n\t")), &num)) {
      found.emplace_back(num, file.substr(start, end - start));
    }
    // Going on behind "endobj" means that " obj" inside a body does not start a new object.
    pos = end + 6;
  }
  // The later of two objects with one number wins.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < found.size(); ++i) {
    // The stable sort keeps file order among equal numbers, so the last one of a run is the
    // latest.
    if (i + 1 < found.size() && found[i + 1].first == found[i].first) continue;
    objs_.push_back(found[i]);
  }
}

// A binary search, relying on the order set up by the constructor. The pointer refers into objs_
// and lasts as long as the map.
const std::string_view* ObjectMap::Find(int64_t num) const {
  auto it = std::lower_bound(objs_.begin(), objs_.end(), num,
                             [](const auto& o, int64_t n) { return o.first < n; });
  if (it == objs_.end() || it->first != num) return nullptr;
  return &it->second;
}

std::vector<std::string_view> Streams(std::string_view range) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t kw = range.find("stream", pos);
    if (kw == std::string_view::npos) break;
    size_t start = kw + 6;
    // Accepts CR LF, a lone LF or a lone CR after the keyword; the line end is not part of the
    // data.
    if (start < range.size() && range[start] == '\r') ++start;
    if (start < range.size() && range[start] == '\n') ++start;
    size_t end = range.find("endstream", start);
    if (end == std::string_view::npos) break;
    out.push_back(range.substr(start, end - start));
    // Skips "endstream" whole, as its tail would otherwise be found as the next "stream".
    pos = end + 9;
  }
  return out;
}

std::optional<std::string> Inflate(std::string_view data, Budget* budget) {
  // 15 expects a zlib header and checksum, -15 a raw deflate stream. Each attempt pays for its
  // input again.
  for (int bits : {15, -15}) {
    if (!budget->Spend(data.size())) return std::nullopt;
    // Capping the output at what is left of the budget means that the charge for it below can be
    // met.
    size_t cap = static_cast<size_t>(std::min<uint64_t>(kPdfMaxScan, budget->left()));
    auto out = InflateWith(data, bits, cap);
    if (out) {
      budget->Spend(out->size());
      return out;
    }
  }
  return std::nullopt;
}

std::string DecodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2 + 1);
  int high = -1;
  for (char c : s) {
    const int v = hex::DigitValue(c);
    // Characters that are not hex digits, such as line breaks, are passed over. A last digit
    // without a partner is the high half: "4" gives 0x40.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<char>(high << 4));
  return out;
}

// Three attempts, each made when the one before found no page: the tree below the first "Pages"
// object without a parent, then the page objects by number, then all /Contents references together
// as one page.
std::vector<std::vector<int64_t>> PageStreams(const ObjectMap& objects) {
  std::vector<std::vector<int64_t>> pages;
  for (const auto& [num, obj] : objects.all()) {
    if (HasType(obj, "Pages") && obj.find("/Parent") == std::string_view::npos) {
      WalkPages(objects, num, &pages);
      break;
    }
  }
  if (!pages.empty()) return pages;
  for (const auto& [num, obj] : objects.all()) {
    if (!HasType(obj, "Page")) continue;
    auto refs = Contents(obj);
    if (!refs.empty()) pages.push_back(std::move(refs));
  }
  if (!pages.empty()) return pages;
  std::vector<int64_t> all;
  for (const auto& [num, obj] : objects.all()) {
    auto refs = Contents(obj);
    all.insert(all.end(), refs.begin(), refs.end());
  }
  std::sort(all.begin(), all.end());
  // Several objects may name the same stream; it is read once.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (!all.empty()) pages.push_back(std::move(all));
  return pages;
}

}  // namespace talven::doctext::pdf
