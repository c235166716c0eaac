/*
 * Checks the reflector at two levels: the exposed steps on literal messages and a hand-built
 * pattern, and whole analyses over an in-memory episode store. The fake store fixes one instant,
 * which both dates its episodes and serves as the reflector's clock in the analysis test, so ages
 * and scores come out exact. Episodes must be added before the analysis that should see them.
 */
#include "internal/reflector/reflector.h"

#include <gtest/gtest.h>

#include "internal/memory/episodic/episodic.h"
#include "internal/testutil/log_capture.h"

namespace talven::reflector {
namespace {

// Episodes held in memory; List filters by the window it is asked for.
class FakeEpisodes : public memory::EpisodicStore {
 public:
  Status Append(const Context&, const memory::Episode& ep) override {
    eps.push_back(std::make_shared<memory::Episode>(ep));
    return OK();
  }
  Result<int64_t> Count(const Context&) override { return static_cast<int64_t>(eps.size()); }
  Result<std::vector<memory::EpisodePtr>> List(const Context&, int64_t start,
                                               int64_t end) override {
    // Switched on by a test to make the listing fail; the other methods ignore the flag.
    if (fail) return Fail("disk gone");
    std::vector<memory::EpisodePtr> out;
    for (const auto& e : eps) {
      int64_t t = UnixSeconds(e->timestamp);
      // Both ends of the window are inclusive, in whole seconds.
      if (t >= start && t <= end) out.push_back(e);
    }
    return out;
  }
  Result<std::vector<memory::Episode>> Search(const Context&, std::string_view, int64_t) override {
    return std::vector<memory::Episode>{};
  }

  // One episode of this status, ago before now, whose only tool call
  // answered result.
  void Add(std::string status, std::string result, Duration ago, Duration took = Duration(0),
           std::vector<std::string> tags = {}) {
    memory::Episode ep;
    // Numbered by position, so ids start again at ep-0 once eps has been cleared.
    ep.id = "ep-" + std::to_string(eps.size());
    ep.task_desc = "task";
    ep.status = std::move(status);
    ep.tool_chain = std::vector<memory::ToolCallRecord>{{.tool = "t", .result = std::move(result)}};
    ep.tags = std::move(tags);
    ep.duration = took;
    ep.timestamp = now - ago;
    eps.push_back(std::make_shared<memory::Episode>(std::move(ep)));
  }

