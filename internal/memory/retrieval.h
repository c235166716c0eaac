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

#include "internal/memory/episode.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::memory {

inline constexpr int maxQueryTerms = 8;    // terms used by the episode, note and document searches
inline constexpr int maxGramRunes = 32;    // characters of a query term, and of a term for pairs
inline constexpr int maxTagHits = 2;       // tag hits counted per episode
inline constexpr int recallCountCap = 32;  // recalls above which frequency stops growing

// One episode's recall-ledger state.
struct recallState {
  int64_t Count = 0;          // times a search returned it
  int64_t UniqueQueries = 0;  // distinct queries that returned it
  Time LastRecalledAt;        // zero when unknown
  bool Promoted = false;
  Time PromotedAt;  // zero when not promoted
  bool Archived = false;
};

// The lexical signals of one candidate episode.
struct matchSignals {
  double Coverage = 0;  // 0..1: mean term coverage of the task text
  int TagHits = 0;      // 0..2: tags containing a query term
  double BM25 = 0;      // full-text rank as returned (lower is better); 0 from the scan
};

// One input row of the eviction plan.
struct evictionEntry {
  std::string ID;
  double Standing = 0;
  Time Timestamp;
  recallState State;
};

// The "memory" section. A default-constructed record is all zeros, which is
// what a present but empty section reads as; DefaultRetrievalConfig gives the
// defaults; normalized() repairs out-of-range values field by field.
struct RetrievalConfig {
  double HalfLifeDays = 0;
  double BM25Weight = 0;
  double RecallWeight = 0;
  double PromotionBoost = 0;
  int64_t MinRecallCount = 0;
  int64_t MinUniqueQueries = 0;
  double MinPromotionScore = 0;
  int64_t MaxEntries = 0;  // 0: no limit
  double MaxPriorEntryLossFraction = 0;
  int64_t MaxRecoveredCandidates = 0;

  RetrievalConfig normalized() const;

  double score(const matchSignals& s, const Episode& ep, const recallState& state, Time now) const;
  // score() from the episode's statusWeight() and timestamp alone.
  double scoreOf(const matchSignals& s, double statusW, Time timestamp, const recallState& state,
                 Time now) const;
  // Never below scoreOf() for an episode with no recall state whose decay is
  // at most maxDecay: the same product with maxDecay in the decay's place.
  double scoreCeiling(const matchSignals& s, double statusW, double maxDecay) const;
  double standing(const Episode& ep, const recallState& state, Time now) const;
  double decay(Time timestamp, Time now) const;
  double frequency(int64_t count) const;
  double promotionBonus(const recallState& state) const;
  bool protectedEntry(const recallState& state) const;
  bool shouldPromote(const recallState& state, double score) const;
  int64_t lossQuota(int64_t prior) const;
  // Episode ids to archive, in plan order (unprotected first).
  std::vector<std::string> evictionPlan(const std::vector<evictionEntry>& entries,
                                        int64_t maxVictims) const;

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
// without repeats; at most maxTerms (8 when maxTerms <= 0).
std::vector<std::string> queryTerms(std::string_view q, int maxTerms);

// 0..1: 1 when target contains term; for a CJK term the share of its adjacent
// character pairs found in target. Callers lower-case both.
double termCoverage(std::string_view term, std::string_view target);
// The mean termCoverage of terms against the lower-cased text.
double meanCoverage(const std::vector<std::string>& terms, std::string_view text);
// The same against a text that is already lower-cased.
double meanCoverageLowered(const std::vector<std::string>& terms, std::string_view lowered);

matchSignals signals(const std::vector<std::string>& terms, const Episode& ep, double bm25);

// A query's terms made ready for matching many texts: the character pairs of
// every term that gets pair coverage are cut once, not per text.
struct preparedTerms {
  std::vector<std::string> terms;
  std::vector<std::vector<std::string>> pairs;  // per term; empty when pairs do not apply
};
preparedTerms prepareTerms(const std::vector<std::string>& terms);
// signals() from an episode's task text and tags already lower-cased.
matchSignals signalsPrepared(const preparedTerms& q, std::string_view lowered_task,
                             const std::vector<std::string_view>& lowered_tags, double bm25);

double bm25Squash(double rank);
double statusWeight(std::string_view status);
double tagCredit(int hits);
// Candidates an episode search gathers for a result limit: 8 x limit, in 32..200.
int64_t candidateLimit(int64_t limit);

// Lower-cases by the simple case mapping; invalid bytes become U+FFFD.
std::string lowerText(std::string_view s);
// True when text holds a character in U+3400..U+9FFF or U+20000..U+2FA1F.
bool hasCJK(std::string_view text);
// text when it has at most n characters, else its first n and "…".
std::string clipRunes(std::string_view text, int64_t n);
// text when it has at most max bytes, else its first max bytes shortened to a
// character boundary; no mark.
std::string clipBytes(std::string_view text, int64_t max);

}  // namespace talven::memory
