/*
 * Checks the vector store against a database file in a temporary directory, together with the
 * vector maths beneath it. Most store tests write through Upsert and judge the result by Search,
 * Stats or Snapshot, while a second SQLite connection plants damaged rows or counts what is on
 * disk. The kernel and the large search are compared exactly with a plain sequential sum, which
 * holds only as long as each path adds in the same order. The removal tests watch the slot moves
 * indirectly, by checking that the remaining rows can still be found.
 */
#include "internal/memory/vector_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "internal/memory/vector_kernel.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::memory {
namespace {

class VectorStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<VectorStore> Open() {
    auto s = OpenVectorStore(DB(), logs_.Logger());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::string DB() const { return dir_.Join("memory/vectors.db"); }
  // Uses its own connection, to write rows that Upsert would refuse.
  void Exec(const std::string& sql) {
    auto db = SqliteDB::Open(DB());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql));
  }
  // Counts rows on disk, which can differ from the store's count in memory.
  int64_t RowCount() {
    auto db = SqliteDB::Open(DB());
    auto stmt = (*db)->Prepare("SELECT count(*) FROM memory_vectors");
    EXPECT_TRUE(*stmt->Step());
    return stmt->Int(0);
  }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
};

TEST(VectorMathTest, NormalizeAndEncode) {
  std::vector<float> v = {3, 4};
  NormalizeVec(&v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  std::vector<float> zero = {0, 0, 0};
  NormalizeVec(&zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0, 0}));

  std::string blob = EncodeVec({1.0f, -2.5f});
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  EXPECT_EQ(DecodeVec(blob), (std::vector<float>{1.0f, -2.5f}));
  // Six bytes are not a whole number of floats, so decoding gives an empty vector, the same as for
  // an empty blob.
  EXPECT_TRUE(DecodeVec(std::string(6, 'x')).empty());
  EXPECT_TRUE(DecodeVec("").empty());
}

// Every path adds in the same order, so the block kernels equal the plain
// sequential sum bit for bit.
TEST(VectorMathTest, BlockKernelsMatchSequentialSum) {
  // The fixed seed gives the same numbers on each run with a given library.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  for (size_t n : {1u, 3u, 1024u, 1537u}) {
    std::vector<std::vector<float>> rows(kBlockRows, std::vector<float>(n));
    std::vector<float> block(n * kBlockRows);
    for (size_t r = 0; r < kBlockRows; ++r) {
      // Writes each value twice: in the plain row for DotOne and at its column-major place for
      // DotBlock.
      for (size_t i = 0; i < n; ++i) block[i * kBlockRows + r] = rows[r][i] = dist(rng);
    }
    std::vector<double> q(n);
    for (double& x : q) x = dist(rng);
    // The first pass takes the path chosen for this machine, the second forces the portable one.
    // Without AVX2 both run the portable code.
    for (bool portable : {false, true}) {
      DotForcePortable(portable);
      double out[kBlockRows];
      DotBlock(block.data(), n, q.data(), out);
      for (size_t r = 0; r < kBlockRows; ++r) {
        ASSERT_EQ(out[r], DotOne(rows[r].data(), q.data(), n))
            << "n=" << n << " row=" << r << " portable=" << portable;
      }
    }
  }
  // The switch is global to the process, so it is put back for the tests that follow.
  DotForcePortable(false);
}

TEST_F(VectorStoreTest, UpsertStoresUnitVectorsAndSurvivesReopen) {
  auto s = Open();
  EXPECT_EQ(s->Upsert("", "m", "h", {1}).error().message(),
            "vector store: id/model/vector required");
  EXPECT_FALSE(s->Upsert("a", "", "h", {1}));
  EXPECT_FALSE(s->Upsert("a", "m", "h", {}));
  ASSERT_TRUE(s->Upsert("note:a", "m1", "h1", {3, 4}));
  ASSERT_TRUE(s->Upsert("note:b", "m2", "h2", {1, 0, 0}));
  ASSERT_TRUE(s->Upsert("note:a", "m1", "h1b", {0, 2}));  // replaced in place
  // The total covers both models, while the model count covers m1 alone and is 0 for an empty
  // name.
  EXPECT_EQ(s->Stats("m1").total, 2);
  EXPECT_EQ(s->Stats("m1").model, 1);
  EXPECT_EQ(s->Stats("").model, 0);
  ASSERT_TRUE(s->Close());
  s.reset();

  auto again = Open();
  // Only the hash of the last write survives the reopen, and only for the model asked for.
  EXPECT_EQ(again->Snapshot("m1"),
            (std::unordered_map<std::string, std::string>{{"note:a", "h1b"}}));
  // {0, 2} was stored as {0, 1}, so its product with this query is exactly 1.
  auto hits = again->Search("m1", {0, 1}, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "note:a");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
}

