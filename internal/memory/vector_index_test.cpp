/*
 * Runs a VectorIndex over episodic, note and document stores in a temporary directory, with a fake
 * embedder in place of a provider. The refresh tests write sources, run a refresh to its end, then
 * read Status and the texts the embedder received. The search tests skip the refresh: they put
 * rows straight into the index's store and let a hook choose the query vector. Settings reach the
 * index through a callback on a mutex-guarded field, so a test can change them while the index is
 * open. The first two tests need no index and cover the settings and the vector ids.
 */
#include "internal/memory/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/memory/doc_store.h"
#include "internal/memory/episodic.h"
#include "internal/memory/fake_embedder_test_util.h"
#include "internal/memory/note_store.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::memory {
namespace {

TEST(SemanticConfigTest, Normalized) {
  struct Case {
    double weight;
    int64_t top_k;
    double want_weight;
    int64_t want_top_k;
  };
  // Weights of zero or less become the default 0.5, while positive ones are clamped to 0.05 to 1,
  // so 0.01 gives 0.05 and 3 gives 1. For top_k a negative becomes 0, 80 is cut to 50, and 7
  // stays.
  for (const Case& c : std::vector<Case>{{0, 0, 0.5, 0},
                                         {0.01, -4, 0.05, 0},
                                         {3, 80, 1, 50},
                                         {-1, 7, 0.5, 7},
                                         {0.3, 50, 0.3, 50}}) {
    SemanticConfig in{true, "  ", " m ", c.weight, c.top_k};
    SemanticConfig out = in.Normalized();
    EXPECT_EQ(out.Weight, c.want_weight) << c.weight;
    EXPECT_EQ(out.TopK, c.want_top_k) << c.top_k;
    EXPECT_EQ(out.Provider, "");
    EXPECT_EQ(out.Model, "m");
    EXPECT_TRUE(out.Enabled);
  }
  // Empty strings and a zero top_k are left out of the JSON, whereas enabled and weight are
  // written even when false or default.
  EXPECT_EQ(json::Marshal(SemanticConfig{false, "", "", 0.5, 0}.ToJSON()),
            R"({"enabled":false,"weight":0.5})");
  // Keys match whatever their case. The absent weight becomes 0.5 through Normalized.
  auto parsed = SemanticConfig::FromJSON(*json::Parse(R"({"Enabled":true,"MODEL":"e"})"));
  EXPECT_TRUE(parsed.Ready());
  EXPECT_EQ(parsed.Normalized().Weight, 0.5);
}

TEST(VecIDTest, SplitAndHash) {
  std::string kind, ref;
  // The split is at the first colon, so a ref may itself contain colons.
  EXPECT_TRUE(splitVecID("doc:a:b", &kind, &ref));
  EXPECT_EQ(kind, "doc");
  EXPECT_EQ(ref, "a:b");
  // In order: no colon, an empty kind, an empty ref, an unknown kind, and nothing at all.
  for (std::string bad : {"doc", ":x", "note:", "file:x", ""}) {
    EXPECT_FALSE(splitVecID(bad, &kind, &ref)) << bad;
  }
  // The literal pins the exact output, so a change to the hash shows up here even when hashes
  // still differ from each other.
  EXPECT_EQ(vecHash("m", "hello"), "ceeefc2ffbf7e824321da8464fe34abe");
  EXPECT_NE(vecHash("m2", "hello"), vecHash("m", "hello"));
}

class VectorIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EpisodicOptions eo;
    eo.log = logs.Logger();
    episodic = std::move(*NewEpisodicMemory(dir.path(), eo));
    NoteStoreOptions no;
    no.log = logs.Logger();
    notes = std::move(*NewNoteStore(dir.path(), no));
    docs = std::move(*NewDocStore(dir.path()));
    // Opened last, because OpenIndex hands the index raw pointers to the three stores above.
    index = OpenIndex();
  }
  std::unique_ptr<VectorIndex> OpenIndex() {
    auto idx = NewVectorIndex(dir.path(), logs.Logger());
    EXPECT_TRUE(idx) << idx.error().message();
    (*idx)->SetSources(episodic.get(), notes.get(), docs.get());
    (*idx)->SetEmbedder(embedder);
    (*idx)->SetSettings([this] {
      // The same lock as in Configure, so a change of settings is not read half written.
      std::lock_guard lock(mu);
      return settings;
    });
    return std::move(*idx);
  }
  void Configure(SemanticConfig c) {
    std::lock_guard lock(mu);
    settings = c;
  }
  // Runs one refresh to its end.
  void Refresh() {
    // This reports only a refusal to start. A failure during the run itself shows up in
    // Status().LastError.
    auto st = index->StartRefresh();
    ASSERT_TRUE(st) << st.error().message();
    index->WaitRefresh();
  }
  static Episode Ep(std::string id, std::string task, std::vector<std::string> tags = {}) {
    Episode ep;
    ep.ID = std::move(id);
    ep.TaskDesc = std::move(task);
    ep.Status = "success";
    if (!tags.empty()) ep.Tags = std::move(tags);
    return ep;
  }

  // Members are destroyed in reverse order: the index goes before the settings, mutex and stores
  // it refers to, and the directory goes last.
  testutil::TempDir dir;
  testutil::LogCapture logs;
  std::unique_ptr<EpisodicMemory> episodic;
  std::unique_ptr<NoteStore> notes;
  std::unique_ptr<DocStore> docs;
  std::shared_ptr<lttest::FakeEmbedder> embedder = std::make_shared<lttest::FakeEmbedder>();
  std::mutex mu;
  SemanticConfig settings{true, "", "embed-1", 0.5, 0};
  std::unique_ptr<VectorIndex> index;
};

