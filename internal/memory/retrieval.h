// Retrieval settings (the "memory" section of config.json) and the pure
// functions that rank lexical matches and thin out episodic memory: the query
// tokenizer, term coverage, an episode's match signals, its score and its
// query-free standing, age decay, the recall-frequency factor, promotion,
// the eviction plan with its loss quota, and the text cutters every memory
// store shares.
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

inline constexpr int kMaxQueryTerms = 8;    // terms used by the episode, note and document searches
inline constexpr int kMaxGramRunes = 32;    // characters of a query term, and of a term for pairs
inline constexpr int kMaxTagHits = 2;       // tag hits counted per episode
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

// The lexical signals of one candidate episode.
struct MatchSignals {
  double coverage = 0;  // 0..1: mean term coverage of the task text
  int tag_hits = 0;     // 0..2: tags containing a query term
  double bm25 = 0;      // full-text rank as returned (lower is better); 0 from the scan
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
  // score() from the episode's StatusWeight() and timestamp alone.
  double ScoreOf(const MatchSignals& s, double status_w, Time timestamp, const RecallState& state,
                 Time now) const;
  // Never below ScoreOf() for an episode with no recall state whose decay is
  // at most max_decay: the same product with max_decay in the decay's place.
  double ScoreCeiling(const MatchSignals& s, double status_w, double max_decay) const;
  double Standing(const Episode& ep, const RecallState& state, Time now) const;
  // standing() from the episode's statusWeight() and timestamp alone.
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

// The search terms of a query, in order of first appearance: fields split at
// white space, punctuation and symbols, lower-cased, cut to 32 characters,
// without repeats; at most max_terms (8 when max_terms <= 0).
std::vector<std::string> QueryTerms(std::string_view q, int max_terms);

// 0..1: 1 when target contains term; for a CJK term the share of its adjacent
// character pairs found in target. Callers lower-case both.
double TermCoverage(std::string_view term, std::string_view target);
// The mean TermCoverage of terms against the lower-cased text.
double MeanCoverage(const std::vector<std::string>& terms, std::string_view text);
// The same against a text that is already lower-cased.
double MeanCoverageLowered(const std::vector<std::string>& terms, std::string_view lowered);

MatchSignals Signals(const std::vector<std::string>& terms, const Episode& ep, double bm25);

// A query's terms made ready for matching many texts: the character pairs of
// every term that gets pair coverage are cut once, not per text.
struct PreparedTerms {
  std::vector<std::string> terms;
  std::vector<std::vector<std::string>> pairs;  // per term; empty when pairs do not apply
};
PreparedTerms PrepareTerms(const std::vector<std::string>& terms);
// signals() from an episode's task text and tags already lower-cased.
MatchSignals SignalsPrepared(const PreparedTerms& q, std::string_view lowered_task,
                             const std::vector<std::string_view>& lowered_tags, double bm25);

double BM25Squash(double rank);
double StatusWeight(std::string_view status);
// The largest weight StatusWeight() gives any status.
double MaxStatusWeight();
double TagCredit(int hits);
// Candidates an episode search gathers for a result limit: 8 x limit, in 32..200.
int64_t CandidateLimit(int64_t limit);

// Lower-cases by the simple case mapping; invalid bytes become U+FFFD.
std::string LowerText(std::string_view s);
// True when text holds a character in U+3400..U+9FFF or U+20000..U+2FA1F.
bool HasCjk(std::string_view text);
// text when it has at most n characters, else its first n and "…".
std::string ClipRunes(std::string_view text, int64_t n);
// text when it has at most max bytes, else its first max bytes shortened to a
// character boundary; no mark.
std::string ClipBytes(std::string_view text, int64_t max);

}  // namespace talven::memory
