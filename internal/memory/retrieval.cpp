#include "internal/memory/retrieval.h"

#include <string.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pkg/base/text.h"

namespace talven::memory {

namespace {

bool Contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// White space, punctuation (P*) and symbols (S*) separate query fields.
bool IsSeparator(char32_t r) {
  if (text::IsSpace(r)) return true;
  if (r < 0x80) {
    return (r >= '!' && r <= '/') || (r >= ':' && r <= '@') || (r >= '[' && r <= '`') ||
           (r >= '{' && r <= '~');
  }
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_SO;
}

bool IsCJK(char32_t r) { return (r >= 0x3400 && r <= 0x9FFF) || (r >= 0x20000 && r <= 0x2FA1F); }

// A total order for standings so a NaN can never break the sort.
double SortKey(double standing) {
  return std::isnan(standing) ? -std::numeric_limits<double>::infinity() : standing;
}

}  // namespace

// ---- settings ----

RetrievalConfig DefaultRetrievalConfig() {
  RetrievalConfig c;
  c.half_life_days = 14;
  c.bm25_weight = 0.3;
  c.recall_weight = 0.1;
  c.promotion_boost = 1.15;
  c.min_recall_count = 3;
  c.min_unique_queries = 3;
  c.min_promotion_score = 0.75;
  c.max_entries = 0;
  c.max_prior_entry_loss_fraction = 0.25;
  c.max_recovered_candidates = 20;
  return c;
}

RetrievalConfig RetrievalConfig::normalized() const {
  const RetrievalConfig d = DefaultRetrievalConfig();
  RetrievalConfig c = *this;
  if (!(c.half_life_days > 0) || std::isinf(c.half_life_days)) c.half_life_days = d.half_life_days;
  if (std::isnan(c.bm25_weight) || c.bm25_weight < 0) {
    c.bm25_weight = 0;
  } else if (c.bm25_weight == 0) {
    c.bm25_weight = d.bm25_weight;
  }
  if (std::isnan(c.recall_weight) || c.recall_weight < 0) {
    c.recall_weight = 0;
  } else if (c.recall_weight == 0) {
    c.recall_weight = d.recall_weight;
  }
  if (!(c.promotion_boost > 0)) {
    c.promotion_boost = d.promotion_boost;
  } else if (c.promotion_boost < 1) {
    c.promotion_boost = 1;
  }
  if (c.min_recall_count < 0) c.min_recall_count = d.min_recall_count;
  if (c.min_unique_queries < 0) c.min_unique_queries = d.min_unique_queries;
  if (std::isnan(c.min_promotion_score) || c.min_promotion_score < 0) {
    c.min_promotion_score = d.min_promotion_score;
  }
  if (c.max_entries < 0) c.max_entries = 0;
  if (std::isnan(c.max_prior_entry_loss_fraction) || c.max_prior_entry_loss_fraction < 0) {
    c.max_prior_entry_loss_fraction = d.max_prior_entry_loss_fraction;
  }
  if (c.max_recovered_candidates < 0) c.max_recovered_candidates = d.max_recovered_candidates;
  return c;
}

json::Object RetrievalConfig::ToJSON() const {
  json::Object o;
  o["half_life_days"] = half_life_days;
  o["bm25_weight"] = bm25_weight;
  o["recall_weight"] = recall_weight;
  o["promotion_boost"] = promotion_boost;
  o["min_recall_count"] = min_recall_count;
  o["min_unique_queries"] = min_unique_queries;
  o["min_promotion_score"] = min_promotion_score;
  o["max_entries"] = max_entries;
  o["max_prior_entry_loss_fraction"] = max_prior_entry_loss_fraction;
  o["max_recovered_candidates"] = max_recovered_candidates;
  return o;
}

RetrievalConfig RetrievalConfig::FromJSON(const json::Map& section) {
  // Members of another type read as absent (zero); normalized() fills them in.
  RetrievalConfig c;
  json::RecordReader rd(section, json::RecordReader::kWholeFloats);
  for (auto [key, field] :
       {std::pair{"half_life_days", &c.half_life_days}, std::pair{"bm25_weight", &c.bm25_weight},
        std::pair{"recall_weight", &c.recall_weight},
        std::pair{"promotion_boost", &c.promotion_boost},
        std::pair{"min_promotion_score", &c.min_promotion_score},
        std::pair{"max_prior_entry_loss_fraction", &c.max_prior_entry_loss_fraction}}) {
    rd.Float(key, field);
  }
  for (auto [key, field] : {std::pair{"min_recall_count", &c.min_recall_count},
                            std::pair{"min_unique_queries", &c.min_unique_queries},
                            std::pair{"max_entries", &c.max_entries},
                            std::pair{"max_recovered_candidates", &c.max_recovered_candidates}}) {
    rd.Int(key, field);
  }
  return c;
}

// ---- scoring ----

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

double MaxStatusWeight() {
  return std::max({StatusWeight("success"), StatusWeight("partial"), StatusWeight("")});
}

double TagCredit(int hits) {
  if (hits <= 0) return 0;
  return 0.5 * std::min(hits, kMaxTagHits);
}

int64_t CandidateLimit(int64_t limit) {
  if (limit >= 25) return 200;  // 8 x 25; also keeps 8 x limit from overflowing
  return std::max<int64_t>(8 * limit, 32);
}

double RetrievalConfig::Decay(Time timestamp, Time now) const {
  if (IsZero(timestamp)) return 1;
  double age_days = std::chrono::duration<double, std::ratio<3600>>(now - timestamp).count() / 24;
  if (!(age_days > 0)) return 1;
  return std::pow(0.5, age_days / half_life_days);
}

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

double RetrievalConfig::ScoreOf(const MatchSignals& s, double status_w, Time timestamp,
                                const RecallState& state, Time now) const {
  double squashed = BM25Squash(s.bm25);
  if (s.coverage <= 0 && s.tag_hits <= 0 && squashed <= 0) return 0;
  double base = s.coverage + TagCredit(s.tag_hits) + bm25_weight * squashed;
  return Frequency(state.count) * status_w * Decay(timestamp, now) * base * PromotionBonus(state);
}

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

bool RetrievalConfig::ShouldPromote(const RecallState& state, double score) const {
  return !state.promoted && state.count >= min_recall_count &&
         state.unique_queries >= min_unique_queries && score >= min_promotion_score;
}

bool RetrievalConfig::ProtectedEntry(const RecallState& state) const {
  return state.promoted || state.count >= std::max<int64_t>(min_recall_count, 1);
}

int64_t RetrievalConfig::LossQuota(int64_t prior) const {
  double fraction = max_prior_entry_loss_fraction;
  if (prior <= 0 || !(fraction > 0)) return 0;
  if (fraction >= 1) return prior;
  int64_t quota = static_cast<int64_t>(std::floor(fraction * static_cast<double>(prior)));
  return quota == 0 ? 1 : quota;
}

std::vector<std::string> RetrievalConfig::EvictionPlan(const std::vector<EvictionEntry>& entries,
                                                       int64_t max_victims) const {
  std::vector<std::string> plan;
  if (max_victims <= 0) return plan;
  std::vector<const EvictionEntry*> pool;
  for (const EvictionEntry& e : entries) {
    if (!e.id.empty() && !e.state.archived) pool.push_back(&e);
  }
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

// ---- terms and coverage ----

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    text::AppendRune(&out, text::ToLowerRune(r));
    i += n;
  }
  return out;
}

