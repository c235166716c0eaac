// The evidence ledger: the plain text of every web page the fetch tool read
// with a 2xx status, numbered from 1 in fetch order and held in memory up to
// 4 MiB (the oldest pages go first, the newest always stays). The tool
// "search_evidence" finds words in it, case-insensitively, and shows each hit
// with its ledger number, URL and fetch time.
//
// One ledger lives inside each Runtime; nothing is saved. Safe from any
// thread: a store holds the lock for the append and trimming only; a search
// copies the list of shared, immutable entries and works without it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::agent {

inline constexpr int64_t kEvidenceMaxTotal = 4194304;
inline constexpr int64_t kEvidenceDefaultHits = 5;
inline constexpr int64_t kEvidenceMaxHits = 20;
inline constexpr size_t kEvidenceMaxExcerptsPerItem = 3;
inline constexpr size_t kEvidenceExcerptRunes =
    120;  // bytes each side, widened to whole characters

// One stored page.
struct EvidenceItem {
  int64_t seq = 0;
  std::string url;
  int status = 0;
  std::string content_type;
  Time fetched_at;
  int64_t bytes = 0;  // of Text
  std::string text;
};
using EvidencePtr = std::shared_ptr<const EvidenceItem>;

class EvidenceLedger {
 public:
  EvidenceLedger() = default;
  EvidenceLedger(const EvidenceLedger&) = delete;
  EvidenceLedger& operator=(const EvidenceLedger&) = delete;

  // Numbers and appends item (a zero fetch time becomes now), then drops the
  // oldest entries while more than 4 MiB of text is held. Returns the number.
  int64_t Store(EvidenceItem item, Time now);

  struct Snapshot {
    std::vector<EvidencePtr> items;  // oldest first
    int64_t bytes = 0;
  };
  Snapshot Copy() const;

 private:
  mutable Mutex mu_;
  std::deque<EvidencePtr> items_ GUARDED_BY(mu_);
  int64_t seq_ GUARDED_BY(mu_) = 0;  // numbers are never given twice
  int64_t bytes_ GUARDED_BY(mu_) = 0;
};

// The answer of search_evidence over a copy of the ledger (query trimmed).
std::string SearchEvidence(const EvidenceLedger::Snapshot& ledger, std::string_view query,
                           int64_t limit);

// A match in a stored text, in bytes of that text (not of its folded form).
struct EvidenceMatch {
  size_t pos = 0;
  size_t end = 0;
};
// Up to `most` non-overlapping matches of the query in text, compared in
// lower case character by character.
std::vector<EvidenceMatch> IndexAllFolded(std::string_view text, std::string_view query,
                                          size_t most);
// The excerpt around a match: 120 bytes each side, widened to whole
// characters, white space runs made one blank.
std::string ExcerptAround(std::string_view text, const EvidenceMatch& m);
// The URLs of the last n entries, oldest of them first.
std::string EvidenceUrlSummary(const std::vector<EvidencePtr>& items, size_t n);

}  // namespace talven::agent
