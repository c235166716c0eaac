// The evidence ledger and its search.
//
// Lower-casing can change a character's length (the Kelvin sign, "İ", an
// invalid byte), so matches are found in a folded copy and mapped back to
// the stored text through the points where the two lengths part.
#include "internal/agent/tools/evidence.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// A lower-cased copy of a text with the map back to the original's bytes.
struct FoldedText {
  std::string text;
  // (folded offset, original offset) after every character whose folded
  // length differs; between two marks the offsets move together.
  std::vector<std::pair<size_t, size_t>> marks;

  // Takes the last mark at or before the offset and adds the distance from it. With a Kelvin sign
  // (3 bytes, folded to a 1-byte "k") between "a" and "b", the mark is (2, 4): folded 1 stays 1,
  // and folded 2, the "b", maps to 4.
  size_t Original(size_t folded) const {
    // SIZE_MAX as the second half makes a mark at exactly this offset count as passed. The search
    // needs ascending marks, which Fold gives by appending as its text grows.
    auto it = std::upper_bound(marks.begin(), marks.end(), std::make_pair(folded, SIZE_MAX));
    if (it == marks.begin()) return folded;
    --it;
    return it->second + (folded - it->first);
  }
};

FoldedText Fold(std::string_view s) {
  FoldedText f;
  f.text.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII folds byte for byte, so it never needs a mark.
    if (c < 0x80) {
      f.text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : s[i]);
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = text::DecodeRune(s, i, &n);
    size_t before = f.text.size();
    text::AppendRune(&f.text, text::ToLowerRune(r));
    i += n;
    // Recorded after i has moved on, so both offsets point just past the character.
    if (f.text.size() - before != n) f.marks.emplace_back(f.text.size(), i);
  }
  return f;
}

std::string HeaderLine(const EvidenceItem& it, size_t hits) {
  return fmt::format("#{} · {} · {} · 命中 {} 处 · 正文 {} 字节\n", it.seq, it.url,
                     FormatRFC3339UTC(it.fetched_at), hits, it.bytes);
}

}  // namespace

int64_t EvidenceLedger::Store(EvidenceItem item, Time now) {
  MutexLock g(mu_);
  item.seq = ++seq_;
  if (IsZero(item.fetched_at)) item.fetched_at = now;
  // Kept aside because item is moved from before the return.
  const int64_t seq = item.seq;
  // Counts the text's real size, not the caller's bytes field, and trimming subtracts the same
  // measure, so the total stays in step with the entries.
  bytes_ += static_cast<int64_t>(item.text.size());
  items_.push_back(std::make_shared<const EvidenceItem>(std::move(item)));
  // With 3 MiB held, storing 2 MiB drops from the front until 4 MiB or less remain. A single page
  // of 5 MiB stays, as the last entry is never dropped.
  while (bytes_ > kEvidenceMaxTotal && items_.size() > 1) {
    bytes_ -= static_cast<int64_t>(items_.front()->text.size());
    // Releases only the ledger's reference; a Snapshot taken earlier keeps the page alive.
    items_.pop_front();
  }
  return seq;
}

EvidenceLedger::Snapshot EvidenceLedger::Copy() const {
  MutexLock g(mu_);
  return Snapshot{{items_.begin(), items_.end()}, bytes_};
}

std::vector<EvidenceMatch> IndexAllFolded(std::string_view text, std::string_view query,
                                          size_t most) {
  std::vector<EvidenceMatch> out;
  // An empty needle would be found at every step without moving from forward.
  if (query.empty() || most == 0) return out;
  const FoldedText hay = Fold(text);
  const std::string needle = Fold(query).text;
  size_t from = 0;
  while (out.size() < most) {
    size_t p = hay.text.find(needle, from);
    if (p == std::string::npos) break;
    out.push_back({hay.Original(p), hay.Original(p + needle.size())});
    // Resuming after the match keeps results apart: "aa" in "aaaa" gives 0-2 and 2-4, not 1-3.
    from = p + needle.size();
  }
  return out;
}

std::string ExcerptAround(std::string_view text, const EvidenceMatch& m) {
  // The comparison prevents unsigned wrap-around: a match at 50 starts from 0, one at 300 from
  // 180.
  const size_t start =
      text::FloorBoundary(text, m.pos > kEvidenceExcerptRunes ? m.pos - kEvidenceExcerptRunes : 0);
  const size_t end = text::CeilBoundary(text, m.end + kEvidenceExcerptRunes);
  return text::Join(text::Fields(text.substr(start, end - start)), " ");
}

std::string EvidenceUrlSummary(const std::vector<EvidencePtr>& items, size_t n) {
  // With 8 entries and n = 5 this starts at index 3.
  size_t from = items.size() > n ? items.size() - n : 0;
  std::vector<std::string> urls;
  for (size_t i = from; i < items.size(); ++i) urls.push_back(items[i]->url);
  std::string joined = text::Join(urls, "、");
  if (items.size() <= n) return joined;
  return fmt::format("…等 {} 条，最近 {} 条：{}", items.size(), urls.size(), joined);
}

std::string SearchEvidence(const EvidenceLedger::Snapshot& ledger, std::string_view query,
                           int64_t limit) {
  if (ledger.items.empty()) {
    return "证据台账为空：本轮还没有成功抓取过任何网页。先 fetch_url 再检索。";
  }
  std::string out;
  int64_t matching = 0;
  int64_t listed = 0;
  for (const EvidencePtr& it : ledger.items) {
    std::vector<EvidenceMatch> hits = IndexAllFolded(it->text, query, kEvidenceMaxExcerptsPerItem);
    if (hits.empty()) continue;
    // Counted before the limit is tested, so the closing line can report 8 matching pages with 5
    // listed. Pages are visited oldest first, so those beyond the limit are the newest matches.
    ++matching;
    if (listed >= limit) continue;
    ++listed;
    out += HeaderLine(*it, hits.size());
    for (const EvidenceMatch& m : hits) {
      out += "   …" + ExcerptAround(it->text, m) + "…\n";
    }
  }
  if (matching == 0) {
    return fmt::format(
        "证据台账里没有「{}」的命中（已检索 {} 条：{}）。\n注意：没命中只说明**本次没读到**，"
        "不等于不存在——可换关键词，或先 fetch_url 相关页面再检索。",
        query, ledger.items.size(), EvidenceUrlSummary(ledger.items, 5));
  }
  out += fmt::format("\n（台账共 {} 条 / {} 字节；命中 {} 条，已列 {} 条）", ledger.items.size(),
                     ledger.bytes, matching, listed);
  return out;
}

}  // namespace talven::agent
