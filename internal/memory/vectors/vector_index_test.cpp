/*
 * Runs the vector index against real episode, note and document stores in a temporary directory,
 * with a fake embedder in place of a provider. A test changes the sources or writes rows straight
 * into the vector store, then runs a refresh to its end or a search, and reads the outcome from
 * Status, the hits and the calls the embedder recorded. The fixture's settings function returns
 * whatever Configure stored last, so a test can switch model or turn the index off without opening
 * it again. Settings and vector ids are tested on their own, without any store.
 */
#include "internal/memory/vectors/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "internal/memory/docs/doc_store.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/memory/vectors/fake_embedder_test_util.h"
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
  // A weight of zero or below counts as unset and becomes 0.5, while a small positive one is only
  // raised to the floor: -1 gives 0.5 but 0.01 gives 0.05. top_k is simply clamped, so -4 gives 0
  // and 80 gives 50.
  for (const Case& c : std::vector<Case>{{0, 0, 0.5, 0},
                                         {0.01, -4, 0.05, 0},
                                         {3, 80, 1, 50},
                                         {-1, 7, 0.5, 7},
                                         {0.3, 50, 0.3, 50}}) {
    SemanticConfig in{true, "  ", " m ", c.weight, c.top_k};
    SemanticConfig out = in.Normalized();
    EXPECT_EQ(out.weight, c.want_weight) << c.weight;
    EXPECT_EQ(out.top_k, c.want_top_k) << c.top_k;
    EXPECT_EQ(out.provider, "");
    EXPECT_EQ(out.model, "m");
    EXPECT_TRUE(out.enabled);
  }
  EXPECT_EQ(json::Marshal(SemanticConfig{false, "", "", 0.5, 0}.ToJSON()),
            R"({"enabled":false,"weight":0.5})");
  // The section has no weight, so it parses as 0 and becomes 0.5 only through Normalized.
  auto parsed = SemanticConfig::FromJSON(*json::Parse(R"({"Enabled":true,"MODEL":"e"})"));
  EXPECT_TRUE(parsed.Ready());
  EXPECT_EQ(parsed.Normalized().weight, 0.5);
}

TEST(VecIDTest, SplitAndHash) {
  std::string kind, ref;
  // The split is at the first colon; later ones belong to the reference.
  EXPECT_TRUE(SplitVecID("doc:a:b", &kind, &ref));
  EXPECT_EQ(kind, "doc");
  EXPECT_EQ(ref, "a:b");
  // In order: no colon, an empty kind, an empty reference, an unknown kind, an empty id.
  for (std::string bad : {"doc", ":x", "note:", "file:x", ""}) {
    EXPECT_FALSE(SplitVecID(bad, &kind, &ref)) << bad;
  }
  // Pins the hash format. A refresh compares stored hashes with new ones, so a changed format
  // would make it embed every text again.
  EXPECT_EQ(VecHash("m", "hello"), "ceeefc2ffbf7e824321da8464fe34abe");
  EXPECT_NE(VecHash("m2", "hello"), VecHash("m", "hello"));
}

// Members are destroyed in reverse order, so index_ must stay declared last: it holds raw pointers
// to the stores, and its settings function uses mu_ and settings_.
class VectorIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EpisodicOptions eo;
    eo.log = logs_.Logger();
    episodic_ = std::move(*NewEpisodicMemory(dir_.path(), eo));
    NoteStoreOptions no;
    no.log = logs_.Logger();
    notes_ = std::move(*NewNoteStore(dir_.path(), no));
    docs_ = std::move(*NewDocStore(dir_.path()));
    index_ = OpenIndex();
  }
  std::unique_ptr<VectorIndex> OpenIndex() {
    auto idx = NewVectorIndex(dir_.path(), logs_.Logger());
    EXPECT_TRUE(idx) << idx.error().message();
    (*idx)->SetSources(episodic_.get(), notes_.get(), docs_.get());
    (*idx)->SetEmbedder(embedder_);
    (*idx)->SetSettings([this] {
      std::lock_guard lock(mu_);
      return settings_;
    });
    return std::move(*idx);
  }
  void Configure(SemanticConfig c) {
    std::lock_guard lock(mu_);
    settings_ = c;
  }
  // Runs one refresh to its end.
  void Refresh() {
    // A failed ASSERT leaves only this helper, not the calling test. WaitRefresh reports no
    // outcome either, so a refresh that fails midway shows up only in Status.
    auto st = index_->StartRefresh();
    ASSERT_TRUE(st) << st.error().message();
    index_->WaitRefresh();
  }
  static Episode Ep(std::string id, std::string task, std::vector<std::string> tags = {}) {
    Episode ep;
    ep.id = std::move(id);
    ep.task_desc = std::move(task);
    ep.status = "success";
    if (!tags.empty()) ep.tags = std::move(tags);
    return ep;
  }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  std::unique_ptr<EpisodicMemory> episodic_;
  std::unique_ptr<NoteStore> notes_;
  std::unique_ptr<DocStore> docs_;
  std::shared_ptr<lttest::FakeEmbedder> embedder_ = std::make_shared<lttest::FakeEmbedder>();
  std::mutex mu_;
  SemanticConfig settings_{true, "", "embed-1", 0.5, 0};
  std::unique_ptr<VectorIndex> index_;
};

