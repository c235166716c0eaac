// The searcher of episodic memory: ranks the held slots for a query. The
// candidates come from the full-text index (episode_index.h, its rows hold
// each id's last record), then from a substring search of every term and
// of the character pairs of its CJK terms (the index's trigram table, the
// CJK pair lists of the held slots, or a scan of the texts), each scored by
// the retrieval settings with the slot's facts and recall state; a
// candidate that cannot beat the ones kept is skipped on a bound.
//
// It owns only scratch arrays kept across searches (a fresh array the size
// of the store would cost page faults on every search); what it reads
// belongs to the store, seen through a view that cannot change it. Not
// thread-safe: EpisodicMemory's lock guards it, held for writing since the
// scratch and the pair lists' lookup caches change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/memory/episodic/episode_store.h"
#include "internal/memory/retrieval.h"
#include "internal/memory/retrieval_terms.h"
#include "pkg/base/times.h"

namespace talven::memory {

// A slot a search keeps, with its score and its term coverage.
struct RankedSlot {
  uint32_t slot;
  double score;
  double coverage;
};

class EpisodeSearcher {
 public:
  // The best-scoring held slots for the query terms, best first, at most
  // limit (> 0); ties go to the newer record, then to the smaller id.
  std::vector<RankedSlot> Rank(const EpisodeView& store, const std::vector<std::string>& terms,
                               int64_t limit, const RetrievalConfig& cfg, Time now);

  // What the needles of a search found in one candidate: the terms found
  // whole (a bit each), whether a tag holds a term, and the pairs of each
  // term found in its task text, counted with repeats (a term has at most
  // 31); then the coverage they add up to.
  struct NeedleHits {
    uint8_t whole = 0;
    bool tag_hit = false;
    std::array<uint8_t, kMaxQueryTerms> pairs{};
    double coverage = 0;
  };
  // The scratch of one search's candidate gathering: per slot, its
  // candidate's place in slots and hits (all -1 between searches); per
  // candidate, its slot and what the needles found in it.
  struct Scratch {
    std::vector<int32_t> cand_of;
    std::vector<uint32_t> slots;
    std::vector<NeedleHits> hits;
  };

 private:
  Scratch scratch_;
};

}  // namespace talven::memory
