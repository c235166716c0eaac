#include "internal/memory/recall.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/memory/doc_store.h"
#include "internal/memory/episodic.h"
#include "internal/memory/fake_embedder_test_util.h"
#include "internal/memory/lt_test_util.h"
#include "internal/memory/note_store.h"
#include "internal/memory/vector_index.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::memory {
namespace {

class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EpisodicOptions eo;
    eo.log = logs.Logger();
    eo.clock = clock.Func();
    episodic = std::move(*NewEpisodicMemory(dir.path(), eo));
    NoteStoreOptions no;
    no.log = logs.Logger();
    no.clock = clock.Func();
    notes = std::move(*NewNoteStore(dir.path(), no));
    docs = std::move(*NewDocStore(dir.path()));
    index = std::move(*NewVectorIndex(dir.path(), logs.Logger()));
    index->SetEmbedder(embedder);
    index->SetSettings([this] { return semantic; });
    recall = NewRecall(episodic.get(), notes.get(), docs.get(), DefaultRetrievalConfig());
    recall->SetClock(clock.Func());
  }
  void Record(std::string id, std::string task, std::vector<std::string> tags = {}) {
    Episode ep;
    ep.ID = std::move(id);
    ep.TaskDesc = std::move(task);
    ep.Status = "failure";  // weight 1: the retrieval score is the plain coverage
    if (!tags.empty()) ep.Tags = std::move(tags);
    ASSERT_TRUE(episodic->Record(ep));
  }
  // The embedder answers every query with (1, 0); a stored (c, sqrt(1-c²))
  // then matches with cosine c.
  void Semantic(double weight = 0.5) {
    semantic = {true, "", "embed", weight, 0};
    recall->SetSemantic(index.get());
    embedder->SetHook(
        [](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
          return std::vector<std::vector<float>>{{1, 0}};
        });
  }
  void Vector(const std::string& id, double cosine) {
    float c = static_cast<float>(cosine);
    float s = static_cast<float>(std::sqrt(1.0 - double(c) * double(c)));
    ASSERT_TRUE(index->store().Upsert(id, "embed", "h", {c, s}));
  }
  static std::vector<std::string> Sources(const std::vector<RecallHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.Source + ":" + h.ref);
    return out;
  }

  testutil::TempDir dir;
  testutil::LogCapture logs;
  lttest::FakeClock clock;
  std::unique_ptr<EpisodicMemory> episodic;
  std::unique_ptr<NoteStore> notes;
  std::unique_ptr<DocStore> docs;
  std::unique_ptr<VectorIndex> index;
  std::shared_ptr<lttest::FakeEmbedder> embedder = std::make_shared<lttest::FakeEmbedder>();
  SemanticConfig semantic;
  std::unique_ptr<Recall> recall;
};

TEST_F(RecallTest, LimitsAndPerSourceRequests) {
  EXPECT_TRUE(recall->Search("x", 0).empty());
  EXPECT_TRUE(recall->Search("x", -1).empty());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(notes->Append("deploy note " + std::to_string(i), ""));
  EXPECT_EQ(recall->Search("deploy", 200).size(), 50u);

  for (int i = 0; i < 30; ++i) Record("e" + std::to_string(i), "deploy task");
  ASSERT_EQ(recall->Search("deploy", 8).size(), 8u);
  // The scored search was asked for 16 episodes and counted each of them.
  EXPECT_EQ(episodic->Stats().RecallTracked, 16);

  EXPECT_EQ(semanticTopK(SemanticConfig{true, "", "m", 0.5, 0}, 8), 16);
  EXPECT_EQ(semanticTopK(SemanticConfig{true, "", "m", 0.5, 0}, 2), 10);
  EXPECT_EQ(semanticTopK(SemanticConfig{true, "", "m", 0.5, 0}, 50), 50);
  EXPECT_EQ(semanticTopK(SemanticConfig{true, "", "m", 0.5, 7}, 50), 7);
}

TEST_F(RecallTest, BlankQueryGivesRecentItemsByDecayAlone) {
  Semantic();
  Record("old", "old task");
  clock.Advance(hours(24 * 14));
  Record("new", "new task");
  ASSERT_TRUE(notes->Append("a note", "run:r1"));
  ASSERT_TRUE(docs->Put("doc", "text"));
  auto hits = recall->Search("   ", 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(embedder->calls(), 0);
  EXPECT_EQ(episodic->Stats().RecallTracked, 0);
  std::map<std::string, double> score;
  for (const auto& h : hits) score[h.Source + ":" + h.ref] = h.Score;
  EXPECT_DOUBLE_EQ(score["episode:new"], 1.0);
  EXPECT_DOUBLE_EQ(score["episode:old"], 0.5);
  EXPECT_DOUBLE_EQ(score["doc:doc"], 1.0);  // modified "in the future" of the test clock
  auto note = std::find_if(hits.begin(), hits.end(), [](auto& h) { return h.Source == "note"; });
  EXPECT_EQ(note->Title, "笔记（run:r1）");
  EXPECT_DOUBLE_EQ(note->Score, 1.0);
}

TEST_F(RecallTest, LexicalScoresAreCoverageTimesDecay) {
  Record("tagged", "something else", {"postgres"});
  Record("match", "迁移数据库到 postgres");
  ASSERT_TRUE(docs->Put("运维/数据库", "数据库连接失败的处理"));
  ASSERT_TRUE(docs->Put("other", "unrelated"));
  clock.Advance(hours(24 * 14));
  auto hits = recall->Search("postgres 数据库", 10);
  auto names = Sources(hits);
  // Equal scores: the document, written now by the wall clock, is newer.
  EXPECT_EQ(names, (std::vector<std::string>{"doc:运维/数据库", "episode:match"}));
  EXPECT_DOUBLE_EQ(hits[0].Score, 0.5);  // one of two terms; no decay
  EXPECT_EQ(hits[0].Title, "文档: 运维/数据库");
  EXPECT_DOUBLE_EQ(hits[1].Score, 0.5);  // coverage 1, half-life passed
  EXPECT_EQ(hits[1].Title, "任务: 迁移数据库到 postgres");
  // The tag-only episode gave no hit but its recall was counted.
  EXPECT_EQ(episodic->Get("tagged")->RecallCount, 1);
}

TEST_F(RecallTest, SemanticBlendOfTheWorkedCase) {
  Semantic(0.5);
  auto found = *notes->Append("数据库连接失败", "");  // coverage 0.8 of the term below
  auto alone = *notes->Append("数据库连接超时", "");  // 0.8 as well, not in the index
  Vector("note:" + found->ID, 0.9);
  auto hits = recall->Search("数据库连接池", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].ref, found->ID);
  EXPECT_NEAR(hits[0].Score, 0.85, 1e-6);
  EXPECT_EQ(hits[1].ref, alone->ID);
  EXPECT_NEAR(hits[1].Score, 0.4, 1e-12);
  // The semantic part runs under a deadline of its own of 8 seconds.
  ASSERT_TRUE(embedder->last_remaining());
  EXPECT_GT(*embedder->last_remaining(), seconds(7));
  EXPECT_LE(*embedder->last_remaining(), seconds(8));
}