TEST_F(VectorIndexTest, ReadinessNeedsSettingsModelAndEmbedder) {
  EXPECT_TRUE(index_->Ready());
  Configure({false, "", "embed-1", 0, 0});
  EXPECT_FALSE(index_->Ready());
  EXPECT_TRUE(Is(index_->StartRefresh().error(), ErrSemanticDisabled));
  EXPECT_TRUE(Is(index_->Search(Context(), "x", 5).error(), ErrSemanticDisabled));
  // A model of blanks trims to empty, so being enabled is not enough.
  Configure({true, "", "  ", 0, 0});
  EXPECT_FALSE(index_->Ready());

  // Has neither settings function nor embedder. Its own directory keeps it off the database index_
  // has open.
  auto bare = std::move(*NewVectorIndex(dir_.Join("other"), nullptr));
  EXPECT_FALSE(bare->Ready());
  SemanticConfig off = bare->Config();
  EXPECT_FALSE(off.enabled);
  // The switched-off default is normalised too, hence 0.5 and not 0.
  EXPECT_EQ(off.weight, 0.5);
}

// While the stored vectors load in the background, a search says so instead
// of answering as if nothing matched; a refresh asked for meanwhile waits
// for the load; once it is in, searches answer.
TEST_F(VectorIndexTest, SearchesSayTheVectorsAreLoadingUntilTheyAre) {
  ASSERT_TRUE(notes_->Append("用户偏好中文", ""));
  Refresh();
  // The first index has stored one vector; it is destroyed here so that its database is closed
  // before the next one opens the same file.
  index_.reset();
  std::promise<void> release;
  // The hook is kept in a copyable function object, so it needs a shared_future; a plain future
  // cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  auto idx =
      NewVectorIndex(dir_.path(), logs_.Logger(),
                     {.load_in_background = true, .before_load = [released] { released.wait(); }});
  ASSERT_TRUE(idx) << idx.error().message();
  index_ = std::move(*idx);
  index_->SetSources(episodic_.get(), notes_.get(), docs_.get());
  index_->SetEmbedder(embedder_);
  index_->SetSettings([this] {
    std::lock_guard lock(mu_);
    return settings_;
  });
  // Readiness depends on settings and embedder, not on the load; only Search turns loading into an
  // error.
  EXPECT_TRUE(index_->Ready());
  EXPECT_TRUE(index_->Status().loading);
  auto early = index_->Search(Context::Background(), "用户偏好中文", 5);
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrSemanticLoading));
  EXPECT_EQ(early.error().message(), "semantic index still loading");
  // Accepted while the load is still held back. Were it to compare hashes before the vectors are
  // in, it would embed the note a second time, which the zero count below rules out.
  ASSERT_TRUE(index_->StartRefresh());

  // Must come before WaitRefresh, which would otherwise wait for a refresh that is itself waiting
  // for the load.
  release.set_value();
  index_->WaitRefresh();
  EXPECT_FALSE(index_->Status().loading);
  EXPECT_EQ(index_->Status().embedded, 0);  // the refresh saw the loaded vectors
  auto hits = index_->Search(Context::Background(), "用户偏好中文", 5);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_TRUE((*hits)[0].id.starts_with("note:"));
}

