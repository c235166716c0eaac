// Scoring and thinning out: an episode's score and standing, decay, recall
// frequency, promotion and the eviction plan.
#include "internal/memory/retrieval.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/memory/retrieval_terms.h"

namespace talven::memory {

namespace {

// A total order for standings so a NaN can never break the sort.
double SortKey(double standing) {
  // NaN compares false both ways, which breaks the strict ordering std::stable_sort requires. As
  // minus infinity it sorts first, so such an entry heads its group for eviction.
  return std::isnan(standing) ? -std::numeric_limits<double>::infinity() : standing;
}

}  // namespace

// Maps a rank, where lower is better, into 0..1: -1 gives 0.5 and -3 gives 0.75. The negated test
// also sends NaN to 0, along with zero and positive ranks.
double BM25Squash(double rank) {
  double x = -rank;
  if (!(x > 0)) return 0;
  return x / (1 + x);
}

double StatusWeight(std::string_view status) {
  if (status == "success") return 1.2;
  if (status == "partial") return 1.1;
  return 1.0;
}

// Asks StatusWeight() for each of its branches, so a new status weight must be listed here too or
// the maximum may come out too low.
double MaxStatusWeight() {
  return std::max({StatusWeight("success"), StatusWeight("partial"), StatusWeight("")});
}

// One tag gives 0.5, two or more give 1.0, as much as full coverage of the task text.
double TagCredit(int hits) {
  if (hits <= 0) return 0;
  return 0.5 * std::min(hits, kMaxTagHits);
}

// A limit of 3 gives 24, raised to 32; 10 gives 80.
int64_t CandidateLimit(int64_t limit) {
  if (limit >= 25) return 200;  // 8 x 25; also keeps 8 x limit from overflowing
  return std::max<int64_t>(8 * limit, 32);
}

// Halves for each half-life: 28 days at a half-life of 14 gives 0.25. An unknown (zero) or future
// timestamp counts as fresh, so the factor never exceeds 1.
double RetrievalConfig::Decay(Time timestamp, Time now) const {
  if (IsZero(timestamp)) return 1;
  double age_days = std::chrono::duration<double, std::ratio<3600>>(now - timestamp).count() / 24;
  if (!(age_days > 0)) return 1;
  return std::pow(0.5, age_days / half_life_days);
}

// Grows with the logarithm of the count: at weight 0.1, 3 recalls give 1 + 0.1 x log2(4) = 1.2.
// The cap is applied before adding 1, so a huge count cannot overflow.
double RetrievalConfig::Frequency(int64_t count) const {
  if (recall_weight <= 0 || count <= 0) return 1;
  return 1 + recall_weight *
                 std::log2(static_cast<double>(std::min<int64_t>(count, kRecallCountCap)) + 1);
}

double RetrievalConfig::PromotionBonus(const RecallState& state) const {
  return state.promoted ? std::max(promotion_boost, 1.0) : 1.0;
}

double RetrievalConfig::Score(const MatchSignals& s, const Episode& ep, const RecallState& state,
                              Time now) const {
  return ScoreOf(s, StatusWeight(ep.status), ep.timestamp, state, now);
}

// Match signals add up to a base and the other factors multiply it. A fresh, never recalled
// success with coverage 0.5 and one tag hit has base 1.0 and scores 1.2. Without any signal the
// score is 0, however good the status.
double RetrievalConfig::ScoreOf(const MatchSignals& s, double status_w, Time timestamp,
                                const RecallState& state, Time now) const {
  double squashed = BM25Squash(s.bm25);
  if (s.coverage <= 0 && s.tag_hits <= 0 && squashed <= 0) return 0;
  double base = s.coverage + TagCredit(s.tag_hits) + bm25_weight * squashed;
  return Frequency(state.count) * status_w * Decay(timestamp, now) * base * PromotionBonus(state);
}

// The base must stay the same expression as in ScoreOf(), or the bound no longer holds. A recalled
// or promoted episode can exceed it, since both of those factors are taken as 1 here.
double RetrievalConfig::ScoreCeiling(const MatchSignals& s, double status_w,
                                     double max_decay) const {
  // Each factor the same or larger, multiplied in the same order: rounding
  // keeps the order of products of positive numbers.
  double squashed = BM25Squash(s.bm25);
  if (s.coverage <= 0 && s.tag_hits <= 0 && squashed <= 0) return 0;
  double base = s.coverage + TagCredit(s.tag_hits) + bm25_weight * squashed;
  return Frequency(0) * status_w * max_decay * base * PromotionBonus(RecallState{});
}

double RetrievalConfig::Standing(const Episode& ep, const RecallState& state, Time now) const {
  return StandingOf(StatusWeight(ep.status), ep.timestamp, state, now);
}

double RetrievalConfig::StandingOf(double status_w, Time timestamp, const RecallState& state,
                                   Time now) const {
  return Frequency(state.count) * status_w * Decay(timestamp, now) * PromotionBonus(state);
}

// Thresholds are inclusive, and an entry already promoted is refused, so it cannot be promoted
// twice.
bool RetrievalConfig::ShouldPromote(const RecallState& state, double score) const {
  return !state.promoted && state.count >= min_recall_count &&
         state.unique_queries >= min_unique_queries && score >= min_promotion_score;
}

// The floor of 1 matters when min_recall_count is 0: without it, entries never recalled would
// count as protected.
bool RetrievalConfig::ProtectedEntry(const RecallState& state) const {
  return state.promoted || state.count >= std::max<int64_t>(min_recall_count, 1);
}

// Rounds down but allows at least one loss: at 0.25, 10 entries give 2 and 3 entries give 0.75,
// raised to 1. A zero, negative or NaN fraction allows none.
int64_t RetrievalConfig::LossQuota(int64_t prior) const {
  double fraction = max_prior_entry_loss_fraction;
  if (prior <= 0 || !(fraction > 0)) return 0;
  if (fraction >= 1) return prior;
  int64_t quota = static_cast<int64_t>(std::floor(fraction * static_cast<double>(prior)));
  return quota == 0 ? 1 : quota;
}

// Unprotected entries go first, weakest standing first; protected ones follow only if room is
// left. With max_victims 5, three unprotected entries, four protected and max_recovered_candidates
// 1, the plan holds 4 ids.
std::vector<std::string> RetrievalConfig::EvictionPlan(const std::vector<EvictionEntry>& entries,
                                                       int64_t max_victims) const {
  std::vector<std::string> plan;
  if (max_victims <= 0) return plan;
  std::vector<const EvictionEntry*> pool;
  for (const EvictionEntry& e : entries) {
    if (!e.id.empty() && !e.state.archived) pool.push_back(&e);
  }
  // Equal standings put the older entry first, then the smaller id, so entries with distinct ids
  // get the same plan whatever their input order.
  std::stable_sort(pool.begin(), pool.end(), [](const EvictionEntry* a, const EvictionEntry* b) {
    double sa = SortKey(a->standing), sb = SortKey(b->standing);
    if (sa != sb) return sa < sb;
    if (a->timestamp != b->timestamp) return a->timestamp < b->timestamp;
    return a->id < b->id;
  });
  const auto full = [&] { return static_cast<int64_t>(plan.size()) >= max_victims; };
  for (const EvictionEntry* e : pool) {
    if (full()) break;
    if (!ProtectedEntry(e->state)) plan.push_back(e->id);
  }
  int64_t recovered = 0;
  for (const EvictionEntry* e : pool) {
    if (full() || recovered >= max_recovered_candidates) break;
    if (ProtectedEntry(e->state)) {
      plan.push_back(e->id);
      ++recovered;
    }
  }
  return plan;
}

}  // namespace talven::memory
