/*
 * Checks search over episodes, notes and documents held in one temporary directory, with a fake
 * clock and a fake embedder in place of real time and a model. The fixture opens the three stores
 * and the vector index and hands the stores to the search object; tests then fill the stores,
 * search, and compare the order, scores and recall counts. Semantic search stays off until
 * Semantic() attaches the index, so it must run before a search that is to use stored vectors.
 * Episodes and notes are dated by the fake clock but documents by the wall clock, which shapes
 * several expected scores.
 */
#include "internal/memory/recall.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/memory/docs/doc_store.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/memory/lt_test_util.h"
#include "internal/memory/vectors/fake_embedder_test_util.h"
#include "internal/memory/vectors/vector_index.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::memory {
namespace {

class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EpisodicOptions eo;
    eo.log = logs_.Logger();
    eo.clock = clock_.Func();
    episodic_ = std::move(*NewEpisodicMemory(dir_.path(), eo));
    NoteStoreOptions no;
    no.log = logs_.Logger();
    no.clock = clock_.Func();
    notes_ = std::move(*NewNoteStore(dir_.path(), no));
    // The document store takes no clock, so advancing clock_ ages episodes and notes but not
    // documents.
    docs_ = std::move(*NewDocStore(dir_.path()));
    index_ = std::move(*NewVectorIndex(dir_.path(), logs_.Logger()));
    index_->SetEmbedder(embedder_);
    // The settings come through a callback, so a later change to semantic_ reaches the index
    // without wiring it again.
    index_->SetSettings([this] { return semantic_; });
    // The search object gets raw pointers; the fixture keeps ownership of the stores.
    recall_ = NewRecall(episodic_.get(), notes_.get(), docs_.get(), DefaultRetrievalConfig());
    recall_->SetClock(clock_.Func());
  }
  void Record(std::string id, std::string task, std::vector<std::string> tags = {}) {
    Episode ep;
    ep.id = std::move(id);
    ep.task_desc = std::move(task);
    ep.status = "failure";  // weight 1: the retrieval score is the plain coverage
    if (!tags.empty()) ep.tags = std::move(tags);
    ASSERT_TRUE(episodic_->Record(ep));
  }
  // The embedder answers every query with (1, 0); a stored (c, sqrt(1-c²))
  // then matches with cosine c.
  void Semantic(double weight = 0.5) {
    // "embed" must equal the name Vector() stores under. The final 0 leaves the number of semantic
    // candidates to be derived from the result limit.
    semantic_ = {true, "", "embed", weight, 0};
    recall_->SetSemantic(index_.get());
    embedder_->SetHook(
        [](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
          return std::vector<std::vector<float>>{{1, 0}};
        });
  }
  // Stores a unit vector, so its dot product with the query's (1, 0) is the cosine itself: 0.6
  // gives (0.6, 0.8). The id carries its source as a prefix, such as "note:" or "episode:".
  void Vector(const std::string& id, double cosine) {
    float c = static_cast<float>(cosine);
    float s = static_cast<float>(std::sqrt(1.0 - double(c) * double(c)));
    ASSERT_TRUE(index_->store().Upsert(id, "embed", "h", {c, s}));
  }
  // Keeps the order of the hits, so one comparison checks both which items came back and how they
  // rank.
  static std::vector<std::string> Sources(const std::vector<RecallHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.source + ":" + h.ref);
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the stores opened in it.
  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  lttest::FakeClock clock_;
  std::unique_ptr<EpisodicMemory> episodic_;
  std::unique_ptr<NoteStore> notes_;
  std::unique_ptr<DocStore> docs_;
  std::unique_ptr<VectorIndex> index_;
  std::shared_ptr<lttest::FakeEmbedder> embedder_ = std::make_shared<lttest::FakeEmbedder>();
  SemanticConfig semantic_;
  // Declared last and so destroyed first, before the stores it points to.
  std::unique_ptr<Recall> recall_;
};

TEST_F(RecallTest, LimitsAndPerSourceRequests) {
  EXPECT_TRUE(recall_->Search("x", 0).empty());
  EXPECT_TRUE(recall_->Search("x", -1).empty());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(notes_->Append("deploy note " + std::to_string(i), ""));
  // All 60 notes match and 200 are asked for, so the 50 is the search's own ceiling.
  EXPECT_EQ(recall_->Search("deploy", 200).size(), 50u);

  for (int i = 0; i < 30; ++i) Record("e" + std::to_string(i), "deploy task");
  // With 30 matching episodes on record, the count of 16 below reflects the number requested,
  // twice the limit of 8, not the number available.
  ASSERT_EQ(recall_->Search("deploy", 8).size(), 8u);
  // The scored search was asked for 16 episodes and counted each of them.
  EXPECT_EQ(episodic_->Stats().recall_tracked, 16);

  // The expected values fit twice the limit, held within 10 and 50: 2 gives 4, raised to 10, and
  // 50 gives 100, cut to 50. A last field above zero replaces the derived number, as 7 does.
  EXPECT_EQ(SemanticTopK(SemanticConfig{true, "", "m", 0.5, 0}, 8), 16);
  EXPECT_EQ(SemanticTopK(SemanticConfig{true, "", "m", 0.5, 0}, 2), 10);
  EXPECT_EQ(SemanticTopK(SemanticConfig{true, "", "m", 0.5, 0}, 50), 50);
  EXPECT_EQ(SemanticTopK(SemanticConfig{true, "", "m", 0.5, 7}, 50), 7);
}