  // Taken once at construction. Add counts back from it and the analysis test hands it to the
  // reflector, so time passing during the test does not shift a score.
  Time now = Now();
  bool fail = false;
  std::vector<memory::EpisodePtr> eps;
};

TEST(ReflectorTest, SignaturesAndCategories) {
  struct Case {
    std::string a, b;  // messages that must share a signature
    std::string signature;
    std::string category;
  } cases[] = {
      {"fetch failed: connection refused on port 8080",
       "fetch failed: connection refused on port 9",
       "fetch failed: connection refused on port <num>", "network"},
      {"job 123e4567-e89b-12d3-a456-426614174000 invalid",
       "job 00000000-0000-0000-0000-000000000000 invalid", "job <uuid> invalid", "validation"},
      {"GET https://example.com/a/b?x=1 not found", "GET http://other.org/z not found",
       "get <url> not found", "not_found"},
      {"open /var/lib/x.db: Permission denied", "open /tmp/y: Permission denied",
       "open <path>: permission denied", "permission"},
      {"connection refused: context deadline exceeded", "connection refused: context canceled", "",
       "timeout"},
      {"  Disk FULL  ", "disk full", "disk full", "resource"},
      {"task failed", "task failed", "task failed", "unknown"},
  };
  for (const Case& c : cases) {
    // An empty signature reverses the expectation: the two messages must then differ. "deadline
    // exceeded" and "canceled" stay apart as signatures, although the first still has to be
    // categorised as timeout.
    EXPECT_EQ(NormalizeError(c.a) == NormalizeError(c.b), !c.signature.empty()) << c.a;
    if (!c.signature.empty()) {
      EXPECT_EQ(NormalizeError(c.a), c.signature);
    }
    EXPECT_EQ(CategorizeError(c.a), c.category) << c.a;
  }
  // The cut falls on a character boundary: 199 ASCII bytes, then "é" (2 bytes).
  std::string long_msg = std::string(199, 'x') + "é" + "tail";
  // The message reaches 201 bytes with the "é", so a cut at 200 would split it; the whole
  // character goes and 199 bytes remain.
  EXPECT_EQ(NormalizeError(long_msg), std::string(199, 'x'));
}

TEST(ReflectorTest, AnalysisGroupsScoresAndReplacesTheStore) {
  testutil::ScopedLogCapture cap;
  FakeEpisodes store;
  // The step numbers 0 to 9 all normalise to "<num>", so these ten form a single group.
  for (int i = 0; i < 10; ++i) {
    store.Add("failure", "error: out of memory at step " + std::to_string(i),
              std::chrono::hours(24), std::chrono::seconds(60));
  }
  // The result mentions neither "error" nor "fail", so the message falls back to "task failed",
  // which is the signature expected below.
  for (int i = 0; i < 3; ++i) store.Add("failure", "all good", std::chrono::hours(48));
  store.Add("failure", "error: out of memory", std::chrono::hours(1), Duration(0),
            {"stopped:user"});                                               // never counted
  store.Add("success", "error: out of memory", std::chrono::hours(1));       // not a failure
  store.Add("failure", "error: out of memory", std::chrono::hours(24 * 8));  // outside window
  store.Add("failure", "error: disk full", std::chrono::hours(1));           // group of 2

  Reflector r(&store, Config{.min_cluster_size = 3, .max_pattern_age = std::chrono::hours(24 * 7)},
              [&] { return store.now; });
  auto got = r.AnalyzeFailures(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Three groups are opened, but the disk full signature occurs only once, below the minimum of 3.
  ASSERT_EQ(got->size(), 2u);
  const FailurePattern& res = *(*got)[0];
  EXPECT_EQ(res.id, "pattern-1");
  EXPECT_EQ(res.error_category, "resource");
  EXPECT_EQ(res.frequency, 10);
  // Ten failures give 40, an age of one day 30 - 5 = 25, a mean of 60 s the full 15, and the
  // resource category 15: 95 in all.
  EXPECT_NEAR(res.impact_score, 40 + 25 + 15 + 15, 0.01);
  EXPECT_EQ(res.root_causes.at(0).description, "System resource limits reached");
  EXPECT_EQ(res.suggested_patch->type, "fallback");
  const FailurePattern& unknown = *(*got)[1];
  EXPECT_EQ(unknown.id, "pattern-2");
  EXPECT_EQ(unknown.signature, "task failed");
  EXPECT_EQ(unknown.error_category, "unknown");
  // Three failures give 12, two days of age 30 - 10 = 20, no duration 0, and the unknown category
  // 5: 37 in all.
  EXPECT_NEAR(unknown.impact_score, 12 + 20 + 0 + 5, 0.01);
  EXPECT_EQ(unknown.suggested_patch->type, "code");
  EXPECT_EQ(r.GetTopPatterns(10).size(), 2u);
  EXPECT_EQ(r.GetTopPatterns(1).at(0)->id, "pattern-1");
  // Compares the whole text, so it also fixes the order in which the keys are written.
  EXPECT_EQ(json::Marshal(unknown.ToJSON()["root_causes"]),
            R"([{"description":"Unknown error pattern requires manual investigation",)"
            R"("confidence":0.3,"evidence":["No matching category"]}])");

  // A later analysis replaces the whole store; a store error keeps it.
  store.eps.clear();
  // Two failures stay below the minimum of 3, so this analysis finds failures but keeps no
  // pattern: it stores an empty list and logs a count of 0.
  for (int i = 0; i < 2; ++i) store.Add("failure", "error: timeout", std::chrono::hours(1));
  got = r.AnalyzeFailures(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(r.GetPatterns().empty());
  EXPECT_EQ(cap.log->With("reflector: found failure patterns").back()["count"], 0);
  store.fail = true;
  got = r.AnalyzeFailures(Context::Background());
  ASSERT_FALSE(got.has_value());
  // The store's own message comes after the prefix added by the analysis.
  EXPECT_EQ(got.error().message(), "list episodes: disk gone");
}

TEST(ReflectorTest, LongTimeoutsGetASecondCauseAndOldPatternsNoRecency) {
  FailurePattern p;
  p.error_category = "timeout";
  p.frequency = 1;
  // Exactly 30 s is not above the threshold, so the second cause appears only at 31 s.
  p.occurrences = {FailureRecord{.duration = std::chrono::seconds(30)}};
  EXPECT_EQ(IdentifyRootCauses(p).size(), 1u);
  p.occurrences[0].duration = std::chrono::seconds(31);
  EXPECT_EQ(IdentifyRootCauses(p).size(), 2u);
  Time now = Now();
  // Six days cost 6 * 5 = 30 points, just using up the recency share.
  p.last_seen = now - std::chrono::hours(24 * 6);
  // One failure gives 4, recency 0, 31 s of duration 7.75 and the timeout category 12: 23.75 in
  // all.
  EXPECT_NEAR(CalculateImpact(p, now), 4 + 0 + 31.0 / 60 * 15 + 12, 1e-9);
}

}  // namespace
}  // namespace talven::reflector