TEST_F(VectorIndexTest, RefreshEmbedsOnlyWhatChanged) {
  ASSERT_TRUE(episodic_->Record(Ep("e1", "部署数据库", {"a", "b"})));
  ASSERT_TRUE(episodic_->Record(Ep("e2", "no tags")));
  ASSERT_TRUE(episodic_->Record(Ep("e3", "   ")));
  auto n1 = *notes_->Append("用户偏好中文", "");
  auto n2 = *notes_->Append("项目使用 PostgreSQL", "");
  ASSERT_TRUE(docs_->Put("plan", "  # 计划\n内容  "));
  ASSERT_TRUE(docs_->Put("blank", " \n\t "));
  ASSERT_TRUE(docs_->Put("long", std::string(5000, 'x')));

  Refresh();
  auto st = index_->Status();
  // Three episodes, two notes and three documents make eight sources, less the two blank ones.
  EXPECT_EQ(st.sources, 6);  // the blank episode and the blank document have no vector
  EXPECT_EQ(st.embedded, 6);
  EXPECT_EQ(st.indexed, 6);
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(IsZero(st.last_run_at));
  EXPECT_EQ(embedder_->last_model(), "embed-1");
  // Six texts are below the limit of 32 per request, so one request carries them all.
  ASSERT_EQ(embedder_->batches().size(), 1u);
  std::vector<std::string> texts = embedder_->batches()[0];
  // Sorted by vector id: doc:long, doc:plan, episode:e1, episode:e2, note:..., note:...
  EXPECT_EQ(texts[0], std::string(2000, 'x') + "…");
  // Only the ends are trimmed; the line break inside stays.
  EXPECT_EQ(texts[1], "# 计划\n内容");
  EXPECT_EQ(texts[2], "部署数据库 a b");
  EXPECT_EQ(texts[3], "no tags");

  embedder_->Reset();
  Refresh();
  EXPECT_EQ(embedder_->calls(), 0);
  st = index_->Status();
  EXPECT_EQ(st.embedded, 0);
  EXPECT_EQ(st.deleted, 0);

  // One text changed and one source removed: the refresh should embed one text, delete one row and
  // leave five.
  ASSERT_TRUE(docs_->Put("plan", "# 计划\n新内容"));
  ASSERT_TRUE(notes_->Delete(n1->id));
  Refresh();
  EXPECT_EQ(embedder_->texts(), 1);
  EXPECT_EQ(index_->Status().deleted, 1);
  EXPECT_EQ(index_->store().Snapshot("embed-1").count("note:" + n2->id), 1u);

  // A new model embeds everything again; each id's row is replaced, and a row
  // of the old model without a source is dropped.
  ASSERT_TRUE(index_->store().Upsert("note:orphan", "embed-1", "h", {1, 2}));
  Configure({true, "", "embed-2", 0.5, 0});
  embedder_->Reset();
  Refresh();
  EXPECT_EQ(embedder_->texts(), 5);
  // Only the orphan counts as deleted; rows replaced under the same id do not. That total equals
  // indexed shows no row of embed-1 is left.
  EXPECT_EQ(index_->Status().deleted, 1);
  EXPECT_EQ(index_->Status().total, 5);
  EXPECT_EQ(index_->Status().indexed, 5);
}

TEST_F(VectorIndexTest, WrongVectorCountFailsButKeepsEarlierBatches) {
  // 64 notes fill exactly two requests of 32, so the fault in the second leaves one complete batch
  // before it.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(notes_->Append("note " + std::to_string(i), ""));
  int call = 0;
  embedder_->SetHook(
      [&](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) out.push_back(lttest::TextVector(t));
        if (++call == 2) out.pop_back();
        return out;
      });
  Refresh();
  auto st = index_->Status();
  EXPECT_EQ(st.last_error, "embedding provider returned 31 vectors for 32 texts");
  // The first batch was stored before the second request failed, and it stays.
  EXPECT_EQ(st.indexed, 32);
  // A failed refresh does not count as a run.
  EXPECT_TRUE(IsZero(st.last_run_at));
  EXPECT_EQ(logs_.Count("semantic index refresh failed"), 1);

  embedder_->SetHook(nullptr);
  embedder_->Reset();
  Refresh();
  EXPECT_EQ(embedder_->texts(), 32);  // the first batch is reused
  EXPECT_EQ(index_->Status().last_error, "");
}