TEST_F(VectorStoreTest, CorruptRowsAreSkippedAndKept) {
  { Open(); }
  // Three cases: six bytes that are no whole float, one float declared as three, and a valid row.
  Exec("INSERT INTO memory_vectors VALUES ('doc:six', 'm', 'h', 1, x'000000000000', 0)");
  Exec("INSERT INTO memory_vectors VALUES ('doc:dim', 'm', 'h', 3, x'0000803f', 0)");
  Exec("INSERT INTO memory_vectors VALUES ('doc:ok', 'm', 'h', 1, x'0000803f', 0)");
  auto s = Open();
  EXPECT_EQ(s->Stats("m").total, 1);
  EXPECT_EQ(logs_.Count("vector store: skipped corrupt rows"), 1);
  EXPECT_NE(logs_.Text().find(R"("skipped":2,"loaded":1)"), std::string::npos);
  // Loading skips the two bad rows in memory but deletes nothing from the table.
  EXPECT_EQ(RowCount(), 3);
}

TEST_F(VectorStoreTest, SearchOrderCutAndTopK) {
  auto s = Open();
  // Unit vectors in the plane; equal scores must come out by ascending id.
  ASSERT_TRUE(s->Upsert("note:c", "m", "", {1, 0}));
  ASSERT_TRUE(s->Upsert("note:a", "m", "", {1, 0}));
  ASSERT_TRUE(s->Upsert("note:b", "m", "", {0.6f, 0.8f}));
  ASSERT_TRUE(s->Upsert("note:neg", "m", "", {-1, 0}));
  ASSERT_TRUE(s->Upsert("note:zero", "m", "", {0, 0}));
  ASSERT_TRUE(s->Upsert("note:3d", "m", "", {1, 0, 0}));
  ASSERT_TRUE(s->Upsert("note:other", "x", "", {1, 0}));
  // Of seven rows three remain: neg scores -1 and zero scores 0, 3d has another size, and other
  // belongs to another model.
  auto hits = s->Search("m", {1, 0}, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "note:a");
  EXPECT_EQ(hits[1].id, "note:c");
  EXPECT_EQ(hits[2].id, "note:b");
  EXPECT_NEAR(hits[2].score, 0.6, 1e-6);
  // note:c was stored first, yet the smaller id wins the tie even when only one hit is kept.
  EXPECT_EQ(s->Search("m", {1, 0}, 1)[0].id, "note:a");
  EXPECT_TRUE(s->Search("m", {0, 0}, 10).empty());
  EXPECT_TRUE(s->Search("", {1, 0}, 10).empty());
  EXPECT_TRUE(s->Search("m", {}, 10).empty());
  EXPECT_TRUE(s->Search("m", {1, 0}, 0).empty());
}