std::vector<std::string> QueryTerms(std::string_view q, int max_terms) {
  const size_t cap = max_terms > 0 ? static_cast<size_t>(max_terms) : kMaxQueryTerms;
  std::vector<std::string> terms;
  std::string field;
  int runes = 0;
  // Ends the current field; true once the list is full.
  auto flush = [&] {
    if (!field.empty() && std::find(terms.begin(), terms.end(), field) == terms.end()) {
      terms.push_back(field);
    }
    field.clear();
    runes = 0;
    return terms.size() >= cap;
  };
  for (size_t i = 0; i < q.size();) {
    size_t n;
    char32_t r = text::DecodeRune(q, i, &n);
    i += n;
    if (IsSeparator(r)) {
      if (flush()) return terms;
      continue;
    }
    if (runes < kMaxGramRunes) {
      text::AppendRune(&field, text::ToLowerRune(r));
      ++runes;
    }
  }
  flush();
  return terms;
}

bool HasCjk(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    if (IsCJK(text::DecodeRune(s, i, &n))) return true;
    i += n;
  }
  return false;
}

namespace {

// The adjacent character pairs of a CJK term's first 32 characters; none for
// other terms and for terms of 2 characters or fewer.
std::vector<std::string> TermPairs(std::string_view term) {
  std::vector<std::string> pairs;
  if (!HasCjk(term)) return pairs;
  std::u32string runes = text::ToRunes(term);
  if (runes.size() > static_cast<size_t>(kMaxGramRunes)) runes.resize(kMaxGramRunes);
  if (runes.size() <= 2) return pairs;
  for (size_t k = 0; k + 1 < runes.size(); ++k) {
    std::string pair;
    text::AppendRune(&pair, runes[k]);
    text::AppendRune(&pair, runes[k + 1]);
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

double CoverageWithPairs(std::string_view term, const std::vector<std::string>& pairs,
                         std::string_view target) {
  if (term.empty() || target.empty()) return 0;
  if (Contains(target, term)) return 1;
  if (pairs.empty()) return 0;
  int found = 0;
  for (const std::string& pair : pairs) found += Contains(target, pair) ? 1 : 0;
  return static_cast<double>(found) / static_cast<double>(pairs.size());
}

}  // namespace

double TermCoverage(std::string_view term, std::string_view target) {
  if (term.empty() || target.empty()) return 0;
  return CoverageWithPairs(term, TermPairs(term), target);
}

double MeanCoverageLowered(const std::vector<std::string>& terms, std::string_view lowered) {
  if (terms.empty() || lowered.empty()) return 0;
  double sum = 0;
  for (const std::string& t : terms) sum += TermCoverage(t, lowered);
  return sum / static_cast<double>(terms.size());
}

double MeanCoverage(const std::vector<std::string>& terms, std::string_view text) {
  if (terms.empty() || text.empty()) return 0;
  return MeanCoverageLowered(terms, LowerText(text));
}

PreparedTerms PrepareTerms(const std::vector<std::string>& terms) {
  PreparedTerms q;
  q.terms = terms;
  for (const std::string& t : terms) q.pairs.push_back(TermPairs(t));
  return q;
}

MatchSignals SignalsPrepared(const PreparedTerms& q, std::string_view lowered_task,
                             const std::vector<std::string_view>& lowered_tags, double bm25) {
  MatchSignals s;
  s.bm25 = bm25;
  if (q.terms.empty()) return s;
  if (!lowered_task.empty()) {
    double sum = 0;
    for (size_t i = 0; i < q.terms.size(); ++i) {
      sum += CoverageWithPairs(q.terms[i], q.pairs[i], lowered_task);
    }
    s.coverage = sum / static_cast<double>(q.terms.size());
  }
  for (std::string_view tag : lowered_tags) {
    if (s.tag_hits >= kMaxTagHits) break;
    for (const std::string& t : q.terms) {
      if (!t.empty() && Contains(tag, t)) {
        ++s.tag_hits;
        break;
      }
    }
  }
  return s;
}

MatchSignals Signals(const std::vector<std::string>& terms, const Episode& ep, double bm25) {
  std::vector<std::string> lowered;
  std::vector<std::string_view> tags;
  if (!terms.empty()) {
    for (const std::string& t : ep.TagList()) lowered.push_back(LowerText(t));
    tags.assign(lowered.begin(), lowered.end());
  }
  return SignalsPrepared(PrepareTerms(terms), LowerText(ep.task_desc), tags, bm25);
}

// ---- text cutters ----

std::string ClipRunes(std::string_view s, int64_t n) {
  if (n < 0) n = 0;
  if (text::RuneCount(s) <= static_cast<size_t>(n)) return std::string(s);
  std::string out;
  size_t i = 0;
  for (int64_t k = 0; k < n; ++k) {
    size_t size;
    text::AppendRune(&out, text::DecodeRune(s, i, &size));
    i += size;
  }
  out.append(text::kEllipsis);
  return out;
}

std::string ClipBytes(std::string_view s, int64_t max) {
  if (max < 0) max = 0;
  return std::string(text::ClipBytes(s, static_cast<size_t>(max)));
}

}  // namespace talven::memory