TEST_F(RecallTest, SemanticOnlyHitsNeedALiveRecord) {
  Semantic(0.5);
  Record("e1", "完全不同的任务");
  auto gone = *notes->Append("将被删除", "");
  ASSERT_TRUE(notes->Delete(gone->ID));
  auto kept = *notes->Append("保留的笔记", "");
  ASSERT_TRUE(docs->Put(".hidden/secret", "unlisted"));
  ASSERT_TRUE(docs->Put("listed", "listed text"));
  Vector("episode:e1", 0.8);
  Vector("episode:deleted", 0.99);
  Vector("note:" + gone->ID, 0.99);
  Vector("note:" + kept->ID, 0.7);
  Vector("doc:.hidden/secret", 0.99);
  Vector("doc:listed", 0.6);
  auto hits = recall->Search("?!", 10);  // no lexical terms at all
  EXPECT_EQ(Sources(hits),
            (std::vector<std::string>{"episode:e1", "note:" + kept->ID, "doc:listed"}));
  EXPECT_NEAR(hits[0].Score, 0.4, 1e-6);
  EXPECT_TRUE(hits[0].semanticOnly);
  EXPECT_EQ(hits[2].Title, "文档: listed");
  EXPECT_EQ(episodic->Get("e1")->RecallCount, 1);  // reported to the ledger
}

TEST_F(RecallTest, SemanticOnlyEpisodeOutsideTheCutIsNotReported) {
  Semantic(0.5);
  Record("far", "另一件事");
  Vector("episode:far", 0.35);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notes->Append("deploy " + std::to_string(i), ""));
  auto hits = recall->Search("deploy", 3);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(h.Source, "note");
  EXPECT_EQ(episodic->Get("far")->RecallCount, 0);
}

TEST_F(RecallTest, FailingSemanticSearchLeavesLexicalScores) {
  Semantic(0.5);
  embedder->SetHook([](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return Fail("down");
  });
  ASSERT_TRUE(notes->Append("deploy steps", ""));
  auto hits = recall->Search("deploy", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_DOUBLE_EQ(hits[0].Score, 1.0);
  EXPECT_EQ(index->Status().LastError, "down");
}

TEST_F(RecallTest, TiesSortBySourceThenTitle) {
  std::vector<RecallHit> hits = {{"note", "b", "", 1, {}, "", false},
                                 {"episode", "z", "", 1, {}, "", false},
                                 {"doc", "y", "", 1, {}, "", false},
                                 {"note", "a", "", 1, {}, "", false},
                                 {"note", "c", "", 1, LocalDate(2024, 1, 1), "", false},
                                 {"doc", "x", "", 2, {}, "", false}};
  sortRecallHits(&hits);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.Source + "/" + h.Title);
  EXPECT_EQ(order, (std::vector<std::string>{"doc/x", "note/c", "doc/y", "episode/z", "note/a",
                                             "note/b"}));
}

TEST_F(RecallTest, ContentAndTitlesAreCut) {
  std::string long_task(400, 'q');
  Record("long", long_task);
  ASSERT_TRUE(docs->Put(std::string(60, 'd'), "q " + std::string(500, 'w')));
  auto hits = recall->Search(std::string(long_task), 5);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].Content, std::string(300, 'q') + "…");
  EXPECT_EQ(hits[0].Title, "任务: " + std::string(80, 'q') + "…");
}

TEST_F(RecallTest, LiveSettingsApplyToTheNextSearch) {
  ASSERT_TRUE(notes->Append("deploy", ""));
  clock.Advance(hours(24 * 7));
  EXPECT_NEAR(recall->Search("deploy", 1)[0].Score, std::pow(0.5, 0.5), 1e-12);
  recall->SetConfigSource([] {
    RetrievalConfig c;
    c.HalfLifeDays = 7;
    return c;
  });
  EXPECT_DOUBLE_EQ(recall->Search("deploy", 1)[0].Score, 0.5);
}

TEST_F(RecallTest, WorksWithoutSources) {
  Recall empty(nullptr, nullptr, nullptr, DefaultRetrievalConfig());
  EXPECT_TRUE(empty.Search("anything", 5).empty());
  EXPECT_TRUE(empty.Search("", 5).empty());
}

}  // namespace
}  // namespace talven::memory