TEST_F(RecallTest, BlankQueryGivesRecentItemsByDecayAlone) {
  // Semantic search is switched on so that the zero embedder calls below show that a blank query
  // skips it.
  Semantic();
  Record("old", "old task");
  // One default half-life, so the old episode decays to 0.5^(14/14) = 0.5.
  clock_.Advance(hours(24 * 14));
  Record("new", "new task");
  ASSERT_TRUE(notes_->Append("a note", "run:r1"));
  ASSERT_TRUE(docs_->Put("doc", "text"));
  auto hits = recall_->Search("   ", 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(embedder_->calls(), 0);
  EXPECT_EQ(episodic_->Stats().recall_tracked, 0);
  // Three items tie at 1.0, so scores are looked up by key instead of position. A missing hit
  // would read as 0 and fail its check.
  std::map<std::string, double> score;
  for (const auto& h : hits) score[h.source + ":" + h.ref] = h.score;
  EXPECT_DOUBLE_EQ(score["episode:new"], 1.0);
  EXPECT_DOUBLE_EQ(score["episode:old"], 0.5);
  EXPECT_DOUBLE_EQ(score["doc:doc"], 1.0);  // modified "in the future" of the test clock
  auto note = std::find_if(hits.begin(), hits.end(), [](auto& h) { return h.source == "note"; });
  EXPECT_EQ(note->title, "笔记（run:r1）");
  EXPECT_DOUBLE_EQ(note->score, 1.0);
}

// The query has two terms. The document holds only the second, (0 + 1) / 2 = 0.5; the matching
// episode holds both but is one half-life old, 1 x 0.5.
TEST_F(RecallTest, LexicalScoresAreCoverageTimesDecay) {
  Record("tagged", "something else", {"postgres"});
  Record("match", "迁移数据库到 postgres");
  ASSERT_TRUE(docs_->Put("运维/数据库", "数据库连接失败的处理"));
  ASSERT_TRUE(docs_->Put("other", "unrelated"));
  clock_.Advance(hours(24 * 14));
  auto hits = recall_->Search("postgres 数据库", 10);
  auto names = Sources(hits);
  // Equal scores: the document, written now by the wall clock, is newer.
  EXPECT_EQ(names, (std::vector<std::string>{"doc:运维/数据库", "episode:match"}));
  EXPECT_DOUBLE_EQ(hits[0].score, 0.5);  // one of two terms; no decay
  EXPECT_EQ(hits[0].title, "文档: 运维/数据库");
  EXPECT_DOUBLE_EQ(hits[1].score, 0.5);  // coverage 1, half-life passed
  EXPECT_EQ(hits[1].title, "任务: 迁移数据库到 postgres");
  // The tag-only episode gave no hit but its recall was counted.
  EXPECT_EQ(episodic_->Get("tagged")->recall_count, 1);
}

// The term has 6 characters and so 5 adjacent pairs, of which each note holds 4: coverage 0.8. At
// weight 0.5 the indexed note scores 0.5 x 0.8 + 0.5 x 0.9 = 0.85; the other has no semantic share
// and keeps 0.5 x 0.8 = 0.4.
TEST_F(RecallTest, SemanticBlendOfTheWorkedCase) {
  Semantic(0.5);
  auto found = *notes_->Append("数据库连接失败", "");  // coverage 0.8 of the term below
  auto alone = *notes_->Append("数据库连接超时", "");  // 0.8 as well, not in the index
  Vector("note:" + found->id, 0.9);
  const SteadyTime before = SteadyClock::now();
  auto hits = recall_->Search("数据库连接池", 10);
  const Duration took = SteadyClock::now() - before;
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].ref, found->id);
  // The looser tolerance allows for the stored vector being float; the second note's score
  // involves no vector.
  EXPECT_NEAR(hits[0].score, 0.85, 1e-6);
  EXPECT_EQ(hits[1].ref, alone->id);
  EXPECT_NEAR(hits[1].score, 0.4, 1e-12);
  // The semantic part runs under a deadline of its own of 8 seconds, set
  // and read within the search, however long a loaded machine makes it.
  ASSERT_TRUE(embedder_->last_remaining());
  EXPECT_GE(*embedder_->last_remaining(), seconds(8) - took);
  EXPECT_LE(*embedder_->last_remaining(), seconds(8));
}

