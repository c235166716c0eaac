/*
 * Pins the numbers and orderings that memory retrieval is built on, mostly with tables of inputs
 * and exact results. The tests follow one path: a query is split into terms, the terms are
 * measured against an episode's text and tags, and those signals are combined with status, age and
 * recall history into a score. Later tests check how recall history and scores decide promotion,
 * protection and eviction, and how configuration values are repaired before use. The last ones
 * cover candidate limits and the text helpers. Nothing here touches disk, and times are passed in
 * as fixed values, so results don't depend on the clock.
 */
#include "internal/memory/retrieval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/memory/retrieval_terms.h"

namespace talven::memory {
namespace {

using Terms = std::vector<std::string>;

// Terms are cut before duplicates are dropped, which the long-word case shows: three words
// collapse into one entry. Underscore and the middle dot split words just as spaces do, and a
// maximum of 0 means 8 terms. Lowercasing goes character by character, so a final capital sigma
// becomes σ rather than the word-final form.
TEST(QueryTermsTest, SplitsLowersCutsAndDeduplicates) {
  // 26 lowercase plus 14 uppercase letters make 40 characters. Lowered and cut to 32 they equal
  // the string below, which is exactly 32 long.
  const std::string forty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  const std::string cut = "abcdefghijklmnopqrstuvwxyzabcdef";
  struct Case {
    std::string q;
    int max;
    Terms want;
  } cases[] = {
      {"Hello, WORLD! hello", 8, {"hello", "world"}},
      {"数据库连接失败了吗？", 8, {"数据库连接失败了吗"}},
      {"a+b=c", 8, {"a", "b", "c"}},
      {"   ", 8, {}},
      {"?!…「」", 8, {}},
      {forty + " " + cut + " " + cut + "zzzz", 8, {cut}},
      {"t1 t2 t3 t4 t5 t6 t7 t8 t9", 0, {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}},
      {"t1 t2 t3", 2, {"t1", "t2"}},
      {"snake_case x·y", 8, {"snake", "case", "x", "y"}},
      {"ΣΊΣΥΦΟΣ Straße", 8, {"σίσυφοσ", "straße"}},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryTerms(c.q, c.max), c.want) << c.q;
}

// A term found whole in the target counts 1. Otherwise a term with CJK characters scores the share
// of its adjacent character pairs that occur: 数据库 has the pairs 数据 and 据库, and 连接数据 holds just the
// first, giving 1/2. The five-character term has four pairs, of which 数据库 holds two, again 0.5.
TEST(CoverageTest, WholeTermsAndCharacterPairs) {
  struct Case {
    std::string term, target;
    double want;
  } cases[] = {
      {"disk", "the disk is full", 1},
      {"disk", "", 0},
      {"", "anything", 0},
      {"数据库", "连接数据", 0.5},
      {"ab", "xyz", 0},
      {"数据", "数", 0},
      {"abc", "xab", 0},                // no CJK: no pair coverage
      {"数据库x", "数据 据库 库x", 1},  // every pair found, CJK or not
      {"数据库连接", "数据库", 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(TermCoverage(c.term, c.target), c.want) << c.term << " in " << c.target;
  }
  // The target is lowered before matching, so DISK counts as 1 and memory as 0, for a mean of 0.5.
  // An empty term list gives 0 instead of dividing by zero.
  EXPECT_DOUBLE_EQ(MeanCoverage({"disk", "memory"}, "DISK full"), 0.5);
  EXPECT_DOUBLE_EQ(MeanCoverage({}, "disk"), 0);
  EXPECT_DOUBLE_EQ(MeanCoverage({"disk"}, ""), 0);
}

// All three tags contain the term once lowered, yet the count stops at 2.
TEST(SignalsTest, TagHitsStopAtTwoAndTagMustContainTerm) {
  Episode ep;
  ep.task_desc = "Import the DATA file";
  ep.tags = std::vector<std::string>{"Data", "database", "DATASET"};
  MatchSignals s = Signals({"data"}, ep, -2);
  EXPECT_DOUBLE_EQ(s.coverage, 1);
  EXPECT_EQ(s.tag_hits, 2);
  EXPECT_DOUBLE_EQ(s.bm25, -2);

  ep.tags = std::vector<std::string>{"da"};
  EXPECT_EQ(Signals({"data"}, ep, 0).tag_hits, 0);  // the term is not inside the tag

  // Without terms there is no text or tag evidence, but the rank handed in still passes through
  // unchanged.
  s = Signals({}, ep, -1);
  EXPECT_EQ(s.coverage, 0);
  EXPECT_EQ(s.tag_hits, 0);
  EXPECT_DOUBLE_EQ(s.bm25, -1);
}

// Builds the smallest episode that scoring needs: status and timestamp decide the result, the id
// is fixed.
Episode At(std::string status, Time ts) {
  Episode ep;
  ep.id = "e";
  ep.status = std::move(status);
  ep.timestamp = ts;
  return ep;
}

// The score is the sum of the match signals times factors for status, age and recalls. Success
// weighs 1.2, partial 1.1 and failure 1.0; age halves the result every 14 days. Three recalls with
// promotion give 1.2 * 1.2 * 1.15 = 1.656. One tag hit adds 0.5 and tags add at most 1.0, so the
// partial case is 1.1 * (0.5 + 0.3 * 0.5) = 0.715. With no signal at all the sum is 0, and no
// factor can lift it.
TEST(ScoreTest, WorkedNumbers) {
  const RetrievalConfig cfg = DefaultRetrievalConfig();
  const Time now = FromUnix(1'700'000'000);
  const RecallState fresh;
  RecallState promoted3;
  promoted3.count = 3;
  promoted3.promoted = true;
  struct Case {
    const char* name;
    MatchSignals sig;
    Episode ep;
    RecallState state;
    double want;
  } cases[] = {
      {"success, age 0, coverage 1", {1, 0, 0}, At("success", now), fresh, 1.2},
      {"same at 14 days", {1, 0, 0}, At("success", now - hours(14 * 24)), fresh, 0.6},
      {"promoted, 3 recalls", {1, 0, 0}, At("success", now), promoted3, 1.2 * 1.2 * 1.15},
      {"nothing matched", {0, 0, 0}, At("success", now), promoted3, 0},
      {"positive rank only", {0, 0, 2}, At("success", now), promoted3, 0},
      {"partial, rank -1, one tag", {0, 1, -1}, At("partial", now), fresh, 1.1 * (0.5 + 0.3 * 0.5)},
      {"failure, three tag hits cap", {0.5, 3, 0}, At("failure", now), fresh, 0.5 + 1.0},
      {"zero timestamp does not decay", {1, 0, 0}, At("", kZeroTime), fresh, 1.0},
      {"future timestamp does not decay", {1, 0, 0}, At("", now + hours(1)), fresh, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(cfg.Score(c.sig, c.ep, c.state, now), c.want, 1e-12) << c.name;
    // The bound a search skips candidates on, from the signals alone.
    if (c.state.count == 0 && !c.state.promoted) {
      // The ceiling takes the largest status weight and a factor of 1, so it is compared just for
      // cases without recalls or promotion, which would multiply the score further.
      EXPECT_LE(cfg.Score(c.sig, c.ep, c.state, now), cfg.ScoreCeiling(c.sig, MaxStatusWeight(), 1))
          << c.name;
    }
  }
  // The bound holds only if no status outweighs the maximum, including the empty one and one in
  // unexpected case.
  for (const char* status : {"success", "partial", "failure", "", "SUCCESS"}) {
    EXPECT_LE(StatusWeight(status), MaxStatusWeight()) << status;
  }
  // A negative rank r becomes |r| / (1 + |r|): 1/2 for -1 and 3/4 for -3. A positive rank counts
  // as no match.
  EXPECT_DOUBLE_EQ(BM25Squash(-1), 0.5);
  EXPECT_DOUBLE_EQ(BM25Squash(-3), 0.75);
  EXPECT_DOUBLE_EQ(BM25Squash(0.5), 0);
  // The factor is 1 + 0.1 * log2(1 + count), with the count capped at 32. Three recalls give 1 +
  // 0.1 * 2 = 1.2, and 1000 recalls give the same as 32.
  EXPECT_DOUBLE_EQ(cfg.Frequency(1), 1.1);
  EXPECT_NEAR(cfg.Frequency(3), 1.2, 1e-12);
  EXPECT_DOUBLE_EQ(cfg.Frequency(1000), 1 + 0.1 * std::log2(33));
  EXPECT_DOUBLE_EQ(cfg.Frequency(0), 1);
  // Standing needs no query: 28 days are two half-lives, so the success weight, recall factor and
  // boost are scaled by 0.25, about 0.414 in all.
  EXPECT_NEAR(cfg.Standing(At("success", now - hours(28 * 24)), promoted3, now),
              1.2 * 1.2 * 0.25 * 1.15, 1e-12);
}

// Each field has its own repair rule. A negative weight becomes 0 and a boost below 1 becomes 1,
// while negative counts such as the unique-query minimum return to their defaults. An explicit 0
// for the recall minimum is kept, and an infinite loss fraction also passes through.
TEST(RetrievalConfigTest, Normalisation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  RetrievalConfig c;
  c.half_life_days = inf;
  c.bm25_weight = -1;
  c.recall_weight = nan;
  c.promotion_boost = 0.5;
  c.min_recall_count = 0;
  c.min_unique_queries = -1;
  c.min_promotion_score = nan;
  c.max_entries = -5;
  c.max_prior_entry_loss_fraction = inf;
  c.max_recovered_candidates = -1;
  RetrievalConfig n = c.normalized();
  EXPECT_EQ(n.half_life_days, 14);
  EXPECT_EQ(n.bm25_weight, 0);
  EXPECT_EQ(n.recall_weight, 0);
  EXPECT_EQ(n.promotion_boost, 1);
  EXPECT_EQ(n.min_recall_count, 0);
  EXPECT_EQ(n.min_unique_queries, 3);
  EXPECT_EQ(n.min_promotion_score, 0.75);
  EXPECT_EQ(n.max_entries, 0);
  EXPECT_EQ(n.max_prior_entry_loss_fraction, inf);
  EXPECT_EQ(n.max_recovered_candidates, 20);

  // A present but empty section.
  RetrievalConfig e = RetrievalConfig::FromJSON(json::Map::object()).normalized();
  // Half-life, weights and boost come back as defaults when absent, but absent thresholds and the
  // loss fraction stay 0, which differs from having no section and using the default
  // configuration.
  EXPECT_EQ(e.half_life_days, 14);
  EXPECT_EQ(e.bm25_weight, 0.3);
  EXPECT_EQ(e.recall_weight, 0.1);
  EXPECT_EQ(e.promotion_boost, 1.15);
  EXPECT_EQ(e.min_recall_count, 0);
  EXPECT_EQ(e.min_promotion_score, 0);
  EXPECT_EQ(e.max_prior_entry_loss_fraction, 0);

  // Keys match without regard to case. A string where a number belongs leaves the weight at 0,
  // seen here because this value is not normalised.
  auto section = json::Parse(R"({"Half_Life_Days": 7, "max_entries": 100, "bm25_weight": "x"})");
  ASSERT_TRUE(section);
  RetrievalConfig h = RetrievalConfig::FromJSON(*section);
  EXPECT_EQ(h.half_life_days, 7);
  EXPECT_EQ(h.max_entries, 100);
  EXPECT_EQ(h.bm25_weight, 0);
  // The text is compared whole, so the order of the members is part of what is pinned.
  EXPECT_EQ(json::Marshal(DefaultRetrievalConfig().ToJSON()),
            R"({"half_life_days":14,"bm25_weight":0.3,"recall_weight":0.1,)"
            R"("promotion_boost":1.15,"min_recall_count":3,"min_unique_queries":3,)"
            R"("min_promotion_score":0.75,"max_entries":0,"max_prior_entry_loss_fraction":0.25,)"
            R"("max_recovered_candidates":20})");
}

// Promotion needs 3 recalls, 3 distinct queries and a score of at least 0.75, all inclusive, and
// an entry already promoted is never promoted again.
TEST(PromotionTest, ThresholdsAndProtection) {
  RetrievalConfig cfg = DefaultRetrievalConfig();
  RecallState s;
  s.count = 3;
  s.unique_queries = 3;
  EXPECT_TRUE(cfg.ShouldPromote(s, 0.75));
  EXPECT_FALSE(cfg.ShouldPromote(s, 0.74));
  s.unique_queries = 2;
  EXPECT_FALSE(cfg.ShouldPromote(s, 1));
  s.unique_queries = 3;
  s.promoted = true;
  EXPECT_FALSE(cfg.ShouldPromote(s, 1));

  RetrievalConfig zero;  // 0 thresholds always pass
  EXPECT_TRUE(zero.ShouldPromote(RecallState{}, 0));
  EXPECT_FALSE(zero.ProtectedEntry(RecallState{}));  // max(0, 1) recalls protect
  RecallState once;
  once.count = 1;
  EXPECT_TRUE(zero.ProtectedEntry(once));
  EXPECT_FALSE(cfg.ProtectedEntry(once));
  EXPECT_TRUE(cfg.ProtectedEntry(s));
}

// The quota is the fraction of the entries rounded down, but at least 1 when both are above zero:
// 10 * 0.25 gives 2, and 3 * 0.25 = 0.75 gives 1. A fraction above 1 cannot exceed the number of
// entries.
TEST(EvictionTest, LossQuota) {
  RetrievalConfig cfg = DefaultRetrievalConfig();
  EXPECT_EQ(cfg.LossQuota(10), 2);
  EXPECT_EQ(cfg.LossQuota(3), 1);
  EXPECT_EQ(cfg.LossQuota(0), 0);
  cfg.max_prior_entry_loss_fraction = 0;
  EXPECT_EQ(cfg.LossQuota(10), 0);
  cfg.max_prior_entry_loss_fraction = 1.5;
  EXPECT_EQ(cfg.LossQuota(10), 10);
}

// Unprotected entries go first, by lowest score, then oldest time, then id, which is why b
// precedes u-new. Protected entries follow even when their score is lower, as p1 at 0.1 shows.
// Entries with an empty id or already archived are never planned.
TEST(EvictionTest, PlanOrderProtectionAndRecovery) {
  const Time t0 = FromUnix(1'000'000);
  RecallState prot;
  prot.count = 5;
  RecallState archived;
  archived.archived = true;
  std::vector<EvictionEntry> entries = {
      {"p1", 0.1, t0, prot},  {"u-new", 0.5, t0 + seconds(9), {}},
      {"u-old", 0.5, t0, {}}, {"b", 0.5, t0 + seconds(9), {}},
      {"", 0.0, t0, {}},      {"gone", 0.0, t0, archived},
      {"p2", 0.2, t0, prot},
  };
  RetrievalConfig cfg = DefaultRetrievalConfig();
  using IDs = std::vector<std::string>;
  EXPECT_EQ(cfg.EvictionPlan(entries, 0), IDs{});
  EXPECT_EQ(cfg.EvictionPlan(entries, 2), (IDs{"u-old", "b"}));
  EXPECT_EQ(cfg.EvictionPlan(entries, 5), (IDs{"u-old", "b", "u-new", "p1", "p2"}));
  // The cap applies to protected entries alone, so the plan may come out shorter than the 5 asked
  // for.
  cfg.max_recovered_candidates = 1;
  EXPECT_EQ(cfg.EvictionPlan(entries, 5), (IDs{"u-old", "b", "u-new", "p1"}));

  std::vector<EvictionEntry> all_protected = {
      {"a", 0.3, t0, prot}, {"b", 0.1, t0, prot}, {"c", 0.2, t0, prot}};
  // With no recovery allowed, a store of protected entries yields nothing to evict, whatever was
  // asked.
  cfg.max_recovered_candidates = 0;
  EXPECT_EQ(cfg.EvictionPlan(all_protected, 3), IDs{});
  cfg.max_recovered_candidates = 20;
  EXPECT_EQ(cfg.EvictionPlan(all_protected, 2), (IDs{"b", "c"}));
}

// The limit is eight times the request, held between 32 and 200: 5 gives 40, 1 gives 32. The last
// case would overflow if multiplied first.
TEST(CandidateLimitTest, Bounds) {
  EXPECT_EQ(CandidateLimit(0), 32);
  EXPECT_EQ(CandidateLimit(1), 32);
  EXPECT_EQ(CandidateLimit(5), 40);
  EXPECT_EQ(CandidateLimit(25), 200);
  EXPECT_EQ(CandidateLimit(int64_t{1} << 62), 200);
}

TEST(TextTest, CJKAndCutters) {
  EXPECT_TRUE(HasCjk("disk 数据"));
  EXPECT_TRUE(HasCjk("\U00020000"));
  EXPECT_FALSE(HasCjk("disk ひらがな"));  // kana lie outside the ranges

  // 299 letters plus é are 300 characters but 301 bytes, so this passes only when characters are
  // counted.
  const std::string s300 = std::string(299, 'a') + "é";
  EXPECT_EQ(ClipRunes(s300, 300), s300);
  EXPECT_EQ(ClipRunes(s300 + "b", 300), s300 + "…");
  // The literal is in two pieces because c and d are hex digits and would otherwise be read as
  // part of the escape.
  EXPECT_EQ(ClipRunes("ab\xff"
                      "cd",
                      3),
            "ab\xEF\xBF\xBD…");  // invalid byte comes out as U+FFFD

  EXPECT_EQ(ClipBytes("ab数c", 4), "ab");  // max falls inside the 3-byte character
  EXPECT_EQ(ClipBytes("ab数c", 5), "ab数");
  EXPECT_EQ(ClipBytes("abc", 10), "abc");
  EXPECT_EQ(LowerText("ÄB\xff"), "äb\xEF\xBF\xBD");
}

}  // namespace
}  // namespace talven::memory
