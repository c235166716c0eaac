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

double NumberOr0(const json::Map& section, std::string_view key) {
  const json::Map* v = json::FindCI(section, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

int64_t IntOr0(const json::Map& section, std::string_view key) {
  const json::Map* v = json::FindCI(section, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = v->get<double>();
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
    return static_cast<int64_t>(d);
  return 0;
}

// A total order for standings so a NaN can never break the sort.
double SortKey(double standing) {
  return std::isnan(standing) ? -std::numeric_limits<double>::infinity() : standing;
}

}  // namespace

// ---- settings ----

RetrievalConfig DefaultRetrievalConfig() {
  RetrievalConfig c;
  c.HalfLifeDays = 14;
  c.BM25Weight = 0.3;
  c.RecallWeight = 0.1;
  c.PromotionBoost = 1.15;
  c.MinRecallCount = 3;
  c.MinUniqueQueries = 3;
  c.MinPromotionScore = 0.75;
  c.MaxEntries = 0;
  c.MaxPriorEntryLossFraction = 0.25;
  c.MaxRecoveredCandidates = 20;
  return c;
}

RetrievalConfig RetrievalConfig::normalized() const {
  const RetrievalConfig d = DefaultRetrievalConfig();
  RetrievalConfig c = *this;
  if (!(c.HalfLifeDays > 0) || std::isinf(c.HalfLifeDays)) c.HalfLifeDays = d.HalfLifeDays;
  if (std::isnan(c.BM25Weight) || c.BM25Weight < 0) {
    c.BM25Weight = 0;
  } else if (c.BM25Weight == 0) {
    c.BM25Weight = d.BM25Weight;
  }
  if (std::isnan(c.RecallWeight) || c.RecallWeight < 0) {
    c.RecallWeight = 0;
  } else if (c.RecallWeight == 0) {
    c.RecallWeight = d.RecallWeight;
  }
  if (!(c.PromotionBoost > 0)) {
    c.PromotionBoost = d.PromotionBoost;
  } else if (c.PromotionBoost < 1) {
    c.PromotionBoost = 1;
  }
  if (c.MinRecallCount < 0) c.MinRecallCount = d.MinRecallCount;
  if (c.MinUniqueQueries < 0) c.MinUniqueQueries = d.MinUniqueQueries;
  if (std::isnan(c.MinPromotionScore) || c.MinPromotionScore < 0) {
    c.MinPromotionScore = d.MinPromotionScore;
  }
  if (c.MaxEntries < 0) c.MaxEntries = 0;
  if (std::isnan(c.MaxPriorEntryLossFraction) || c.MaxPriorEntryLossFraction < 0) {
    c.MaxPriorEntryLossFraction = d.MaxPriorEntryLossFraction;
  }
  if (c.MaxRecoveredCandidates < 0) c.MaxRecoveredCandidates = d.MaxRecoveredCandidates;
  return c;
}

json::Object RetrievalConfig::ToJSON() const {
  json::Object o;
  o["half_life_days"] = HalfLifeDays;
  o["bm25_weight"] = BM25Weight;
  o["recall_weight"] = RecallWeight;
  o["promotion_boost"] = PromotionBoost;
  o["min_recall_count"] = MinRecallCount;
  o["min_unique_queries"] = MinUniqueQueries;
  o["min_promotion_score"] = MinPromotionScore;
  o["max_entries"] = MaxEntries;
  o["max_prior_entry_loss_fraction"] = MaxPriorEntryLossFraction;
  o["max_recovered_candidates"] = MaxRecoveredCandidates;
  return o;
}

RetrievalConfig RetrievalConfig::FromJSON(const json::Map& section) {
  RetrievalConfig c;
  c.HalfLifeDays = NumberOr0(section, "half_life_days");
  c.BM25Weight = NumberOr0(section, "bm25_weight");
  c.RecallWeight = NumberOr0(section, "recall_weight");
  c.PromotionBoost = NumberOr0(section, "promotion_boost");
  c.MinRecallCount = IntOr0(section, "min_recall_count");
  c.MinUniqueQueries = IntOr0(section, "min_unique_queries");
  c.MinPromotionScore = NumberOr0(section, "min_promotion_score");
  c.MaxEntries = IntOr0(section, "max_entries");
  c.MaxPriorEntryLossFraction = NumberOr0(section, "max_prior_entry_loss_fraction");
  c.MaxRecoveredCandidates = IntOr0(section, "max_recovered_candidates");
  return c;
}

// ---- scoring ----

double bm25Squash(double rank) {
  double x = -rank;
  if (!(x > 0)) return 0;
  return x / (1 + x);
}

double statusWeight(std::string_view status) {
  if (status == "success") return 1.2;
  if (status == "partial") return 1.1;
  return 1.0;
}

double tagCredit(int hits) {
  if (hits <= 0) return 0;
  return 0.5 * std::min(hits, maxTagHits);
}

int64_t candidateLimit(int64_t limit) {
  if (limit >= 25) return 200;  // 8 x 25; also keeps 8 x limit from overflowing
  return std::max<int64_t>(8 * limit, 32);
}

double RetrievalConfig::decay(Time timestamp, Time now) const {
  if (IsZero(timestamp)) return 1;
  double age_days = std::chrono::duration<double, std::ratio<3600>>(now - timestamp).count() / 24;
  if (!(age_days > 0)) return 1;
  return std::pow(0.5, age_days / HalfLifeDays);
}

double RetrievalConfig::frequency(int64_t count) const {
  if (RecallWeight <= 0 || count <= 0) return 1;
  return 1 + RecallWeight *
                 std::log2(static_cast<double>(std::min<int64_t>(count, recallCountCap)) + 1);
}

double RetrievalConfig::promotionBonus(const recallState& state) const {
  return state.Promoted ? std::max(PromotionBoost, 1.0) : 1.0;
}

double RetrievalConfig::score(const matchSignals& s, const Episode& ep, const recallState& state,
                              Time now) const {
  return scoreOf(s, statusWeight(ep.Status), ep.Timestamp, state, now);
}

double RetrievalConfig::scoreOf(const matchSignals& s, double statusW, Time timestamp,
                                const recallState& state, Time now) const {
  double squashed = bm25Squash(s.BM25);
  if (s.Coverage <= 0 && s.TagHits <= 0 && squashed <= 0) return 0;
  double base = s.Coverage + tagCredit(s.TagHits) + BM25Weight * squashed;
  return frequency(state.Count) * statusW * decay(timestamp, now) * base * promotionBonus(state);
}

double RetrievalConfig::scoreCeiling(const matchSignals& s, double statusW, double maxDecay) const {
  // Each factor the same or larger, multiplied in the same order: rounding
  // keeps the order of products of positive numbers.
  double squashed = bm25Squash(s.BM25);
  if (s.Coverage <= 0 && s.TagHits <= 0 && squashed <= 0) return 0;
  double base = s.Coverage + tagCredit(s.TagHits) + BM25Weight * squashed;
  return frequency(0) * statusW * maxDecay * base * promotionBonus(recallState{});
}

double RetrievalConfig::standing(const Episode& ep, const recallState& state, Time now) const {
  return frequency(state.Count) * statusWeight(ep.Status) * decay(ep.Timestamp, now) *
         promotionBonus(state);
}

bool RetrievalConfig::shouldPromote(const recallState& state, double score) const {
  return !state.Promoted && state.Count >= MinRecallCount &&
         state.UniqueQueries >= MinUniqueQueries && score >= MinPromotionScore;
}

bool RetrievalConfig::protectedEntry(const recallState& state) const {
  return state.Promoted || state.Count >= std::max<int64_t>(MinRecallCount, 1);
}

int64_t RetrievalConfig::lossQuota(int64_t prior) const {
  double fraction = MaxPriorEntryLossFraction;
  if (prior <= 0 || !(fraction > 0)) return 0;
  if (fraction >= 1) return prior;
  int64_t quota = static_cast<int64_t>(std::floor(fraction * static_cast<double>(prior)));
  return quota == 0 ? 1 : quota;
}

std::vector<std::string> RetrievalConfig::evictionPlan(const std::vector<evictionEntry>& entries,
                                                       int64_t maxVictims) const {
  std::vector<std::string> plan;
  if (maxVictims <= 0) return plan;
  std::vector<const evictionEntry*> pool;
  for (const evictionEntry& e : entries) {
    if (!e.ID.empty() && !e.State.Archived) pool.push_back(&e);
  }
  std::stable_sort(pool.begin(), pool.end(), [](const evictionEntry* a, const evictionEntry* b) {
    double sa = SortKey(a->Standing), sb = SortKey(b->Standing);
    if (sa != sb) return sa < sb;
    if (a->Timestamp != b->Timestamp) return a->Timestamp < b->Timestamp;
    return a->ID < b->ID;
  });
  const auto full = [&] { return static_cast<int64_t>(plan.size()) >= maxVictims; };
  for (const evictionEntry* e : pool) {
    if (full()) break;
    if (!protectedEntry(e->State)) plan.push_back(e->ID);
  }
  int64_t recovered = 0;
  for (const evictionEntry* e : pool) {
    if (full() || recovered >= MaxRecoveredCandidates) break;
    if (protectedEntry(e->State)) {
      plan.push_back(e->ID);
      ++recovered;
    }
  }
  return plan;
}

// ---- terms and coverage ----

std::string lowerText(std::string_view s) {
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

std::vector<std::string> queryTerms(std::string_view q, int maxTerms) {
  const size_t cap = maxTerms > 0 ? static_cast<size_t>(maxTerms) : maxQueryTerms;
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
    if (runes < maxGramRunes) {
      text::AppendRune(&field, text::ToLowerRune(r));
      ++runes;
    }
  }
  flush();
  return terms;
}

bool hasCJK(std::string_view s) {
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
  if (!hasCJK(term)) return pairs;
  std::u32string runes = text::ToRunes(term);
  if (runes.size() > static_cast<size_t>(maxGramRunes)) runes.resize(maxGramRunes);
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

double termCoverage(std::string_view term, std::string_view target) {
  if (term.empty() || target.empty()) return 0;
  return CoverageWithPairs(term, TermPairs(term), target);
}

double meanCoverageLowered(const std::vector<std::string>& terms, std::string_view lowered) {
  if (terms.empty() || lowered.empty()) return 0;
  double sum = 0;
  for (const std::string& t : terms) sum += termCoverage(t, lowered);
  return sum / static_cast<double>(terms.size());
}

double meanCoverage(const std::vector<std::string>& terms, std::string_view text) {
  if (terms.empty() || text.empty()) return 0;
  return meanCoverageLowered(terms, lowerText(text));
}

preparedTerms prepareTerms(const std::vector<std::string>& terms) {
  preparedTerms q;
  q.terms = terms;
  for (const std::string& t : terms) q.pairs.push_back(TermPairs(t));
  return q;
}

matchSignals signalsPrepared(const preparedTerms& q, std::string_view lowered_task,
                             const std::vector<std::string_view>& lowered_tags, double bm25) {
  matchSignals s;
  s.BM25 = bm25;
  if (q.terms.empty()) return s;
  if (!lowered_task.empty()) {
    double sum = 0;
    for (size_t i = 0; i < q.terms.size(); ++i) {
      sum += CoverageWithPairs(q.terms[i], q.pairs[i], lowered_task);
    }
    s.Coverage = sum / static_cast<double>(q.terms.size());
  }
  for (std::string_view tag : lowered_tags) {
    if (s.TagHits >= maxTagHits) break;
    for (const std::string& t : q.terms) {
      if (!t.empty() && Contains(tag, t)) {
        ++s.TagHits;
        break;
      }
    }
  }
  return s;
}

matchSignals signals(const std::vector<std::string>& terms, const Episode& ep, double bm25) {
  std::vector<std::string> lowered;
  std::vector<std::string_view> tags;
  if (!terms.empty()) {
    for (const std::string& t : ep.TagList()) lowered.push_back(lowerText(t));
    tags.assign(lowered.begin(), lowered.end());
  }
  return signalsPrepared(prepareTerms(terms), lowerText(ep.TaskDesc), tags, bm25);
}

// ---- text cutters ----

std::string clipRunes(std::string_view s, int64_t n) {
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

std::string clipBytes(std::string_view s, int64_t max) {
  if (max < 0) max = 0;
  return std::string(text::ClipBytes(s, static_cast<size_t>(max)));
}

}  // namespace talven::memory