TEST_F(VectorIndexTest, ReadinessNeedsSettingsModelAndEmbedder) {
  EXPECT_TRUE(index->Ready());
  Configure({false, "", "embed-1", 0, 0});
  EXPECT_FALSE(index->Ready());
  EXPECT_TRUE(Is(index->StartRefresh().error(), ErrSemanticDisabled));
  EXPECT_TRUE(Is(index->Search(Context(), "x", 5).error(), ErrSemanticDisabled));
  // Enabled, but a blank model is trimmed to nothing and counts as not set.
  Configure({true, "", "  ", 0, 0});
  EXPECT_FALSE(index->Ready());

  // With no settings callback, sources or embedder, the config falls back to disabled with the
  // default weight.
  auto bare = std::move(*NewVectorIndex(dir.Join("other"), nullptr));
  EXPECT_FALSE(bare->Ready());
  SemanticConfig off = bare->Config();
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Weight, 0.5);
}

TEST_F(VectorIndexTest, RefreshEmbedsOnlyWhatChanged) {
  ASSERT_TRUE(episodic->Record(Ep("e1", "部署数据库", {"a", "b"})));
  ASSERT_TRUE(episodic->Record(Ep("e2", "no tags")));
  ASSERT_TRUE(episodic->Record(Ep("e3", "   ")));
  auto n1 = *notes->Append("用户偏好中文", "");
  auto n2 = *notes->Append("项目使用 PostgreSQL", "");
  ASSERT_TRUE(docs->Put("plan", "  # 计划\n内容  "));
  ASSERT_TRUE(docs->Put("blank", " \n\t "));
  ASSERT_TRUE(docs->Put("long", std::string(5000, 'x')));

  Refresh();
  auto st = index->Status();
  EXPECT_EQ(st.Sources, 6);  // the blank episode and the blank document have no vector
  EXPECT_EQ(st.Embedded, 6);
  EXPECT_EQ(st.Indexed, 6);
  EXPECT_FALSE(st.Running);
  EXPECT_FALSE(IsZero(st.LastRunAt));
  EXPECT_EQ(embedder->last_model(), "embed-1");
  // Six texts fit in one provider call, as a batch holds up to 32.
  ASSERT_EQ(embedder->batches().size(), 1u);
  // The 5000-character document is cut to 2000 characters plus an ellipsis, outer whitespace is
  // trimmed, and an episode's tags follow its task, separated by spaces.
  std::vector<std::string> texts = embedder->batches()[0];
  // Sorted by vector id: doc:long, doc:plan, episode:e1, episode:e2, note:..., note:...
  EXPECT_EQ(texts[0], std::string(2000, 'x') + "…");
  EXPECT_EQ(texts[1], "# 计划\n内容");
  EXPECT_EQ(texts[2], "部署数据库 a b");
  EXPECT_EQ(texts[3], "no tags");

  embedder->Reset();
  Refresh();
  EXPECT_EQ(embedder->calls(), 0);
  st = index->Status();
  EXPECT_EQ(st.Embedded, 0);
  EXPECT_EQ(st.Deleted, 0);

  // One changed text and one removed note: exactly one embedding and one deletion are expected.
  ASSERT_TRUE(docs->Put("plan", "# 计划\n新内容"));
  ASSERT_TRUE(notes->Delete(n1->ID));
  Refresh();
  EXPECT_EQ(embedder->texts(), 1);
  EXPECT_EQ(index->Status().Deleted, 1);
  EXPECT_EQ(index->store().Snapshot("embed-1").count("note:" + n2->ID), 1u);

  // A new model embeds everything again; each id's row is replaced, and a row
  // of the old model without a source is dropped.
  ASSERT_TRUE(index->store().Upsert("note:orphan", "embed-1", "h", {1, 2}));
  Configure({true, "", "embed-2", 0.5, 0});
  embedder->Reset();
  Refresh();
  // The five sources left are e1, e2, n2, plan and long. Only the orphan counts as deleted, since
  // the others are overwritten under their own ids.
  EXPECT_EQ(embedder->texts(), 5);
  EXPECT_EQ(index->Status().Deleted, 1);
  EXPECT_EQ(index->Status().Total, 5);
  EXPECT_EQ(index->Status().Indexed, 5);
}