TEST_F(VectorStoreTest, LargeSearchMatchesFullSort) {
  auto s = Open();
  std::mt19937 rng(11);
  std::normal_distribution<float> dist;
  std::vector<std::vector<float>> rows;
  // 203 rows fill six blocks of 32 and leave 11 in a seventh, so a partly used block is scored
  // too.
  for (int i = 0; i < 203; ++i) {
    std::vector<float> v(37);
    for (float& x : v) x = dist(rng);
    // Rows 50, 100, 150 and 200 repeat the row before them, so their order depends on the id.
    if (i % 50 == 0 && i > 0) v = rows[i - 1];  // a few exact ties
    rows.push_back(v);
    ASSERT_TRUE(s->Upsert(fmt::format("episode:{:03}", i), "m", "", v));
  }
  std::vector<float> q = rows[5];
  // Search does not normalise the query, so the test does.
  NormalizeVec(&q);
  auto hits = s->Search("m", q, 50);
  // The reference: every row scored sequentially, fully sorted.
  std::vector<VecHit> all;
  for (int i = 0; i < 203; ++i) {
    std::vector<float> v = rows[i];
    NormalizeVec(&v);
    double dot = 0;
    // The same additions in the same order as the kernel, which is why the scores below can be
    // compared for equality.
    for (size_t j = 0; j < v.size(); ++j) dot += static_cast<double>(v[j]) * q[j];
    if (dot > 0) all.push_back({fmt::format("episode:{:03}", i), std::min(dot, 1.0)});
  }
  std::stable_sort(all.begin(), all.end(), [](const VecHit& a, const VecHit& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  all.resize(std::min<size_t>(all.size(), 50));
  ASSERT_EQ(hits.size(), all.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, all[i].id);
    EXPECT_EQ(hits[i].score, all[i].score);
  }
}

TEST_F(VectorStoreTest, PruneDeletesOtherModelsAndDeadIdsInBatches) {
  auto s = Open();
  for (int i = 0; i < 260; ++i) {
    ASSERT_TRUE(s->Upsert("note:" + std::to_string(i), "m", "", {1, float(i)}));
  }
  ASSERT_TRUE(s->Upsert("note:old-model", "old", "", {1}));
  // old-model is listed as live but must still go, because its row belongs to another model.
  std::unordered_set<std::string> live = {"note:0", "note:1", "note:2", "note:old-model"};
  // 258 deletions need three statements, so the borders between batches are crossed.
  auto n = s->Prune("m", live);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 258);  // 257 dead ids of m, and the row of the other model
  EXPECT_EQ(s->Stats("m").total, 3);
  EXPECT_EQ(RowCount(), 3);
  // note:0 is {1, 0} and scores 0, so it is no hit. note:2 scores about 0.894 and beats note:1 at
  // about 0.707.
  auto hits = s->Search("m", {0, 1}, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "note:2");
  EXPECT_EQ(*s->Prune("m", live), 0);
}

TEST_F(VectorStoreTest, RemovalsKeepEveryOtherRowFindable) {
  auto s = Open();
  // Row i points at angle i: its best match for query i is itself.
  auto vec = [](int i) { return std::vector<float>{std::cos(i * 0.01f), std::sin(i * 0.01f)}; };
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(s->Upsert("note:" + std::to_string(i), "m", "", vec(i)));
  std::unordered_set<std::string> live;
  // Keeps 0, 3, up to 99, which is 34 rows, so 66 are removed and many of the others change slots.
  for (int i = 0; i < 100; i += 3) live.insert("note:" + std::to_string(i));
  ASSERT_EQ(*s->Prune("m", live), 66);
  for (int i = 0; i < 100; i += 3) {
    auto hits = s->Search("m", vec(i), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "note:" + std::to_string(i));
  }
  // The angles stay below 1 radian, so every product with row 0 is positive and all kept rows are
  // hits.
  EXPECT_EQ(s->Search("m", vec(0), 100).size(), live.size());
}

TEST_F(VectorStoreTest, ChangedDimensionKeepsOtherRowsIntact) {
  auto s = Open();
  ASSERT_TRUE(s->Upsert("a", "m", "", {1, 0}));
  ASSERT_TRUE(s->Upsert("b", "m", "", {0, 1}));
  // Each round gives a another size, from 3 to 7, and so another segment. The first move frees
  // slot 0 of the two-component segment, and b is moved into it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Upsert("a", "m", "", std::vector<float>(3 + i, 1)));
  EXPECT_EQ(s->Search("m", {0, 1}, 5)[0].id, "b");
  EXPECT_EQ(s->Search("m", std::vector<float>(7, 1), 5)[0].id, "a");
}

TEST_F(VectorStoreTest, OpenFailures) {
  dir_.Write("memory/vectors.db", "this is not a database, just text that is long enough");
  // A null logger is accepted. Only the common prefix is checked, so it does not matter which step
  // of opening rejects the file.
  auto s = OpenVectorStore(DB(), nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("vector store: ")) << s.error().message();
}

}  // namespace
}  // namespace talven::memory
