// Retrieval settings (the "memory" section of config.json, retrieval_config.cpp)
// and the pure functions that rank lexical matches and thin out episodic
// memory: an episode's score and its query-free standing, age decay, the
// recall-frequency factor, promotion, the eviction plan with its loss quota.
// What a text holds of a query (terms, coverage, match signals) and the text
// cutters are in retrieval_terms.h.
//
// Nothing here keeps state, performs input or output or takes a lock; the
// current time is always passed in. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/episodic/episode.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::memory {

struct MatchSignals;  // retrieval_terms.h: the lexical signals of one candidate

inline constexpr int kRecallCountCap = 32;  // recalls above which frequency stops growing

// One episode's recall-ledger state.
struct RecallState {
  int64_t count = 0;           // times a search returned it
  int64_t unique_queries = 0;  // distinct queries that returned it
  Time last_recalled_at;       // zero when unknown
  bool promoted = false;
  Time promoted_at;  // zero when not promoted
  bool archived = false;
};

// One input row of the eviction plan.
struct EvictionEntry {
  std::string id;
  double standing = 0;
  Time timestamp;
  RecallState state;
};

// The "memory" section. A default-constructed record is all zeros, which is
// what a present but empty section reads as; DefaultRetrievalConfig gives the
// defaults; normalized() repairs out-of-range values field by field.
struct RetrievalConfig {
  double half_life_days = 0;
  double bm25_weight = 0;
  double recall_weight = 0;
  double promotion_boost = 0;
  int64_t min_recall_count = 0;
  int64_t min_unique_queries = 0;
  double min_promotion_score = 0;
  int64_t max_entries = 0;  // 0: no limit
  double max_prior_entry_loss_fraction = 0;
  int64_t max_recovered_candidates = 0;

  RetrievalConfig normalized() const;

  double Score(const MatchSignals& s, const Episode& ep, const RecallState& state, Time now) const;
  // Score() from the episode's status weight and timestamp alone.
  double ScoreOf(const MatchSignals& s, double status_w, Time timestamp, const RecallState& state,
                 Time now) const;
  // Never below ScoreOf() for an episode with no recall state whose decay is
  // at most max_decay: the same product with max_decay in the decay's place.
  double ScoreCeiling(const MatchSignals& s, double status_w, double max_decay) const;
  double Standing(const Episode& ep, const RecallState& state, Time now) const;
  // Standing() from the episode's status weight and timestamp alone.
  double StandingOf(double status_w, Time timestamp, const RecallState& state, Time now) const;
  double Decay(Time timestamp, Time now) const;
  double Frequency(int64_t count) const;
  double PromotionBonus(const RecallState& state) const;
  bool ProtectedEntry(const RecallState& state) const;
  bool ShouldPromote(const RecallState& state, double score) const;
  int64_t LossQuota(int64_t prior) const;
  // Episode ids to archive, in plan order (unprotected first).
  std::vector<std::string> EvictionPlan(const std::vector<EvictionEntry>& entries,
                                        int64_t max_victims) const;

  // The section in its key order.
  json::Object ToJSON() const;
  // Reads a section as written by hand: keys matched without regard to letter
  // case, unknown keys ignored, missing or mistyped keys read as 0. Not
  // normalised.
  static RetrievalConfig FromJSON(const json::Map& section);
};

RetrievalConfig DefaultRetrievalConfig();

double BM25Squash(double rank);
double StatusWeight(std::string_view status);
// The largest weight StatusWeight() gives any status.
double MaxStatusWeight();
double TagCredit(int hits);
// Candidates an episode search gathers for a result limit: 8 x limit, in 32..200.
int64_t CandidateLimit(int64_t limit);

}  // namespace talven::memory