TEST_F(VectorIndexTest, WrongVectorCountFailsButKeepsEarlierBatches) {
  // 64 notes make two batches of 32, and the hook below drops a vector from the second.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(notes->Append("note " + std::to_string(i), ""));
  int call = 0;
  embedder->SetHook(
      [&](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) out.push_back(lttest::TextVector(t));
        if (++call == 2) out.pop_back();
        return out;
      });
  Refresh();
  auto st = index->Status();
  EXPECT_EQ(st.LastError, "embedding provider returned 31 vectors for 32 texts");
  // The first batch was stored before the second call failed, and LastRunAt stays zero because the
  // run did not succeed.
  EXPECT_EQ(st.Indexed, 32);
  EXPECT_TRUE(IsZero(st.LastRunAt));
  EXPECT_EQ(logs.Count("semantic index refresh failed"), 1);

  embedder->SetHook(nullptr);
  embedder->Reset();
  Refresh();
  EXPECT_EQ(embedder->texts(), 32);  // the first batch is reused
  EXPECT_EQ(index->Status().LastError, "");
}

TEST_F(VectorIndexTest, SecondRefreshIsBusyAndCloseCancelsTheRunningOne) {
  ASSERT_TRUE(notes->Append("something", ""));
  // The gate holds the embedder call open. Without WaitEntered the checks of Running and Planned
  // would race with the start of the task.
  embedder->Gate();
  ASSERT_TRUE(index->StartRefresh());
  embedder->WaitEntered();
  EXPECT_TRUE(index->Status().Running);
  EXPECT_EQ(index->Status().Planned, 1);
  EXPECT_TRUE(Is(index->StartRefresh().error(), ErrSemanticBusy));
  // Close ends the gated call through its context, joins the task, then closes.
  ASSERT_TRUE(index->Close());
  EXPECT_FALSE(index->Status().Running);
  EXPECT_EQ(logs.Count("semantic index refresh failed"), 1);
  // After Close a start is refused as disabled, not as busy, and closing a second time succeeds.
  EXPECT_TRUE(Is(index->StartRefresh().error(), ErrSemanticDisabled));
  ASSERT_TRUE(index->Close());
}

TEST_F(VectorIndexTest, SearchKeepsMatchesFromPointThree) {
  std::vector<float> q = {1, 0, 0};
  // Unit length already, so normalising leaves the first component as written.
  auto other = [](float a) { return static_cast<float>(std::sqrt(1.0 - double(a) * double(a))); };
  float y29 = other(0.29f);
  float y30 = other(0.3f);
  // Against the query {1, 0, 0} a row scores its first component. 0.3f widens to about 0.30000001
  // and passes the cut, while 0.29f does not.
  ASSERT_TRUE(index->store().Upsert("note:a", "embed-1", "h", {0.3f, y30, 0}));
  ASSERT_TRUE(index->store().Upsert("note:b", "embed-1", "h", {0.29f, y29, 0}));
  ASSERT_TRUE(index->store().Upsert("note:c", "embed-1", "h", {1, 0, 0}));
  // The hook reads q by reference, so the assignment further down changes the next query's vector.
  embedder->SetHook(
      [&](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
        return std::vector<std::vector<float>>{q};
      });
  auto hits = index->Search(Context(), "  query  ", 0);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].ID, "note:c");
  EXPECT_EQ((*hits)[1].ID, "note:a");

  EXPECT_TRUE(index->Search(Context(), "   ", 5)->empty());
  // A zero query vector has no direction: the search succeeds with no hits.
  q = {0, 0, 0};
  EXPECT_TRUE(index->Search(Context(), "zero", 5)->empty());
}

TEST_F(VectorIndexTest, SearchAsksTheStoreForBoundedTopK) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(index->store().Upsert("note:" + std::to_string(100 + i), "embed-1", "h", {1, 0}));
  }
  embedder->SetHook([](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return std::vector<std::vector<float>>{{1, 0}};
  });
  // All 60 rows tie at 1, so only the limit decides the size: 0 means the default of 10, and 80 is
  // capped at 50.
  EXPECT_EQ(index->Search(Context(), "q", 0)->size(), 10u);
  EXPECT_EQ(index->Search(Context(), "q", 80)->size(), 50u);
}

TEST_F(VectorIndexTest, SearchErrorsAreRecorded) {
  embedder->SetHook([](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return Fail("provider down");
  });
  auto r = index->Search(Context(), "q", 5);
  ASSERT_FALSE(r);
  // The caller gets the error with a prefix, while Status keeps the provider's bare message.
  EXPECT_EQ(r.error().message(), "semantic: embed query: provider down");
  EXPECT_EQ(index->Status().LastError, "provider down");
  // A successful reply without vectors is an error too, with its own message.
  embedder->SetHook([](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return std::vector<std::vector<float>>{};
  });
  EXPECT_EQ(index->Search(Context(), "q", 5).error().message(),
            "embedding provider returned no vector");
}

}  // namespace
}  // namespace talven::memory