TEST_F(VectorIndexTest, SecondRefreshIsBusyAndCloseCancelsTheRunningOne) {
  ASSERT_TRUE(notes_->Append("something", ""));
  embedder_->Gate();
  ASSERT_TRUE(index_->StartRefresh());
  // Returns once the worker is inside the embedder. Without this wait the checks on running and
  // planned would race with the worker.
  embedder_->WaitEntered();
  EXPECT_TRUE(index_->Status().running);
  EXPECT_EQ(index_->Status().planned, 1);
  EXPECT_TRUE(Is(index_->StartRefresh().error(), ErrSemanticBusy));
  // Close ends the gated call through its context, joins the task, then closes.
  ASSERT_TRUE(index_->Close());
  EXPECT_FALSE(index_->Status().running);
  // A cancelled refresh is logged as a failed one.
  EXPECT_EQ(logs_.Count("semantic index refresh failed"), 1);
  // A closed index counts as not ready, so the answer is disabled rather than busy.
  EXPECT_TRUE(Is(index_->StartRefresh().error(), ErrSemanticDisabled));
  ASSERT_TRUE(index_->Close());
}

TEST_F(VectorIndexTest, SearchKeepsMatchesFromPointThree) {
  // The hook below captures q by reference, so assigning to it later changes the vector the next
  // query gets.
  std::vector<float> q = {1, 0, 0};
  // Unit length already, so normalising leaves the first component as written.
  auto other = [](float a) { return static_cast<float>(std::sqrt(1.0 - double(a) * double(a))); };
  float y29 = other(0.29f);
  float y30 = other(0.3f);
  // 0.3f widens to about 0.300000012 as a double, just above the limit of 0.3, so this row stays
  // while the 0.29 row is dropped.
  ASSERT_TRUE(index_->store().Upsert("note:a", "embed-1", "h", {0.3f, y30, 0}));
  ASSERT_TRUE(index_->store().Upsert("note:b", "embed-1", "h", {0.29f, y29, 0}));
  ASSERT_TRUE(index_->store().Upsert("note:c", "embed-1", "h", {1, 0, 0}));
  embedder_->SetHook(
      [&](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
        return std::vector<std::vector<float>>{q};
      });
  auto hits = index_->Search(Context(), "  query  ", 0);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "note:c");
  EXPECT_EQ((*hits)[1].id, "note:a");

  // A query that is blank after trimming gives an empty result, not an error.
  EXPECT_TRUE(index_->Search(Context(), "   ", 5)->empty());
  // A zero vector has no direction to compare, so this too finds nothing, even though rows are
  // stored.
  q = {0, 0, 0};
  EXPECT_TRUE(index_->Search(Context(), "zero", 5)->empty());
}

TEST_F(VectorIndexTest, SearchAsksTheStoreForBoundedTopK) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(index_->store().Upsert("note:" + std::to_string(100 + i), "embed-1", "h", {1, 0}));
  }
  embedder_->SetHook(
      [](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
        return std::vector<std::vector<float>>{{1, 0}};
      });
  // All sixty rows point the same way as the query, so only the limit decides the count: 0 asks
  // for 10, and 80 is cut to 50.
  EXPECT_EQ(index_->Search(Context(), "q", 0)->size(), 10u);
  EXPECT_EQ(index_->Search(Context(), "q", 80)->size(), 50u);
}

TEST_F(VectorIndexTest, SearchErrorsAreRecorded) {
  embedder_->SetHook(
      [](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
        return Fail("provider down");
      });
  auto r = index_->Search(Context(), "q", 5);
  ASSERT_FALSE(r);
  // The caller gets the message with its context in front; Status keeps the provider's own words.
  EXPECT_EQ(r.error().message(), "semantic: embed query: provider down");
  EXPECT_EQ(index_->Status().last_error, "provider down");
  embedder_->SetHook(
      [](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
        return std::vector<std::vector<float>>{};
      });
  // A reply without error but without vectors must fail as well, since there is nothing to search
  // with.
  EXPECT_EQ(index_->Search(Context(), "q", 5).error().message(),
            "embedding provider returned no vector");
}

}  // namespace
}  // namespace talven::memory