// Vectors can outlast or lack their records. The three at 0.99 would lead the results if the index
// alone decided; they belong to an episode never recorded, a deleted note and an unlisted
// document.
TEST_F(RecallTest, SemanticOnlyHitsNeedALiveRecord) {
  Semantic(0.5);
  Record("e1", "完全不同的任务");
  auto gone = *notes_->Append("将被删除", "");
  ASSERT_TRUE(notes_->Delete(gone->id));
  auto kept = *notes_->Append("保留的笔记", "");
  ASSERT_TRUE(docs_->Put(".hidden/secret", "unlisted"));
  ASSERT_TRUE(docs_->Put("listed", "listed text"));
  Vector("episode:e1", 0.8);
  Vector("episode:deleted", 0.99);
  Vector("note:" + gone->id, 0.99);
  Vector("note:" + kept->id, 0.7);
  Vector("doc:.hidden/secret", 0.99);
  Vector("doc:listed", 0.6);
  // Only separators, so there are no terms, yet the query is not blank and the semantic part still
  // runs. The scores are half the cosines: 0.4, 0.35 and 0.3.
  auto hits = recall_->Search("?!", 10);  // no lexical terms at all
  EXPECT_EQ(Sources(hits),
            (std::vector<std::string>{"episode:e1", "note:" + kept->id, "doc:listed"}));
  EXPECT_NEAR(hits[0].score, 0.4, 1e-6);
  EXPECT_TRUE(hits[0].semantic_only);
  EXPECT_EQ(hits[2].title, "文档: listed");
  EXPECT_EQ(episodic_->Get("e1")->recall_count, 1);  // reported to the ledger
}

// The episode scores 0.5 x 0.35 = 0.175 and each note 0.5 x 1, so the notes fill all three places.
// A semantic-only episode is counted as recalled only if it survives that cut.
TEST_F(RecallTest, SemanticOnlyEpisodeOutsideTheCutIsNotReported) {
  Semantic(0.5);
  Record("far", "另一件事");
  Vector("episode:far", 0.35);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notes_->Append("deploy " + std::to_string(i), ""));
  auto hits = recall_->Search("deploy", 3);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(h.source, "note");
  EXPECT_EQ(episodic_->Get("far")->recall_count, 0);
}

TEST_F(RecallTest, FailingSemanticSearchLeavesLexicalScores) {
  Semantic(0.5);
  // Replaces the hook that Semantic() installed.
  embedder_->SetHook(
      [](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
        return Fail("down");
      });
  ASSERT_TRUE(notes_->Append("deploy steps", ""));
  auto hits = recall_->Search("deploy", 5);
  ASSERT_EQ(hits.size(), 1u);
  // The lexical score is kept whole; blending with a semantic share of zero would have given 0.5.
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  EXPECT_EQ(index_->Status().last_error, "down");
}

// The order is higher score, then newer time, then source, then title. note/c comes before doc/y
// because a real date ranks ahead of a zero time; the remaining ties go doc, episode, note.
TEST_F(RecallTest, TiesSortBySourceThenTitle) {
  std::vector<RecallHit> hits = {{"note", "b", "", 1, {}, "", false},
                                 {"episode", "z", "", 1, {}, "", false},
                                 {"doc", "y", "", 1, {}, "", false},
                                 {"note", "a", "", 1, {}, "", false},
                                 {"note", "c", "", 1, LocalDate(2024, 1, 1), "", false},
                                 {"doc", "x", "", 2, {}, "", false}};
  SortRecallHits(&hits);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.source + "/" + h.title);
  EXPECT_EQ(order, (std::vector<std::string>{"doc/x", "note/c", "doc/y", "episode/z", "note/a",
                                             "note/b"}));
}

// The query is cut to a term of 32 q's, which the task contains but the document, with a single q,
// does not. The "…" comes on top of the 300 and 80 characters kept.
TEST_F(RecallTest, ContentAndTitlesAreCut) {
  std::string long_task(400, 'q');
  Record("long", long_task);
  ASSERT_TRUE(docs_->Put(std::string(60, 'd'), "q " + std::string(500, 'w')));
  auto hits = recall_->Search(std::string(long_task), 5);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].content, std::string(300, 'q') + "…");
  EXPECT_EQ(hits[0].title, "任务: " + std::string(80, 'q') + "…");
}

// Seven days is half of the default half-life, 0.5^(7/14) or about 0.707, and exactly one
// half-life once the source returns 7.
TEST_F(RecallTest, LiveSettingsApplyToTheNextSearch) {
  ASSERT_TRUE(notes_->Append("deploy", ""));
  clock_.Advance(hours(24 * 7));
  EXPECT_NEAR(recall_->Search("deploy", 1)[0].score, std::pow(0.5, 0.5), 1e-12);
  recall_->SetConfigSource([] {
    RetrievalConfig c;
    c.half_life_days = 7;
    return c;
  });
  EXPECT_DOUBLE_EQ(recall_->Search("deploy", 1)[0].score, 0.5);
}

// Null stores must be tolerated on both paths, the term search and the blank query's listing.
TEST_F(RecallTest, WorksWithoutSources) {
  Recall empty(nullptr, nullptr, nullptr, DefaultRetrievalConfig());
  EXPECT_TRUE(empty.Search("anything", 5).empty());
  EXPECT_TRUE(empty.Search("", 5).empty());
}

}  // namespace
}  // namespace talven::memory
