#include "internal/memory/vectors/vector_store.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "internal/memory/vectors/vector_kernel.h"
#include "internal/memory/vectors/vector_mirror.h"
#include "internal/memory/vectors/vector_table.h"
#include "internal/sidefile/side_file.h"
#include "internal/testutil/fifo.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/thread.h"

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
  void Exec(const std::string& sql) {
    auto db = sqlite::SqliteDB::Open(DB());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql));
  }
  int64_t RowCount() {
    auto db = sqlite::SqliteDB::Open(DB());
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
  EXPECT_TRUE(DecodeVec(std::string(6, 'x')).empty());
  EXPECT_TRUE(DecodeVec("").empty());
}

// Every path adds in the same order, so the block kernels equal the plain
// sequential sum bit for bit.
TEST(VectorMathTest, BlockKernelsMatchSequentialSum) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  for (size_t n : {1u, 3u, 1024u, 1537u}) {
    std::vector<std::vector<float>> rows(kBlockRows, std::vector<float>(n));
    std::vector<float> block(n * kBlockRows);
    for (size_t r = 0; r < kBlockRows; ++r) {
      for (size_t i = 0; i < n; ++i) block[i * kBlockRows + r] = rows[r][i] = dist(rng);
    }
    std::vector<double> q(n);
    for (double& x : q) x = dist(rng);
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
  DotForcePortable(false);
}

TEST(VectorMathTest, CodeDotIsExactOnEveryPath) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> code(-kCodeMax, kCodeMax);
  for (size_t n : {1u, 31u, 32u, 63u, 64u, 65u, 1024u, 1537u}) {
    std::vector<int8_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<int8_t>(code(rng));
      b[i] = static_cast<int8_t>(code(rng));
    }
    // The extremes, where a 16-bit pair sum would overflow if mishandled.
    std::vector<int8_t> hi(n, kCodeMax), lo(n, -kCodeMax);
    for (bool portable : {false, true}) {
      DotForcePortable(portable);
      int32_t want = 0;
      for (size_t i = 0; i < n; ++i) want += a[i] * b[i];
      EXPECT_EQ(DotCodes(a.data(), b.data(), n), want) << "n=" << n << " portable=" << portable;
      const int32_t sq = static_cast<int32_t>(n) * kCodeMax * kCodeMax;
      EXPECT_EQ(DotCodes(hi.data(), hi.data(), n), sq);
      EXPECT_EQ(DotCodes(lo.data(), lo.data(), n), sq);
      EXPECT_EQ(DotCodes(hi.data(), lo.data(), n), -sq);
    }
  }
  DotForcePortable(false);
}

// Every component of a coded row lies within half a step of its float.
TEST(VectorMathTest, CodedRowsStayWithinHalfAStep) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist;
  for (float mag : {1e-30f, 1e-3f, 1.0f, 1e30f}) {
    std::vector<float> v(300);
    for (float& x : v) x = dist(rng) * mag;
    std::vector<int8_t> c(v.size());
    const RowCode rc = QuantizeRow(v.data(), v.size(), c.data());
    ASSERT_TRUE(std::isnormal(rc.scale)) << mag;
    int32_t l1 = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_LE(std::fabs(static_cast<double>(v[i]) - static_cast<double>(rc.scale) * c[i]),
                0.5 * rc.scale)
          << "mag=" << mag << " i=" << i;
      l1 += std::abs(c[i]);
    }
    EXPECT_EQ(rc.l1, l1);
  }
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    float scale;
  } cases[] = {
      {{0, 0, 0}, 0},
      {{1, inf, 0}, inf},
      {{1, std::nanf(""), 0}, inf},
      {{1e-44f, 0, -1e-44f}, inf},  // a step that is no normal float
  };
  for (const Case& tc : cases) {
    std::vector<int8_t> c(tc.v.size(), 9);
    EXPECT_EQ(QuantizeRow(tc.v.data(), tc.v.size(), c.data()).scale, tc.scale);
    EXPECT_EQ(c, std::vector<int8_t>(tc.v.size(), 0));
  }
  std::vector<int8_t> qc(3);
  EXPECT_TRUE(std::isnan(QuantizeQuery(std::vector<float>{1, inf, 0}.data(), 3, qc.data())));
  EXPECT_EQ(QuantizeQuery(std::vector<float>{0, 0, 0}.data(), 3, qc.data()), 0);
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
  EXPECT_EQ(s->Stats("m1").total, 2);
  EXPECT_EQ(s->Stats("m1").model, 1);
  EXPECT_EQ(s->Stats("").model, 0);
  ASSERT_TRUE(s->Close());
  s.reset();

  auto again = Open();
  EXPECT_EQ(again->Snapshot("m1"),
            (std::unordered_map<std::string, std::string>{{"note:a", "h1b"}}));
  auto hits = again->Search("m1", {0, 1}, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "note:a");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
}

// A store held in memory has no folder of its own: nothing is written
// beside the process's working folder.
TEST_F(VectorStoreTest, AStoreInMemoryLeavesNoMirrorFile) {
  (void)os::Remove(":memory:.mirror");
  auto s = OpenVectorStore(":memory:", nullptr);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Upsert("note:a", "m1", "h1", {3, 4}));
  EXPECT_EQ((*s)->Search("m1", {3, 4}, 1).size(), 1u);
  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE(os::Exists(":memory:.mirror"));
  EXPECT_FALSE(os::Exists(":memory:.mirror.tmp"));
}

TEST_F(VectorStoreTest, CorruptRowsAreSkippedAndKept) {
  { Open(); }
  Exec("INSERT INTO memory_vectors VALUES ('doc:six', 'm', 'h', 1, x'000000000000', 0)");
  Exec("INSERT INTO memory_vectors VALUES ('doc:dim', 'm', 'h', 3, x'0000803f', 0)");
  Exec("INSERT INTO memory_vectors VALUES ('doc:ok', 'm', 'h', 1, x'0000803f', 0)");
  auto s = Open();
  EXPECT_EQ(s->Stats("m").total, 1);
  EXPECT_EQ(logs_.Count("vector store: skipped corrupt rows"), 1);
  EXPECT_NE(logs_.Text().find(R"("skipped":2,"loaded":1)"), std::string::npos);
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
  auto hits = s->Search("m", {1, 0}, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "note:a");
  EXPECT_EQ(hits[1].id, "note:c");
  EXPECT_EQ(hits[2].id, "note:b");
  EXPECT_NEAR(hits[2].score, 0.6, 1e-6);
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
  for (int i = 0; i < 203; ++i) {
    std::vector<float> v(37);
    for (float& x : v) x = dist(rng);
    if (i % 50 == 0 && i > 0) v = rows[i - 1];  // a few exact ties
    rows.push_back(v);
    ASSERT_TRUE(s->Upsert(fmt::format("episode:{:03}", i), "m", "", v));
  }
  std::vector<float> q = rows[5];
  NormalizeVec(&q);
  auto hits = s->Search("m", q, 50);
  // The reference: every row scored sequentially, fully sorted.
  std::vector<VecHit> all;
  for (int i = 0; i < 203; ++i) {
    std::vector<float> v = rows[i];
    NormalizeVec(&v);
    double dot = 0;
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

TEST_F(VectorStoreTest, PruneDeletesOtherModelsAndDeadIDsInBatches) {
  auto s = Open();
  for (int i = 0; i < 260; ++i) {
    ASSERT_TRUE(s->Upsert("note:" + std::to_string(i), "m", "", {1, float(i)}));
  }
  ASSERT_TRUE(s->Upsert("note:old-model", "old", "", {1}));
  std::unordered_set<std::string> live = {"note:0", "note:1", "note:2", "note:old-model"};
  auto n = s->Prune("m", live);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 258);  // 257 dead ids of m, and the row of the other model
  EXPECT_EQ(s->Stats("m").total, 3);
  EXPECT_EQ(RowCount(), 3);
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
  for (int i = 0; i < 100; i += 3) live.insert("note:" + std::to_string(i));
  ASSERT_EQ(*s->Prune("m", live), 66);
  for (int i = 0; i < 100; i += 3) {
    auto hits = s->Search("m", vec(i), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "note:" + std::to_string(i));
  }
  EXPECT_EQ(s->Search("m", vec(0), 100).size(), live.size());
}

TEST_F(VectorStoreTest, ChangedDimensionKeepsOtherRowsIntact) {
  auto s = Open();
  ASSERT_TRUE(s->Upsert("a", "m", "", {1, 0}));
  ASSERT_TRUE(s->Upsert("b", "m", "", {0, 1}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Upsert("a", "m", "", std::vector<float>(3 + i, 1)));
  EXPECT_EQ(s->Search("m", {0, 1}, 5)[0].id, "b");
  EXPECT_EQ(s->Search("m", std::vector<float>(7, 1), 5)[0].id, "a");
}

TEST_F(VectorStoreTest, OpenFailures) {
  dir_.Write("memory/vectors.db", "this is not a database, just text that is long enough");
  auto s = OpenVectorStore(DB(), nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("vector store: ")) << s.error().message();
}

// The exact scan the store must reproduce: every stored row of the query's
// size scored in doubles, products above 0, score min(product, 1), best
// first, equal scores by id.
std::vector<VecHit> ExactScan(const std::map<std::string, std::vector<float>>& rows,
                              const std::vector<float>& q, size_t k) {
  std::vector<VecHit> all;
  for (const auto& [id, v] : rows) {
    if (v.size() != q.size()) continue;
    double dot = 0;
    for (size_t j = 0; j < v.size(); ++j) dot += static_cast<double>(v[j]) * q[j];
    if (dot > 0) all.push_back({id, std::min(dot, 1.0)});
  }
  std::stable_sort(all.begin(), all.end(), [](const VecHit& a, const VecHit& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  all.resize(std::min(all.size(), k));
  return all;
}

void ExpectSameHits(const std::vector<VecHit>& got, const std::vector<VecHit>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].id, want[i].id) << what << " at " << i;
    ASSERT_EQ(got[i].score, want[i].score) << what << " at " << i;
  }
}

// Rows packed closely around a few centres, many scores nearer each other
// than a code step, and exact duplicates: the coded scan alone would get the
// order wrong. Enough rows for the scan to run on several threads. Rows go in
// through the table (as after a restart) and through Upsert and Prune (the
// mirror kept in step).
TEST_F(VectorStoreTest, CodedSearchEqualsExactScan) {
  constexpr size_t kDim = 24;
  constexpr int kRows = 40000;
  std::mt19937 rng(21);
  std::normal_distribution<float> dist;
  std::vector<std::vector<float>> centres(6, std::vector<float>(kDim));
  for (auto& c : centres) {
    for (float& x : c) x = dist(rng);
  }
  auto near = [&](float noise) {
    std::vector<float> v = centres[rng() % centres.size()];
    for (float& x : v) x += noise * dist(rng);
    NormalizeVec(&v);
    return v;
  };
  std::map<std::string, std::vector<float>> rows;
  { Open(); }
  {
    auto db = sqlite::SqliteDB::Open(DB());
    ASSERT_TRUE(db);
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < kRows; ++i) {
      std::string id = fmt::format("doc:{:05}", i);
      std::vector<float> v = i % 97 == 1 ? rows.rbegin()->second : near(0.3f);
      auto stmt = (*db)->Cached("INSERT INTO memory_vectors VALUES (?, 'm', 'h', ?, ?, 0)");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->BindAll(id, static_cast<int64_t>(kDim), sqlite::SqliteBlob{EncodeVec(v)}));
      ASSERT_TRUE(stmt->Run());
      rows[id] = std::move(v);
    }
    ASSERT_TRUE(tx->Commit());
  }
  auto s = Open();
  ASSERT_EQ(s->Stats("m").model, kRows);

  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 2; ++i) queries.push_back(near(0.3f));
  queries.push_back(rows["doc:00001"]);  // its own row and its duplicate score 1
  queries.push_back(near(3.0f));         // far from every centre
  auto check = [&](const std::string& what) {
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      const std::vector<VecHit> exact = ExactScan(rows, queries[qi], 50);
      for (size_t k : {1u, 10u, 50u}) {
        ExpectSameHits(s->Search("m", queries[qi], static_cast<int>(k)),
                       {exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(k)},
                       fmt::format("{} query {} k {}", what, qi, k));
        EXPECT_LT(s->LastRescored(), kRows / 4) << what;  // the codes did prune
      }
    }
  };
  check("loaded");

  FailThreadStartsForTest(1000);  // one thread does all the slices
  check("no helper threads");
  FailThreadStartsForTest(0);

  // Rows moved right onto the queries, rows removed (the best of query 0
  // among them), then the store reopened from the table.
  for (int i = 0; i < 200; ++i) {
    std::string id = fmt::format("doc:{:05}", rng() % kRows);
    std::vector<float> v = queries[static_cast<size_t>(i) % queries.size()];
    v[static_cast<size_t>(i) % kDim] += 0.01f * static_cast<float>(i % 7);
    ASSERT_TRUE(s->Upsert(id, "m", "h", v));
    NormalizeVec(&v);
    rows[id] = v;
  }
  std::unordered_set<std::string> live;
  for (const auto& [id, v] : rows) live.insert(id);
  for (const VecHit& h : ExactScan(rows, queries[0], 5)) {
    live.erase(h.id);
    rows.erase(h.id);
  }
  ASSERT_EQ(*s->Prune("m", live), 5);
  check("changed");
  ASSERT_TRUE(s->Close());
  s = Open();
  check("reopened");
}

// The mirror is kept in a file beside the table. A database an older build
// wrote (no count of writes, no file) is read once and its mirror saved; the
// next open maps the file, whose answers, through changes and reopens, are
// those of an exact scan over the table's floats. A file that no longer
// stands for the table is never used: the table is read again instead.
TEST_F(VectorStoreTest, TheMirrorFileOpensInsteadOfTheFloatsAndStaysExact) {
  constexpr size_t kDim = 16;
  std::mt19937 rng(9);
  std::normal_distribution<float> dist;
  auto random = [&](size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = dist(rng);
    NormalizeVec(&v);
    return v;
  };
  std::map<std::string, std::vector<float>> rows;  // of model m, dimension kDim
  std::unordered_map<std::string, std::string> hashes;
  {
    ASSERT_TRUE(os::MkdirAll(dir_.Join("memory"), 0750));
    auto db = sqlite::SqliteDB::Open(DB());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE memory_vectors (id TEXT PRIMARY KEY, model TEXT NOT NULL, hash TEXT NOT "
        "NULL, dim INTEGER NOT NULL, vec BLOB NOT NULL, updated_at INTEGER NOT NULL);"
        "CREATE INDEX idx_memory_vectors_model ON memory_vectors(model);"));
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 3000; ++i) {
      const std::string id = fmt::format("doc:{:04}", i);
      rows[id] = random(kDim);
      hashes[id] = fmt::format("h{}", i);
      auto stmt = (*db)->Prepare("INSERT INTO memory_vectors VALUES (?, 'm', ?, ?, ?, 0)");
      ASSERT_TRUE(stmt->BindAll(id, hashes[id], static_cast<int64_t>(kDim),
                                sqlite::SqliteBlob{EncodeVec(rows[id])}));
      ASSERT_TRUE(stmt->Run());
    }
    ASSERT_TRUE(tx->Commit());
  }
  const std::vector<std::vector<float>> queries = {random(kDim), random(kDim), rows["doc:0007"]};
  auto opened = [&](const std::string& from, const std::string& what) {
    SCOPED_TRACE(what);
    auto s = Open();
    EXPECT_EQ(logs_.With("vector store loaded").back().at("from"), from);
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      ExpectSameHits(s->Search("m", queries[qi], 10), ExactScan(rows, queries[qi], 10),
                     fmt::format("{}: query {}", what, qi));
    }
    EXPECT_EQ(s->Snapshot("m"), hashes);
    return s;
  };
  opened("table", "a database without a mirror");
  auto s = opened("mirror", "the mirror saved by the first open");
  // Rows replaced in place, added past the mapped ones, of another size,
  // and removed (the last rows move into the holes).
  auto put = [&](const std::string& id, const std::string& hash, std::vector<float> v) {
    ASSERT_TRUE(s->Upsert(id, "m", hash, v));
    NormalizeVec(&v);  // as the store keeps it
    rows[id] = v;
    hashes[id] = hash;
  };
  for (int i = 0; i < 40; ++i) {
    std::vector<float> v = queries[static_cast<size_t>(i) % 2];
    v[static_cast<size_t>(i) % kDim] += 0.05f;
    put(fmt::format("doc:{:04}", i * 70), "changed", v);
  }
  for (int i = 0; i < 300; ++i) put(fmt::format("doc:new{}", i), "new", random(kDim));
  ASSERT_TRUE(s->Upsert("doc:other", "m", "h", random(kDim + 1)));
  std::unordered_set<std::string> live;
  for (auto it = rows.begin(); it != rows.end();) {
    if (it->first.ends_with("5")) {
      hashes.erase(it->first);
      it = rows.erase(it);
    } else {
      live.insert(it->first);
      ++it;
    }
  }
  ASSERT_TRUE(s->Prune("m", live));
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    ExpectSameHits(s->Search("m", queries[qi], 10), ExactScan(rows, queries[qi], 10),
                   fmt::format("changed: query {}", qi));
  }
  EXPECT_EQ(s->Snapshot("m"), hashes);
  s.reset();
  s = opened("mirror", "the mirror saved at close after the changes");
  // A session of upserts alone, closed: what it changed is saved too.
  for (int i = 0; i < 5; ++i) {
    put(fmt::format("doc:{:04}", i * 3 + 1), "upserted", random(kDim));
    put(fmt::format("doc:upserted{}", i), "upserted", random(kDim));
  }
  s.reset();
  opened("mirror", "the mirror saved at close after upserts alone");

  const std::string mirror = dir_.Join("memory/vectors.mirror");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a row changed behind the store's back",
       [&] {
         rows["doc:0001"] = queries[0];
         auto db = sqlite::SqliteDB::Open(DB());
         ASSERT_TRUE(db);
         auto stmt = (*db)->Prepare("UPDATE memory_vectors SET vec = ? WHERE id = 'doc:0001'");
         ASSERT_TRUE(stmt->BindAll(sqlite::SqliteBlob{EncodeVec(queries[0])}));
         ASSERT_TRUE(stmt->Run());
       }},
      {"a store ended without closing after a change",
       [&] {
         auto open = Open();
         ASSERT_TRUE(open->Upsert("doc:0002", "m", hashes["doc:0002"], queries[1]));
         rows["doc:0002"] = queries[1];
         NormalizeVec(&rows["doc:0002"]);
         testutil::TempDir copy;
         for (const char* f : {"vectors.db", "vectors.db-wal", "vectors.mirror"}) {
           if (auto body = os::ReadFile(dir_.Join(std::string("memory/") + f))) {
             copy.Write(f, *body);
           }
         }
         open.reset();
         for (const char* f : {"vectors.db", "vectors.db-wal", "vectors.mirror"}) {
           (void)os::Remove(dir_.Join(std::string("memory/") + f));
           if (auto body = os::ReadFile(copy.Join(f)))
             dir_.Write(std::string("memory/") + f, *body);
         }
         (void)os::Remove(dir_.Join("memory/vectors.db-shm"));
       }},
      {"the database replaced by one of the same count of writes and another epoch",
       [&] {
         rows["doc:0003"] = queries[0];
         auto db = sqlite::SqliteDB::Open(DB());
         ASSERT_TRUE(db);
         auto stmt = (*db)->Prepare("UPDATE memory_vectors SET vec = ? WHERE id = 'doc:0003'");
         ASSERT_TRUE(stmt->BindAll(sqlite::SqliteBlob{EncodeVec(queries[0])}));
         ASSERT_TRUE(stmt->Run());
         ASSERT_TRUE(
             (*db)->Exec("UPDATE memory_vector_writes SET n = n - 1, "
                         "epoch = lower(hex(randomblob(16)))"));
       }},
      {"the mirror cut short", [&] { ASSERT_EQ(truncate(mirror.c_str(), 5000), 0); }},
      {"the mirror removed", [&] { ASSERT_TRUE(os::Remove(mirror)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    opened("table", c.name);
    opened("mirror", std::string(c.name) + ", then reopened");
  }
}

// The side file's body as the mirror codec lays it out, for the cases below.
struct MirrorEntry {
  uint32_t dim, model_len;
  uint64_t rows, names_at, names_len, forms_at, codes_at;
};
constexpr size_t kHeadBytes = 32;  // segments, skipped, skipped_at, skipped_len

// Whatever lies at memory/vectors.mirror, a start comes up at once, stops
// at once, and answers as a start from the table would: a pipe, a file of
// the right stamp that holds nothing (in this format or the earlier one),
// one slot's codes negated, codes or scales that run past the body, a
// segment that promises a billion rows. The table is read and the file
// replaced.
TEST_F(VectorStoreTest, AnythingButTheTablesOwnMirrorIsReadAsTheTable) {
  constexpr size_t kDim = 16;
  std::mt19937 rng(4);
  std::normal_distribution<float> dist;
  auto random = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = dist(rng);
    NormalizeVec(&v);
    return v;
  };
  std::map<std::string, std::vector<float>> rows;
  {
    auto s = Open();
    for (int i = 0; i < 2000; ++i) {
      const std::string id = fmt::format("doc:{:04}", i);
      rows[id] = random();
      ASSERT_TRUE(s->Upsert(id, "m", "h", rows[id]));
      NormalizeVec(&rows[id]);  // as the store keeps it
    }
  }
  const std::vector<std::vector<float>> queries = {random(), random(), rows["doc:0011"]};
  const std::string mirror = dir_.Join("memory/vectors.mirror");
  const std::string saved = *os::ReadFile(mirror);
  auto stamp = [&] {
    auto db = sqlite::SqliteDB::Open(DB());
    return *sidefile::ReadStamp(**db, "memory_vector_writes");
  };
  // A side file of the table's own stamp holding body, checksum and all.
  auto stamped = [&](const std::string& body) {
    (void)os::Remove(mirror);
    auto w = sidefile::Writer::Create(mirror, kMirrorKind, stamp(), 0640);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Append(body));
    ASSERT_TRUE(w->Commit());
  };
  auto u64s = [](std::initializer_list<uint64_t> v) {
    return std::string(reinterpret_cast<const char*>(std::data(v)), v.size() * 8);
  };
  // The saved body, its one segment's entry changed by edit and its last cut
  // bytes dropped, stamped and summed as a save makes it: every count but
  // the one edit or cut breaks still holds.
  auto reshaped = [&](size_t cut, const std::function<void(MirrorEntry&)>& edit) {
    std::string body = [&] {
      auto m = sidefile::Open(mirror, kMirrorKind, stamp());
      return saved.substr(saved.size() - (*m)->body_size());
    }();
    MirrorEntry e{};
    std::memcpy(&e, body.data() + kHeadBytes, sizeof e);
    ASSERT_EQ(e.dim, kDim);
    ASSERT_EQ(e.codes_at + e.rows * kDim, body.size());  // the codes end the body
    edit(e);
    std::memcpy(body.data() + kHeadBytes, &e, sizeof e);
    body.resize(body.size() - cut);
    stamped(body);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a pipe",
       [&] {
         ASSERT_TRUE(os::Remove(mirror));
         testutil::MakeFifo(mirror);
       }},
      {"the right stamp and no rows",
       [&] {
         stamped(u64s({0, 0, kHeadBytes, 0}));
       }},
      {"the earlier format's header alone, of the right stamp",
       [&] {
         const sidefile::Stamp st = stamp();
         std::string old(24, '\0');
         old.replace(0, 20, "talven vector mirror");
         const uint32_t version = 1, order = 0x01020304;
         old.append(reinterpret_cast<const char*>(&version), 4);
         old.append(reinterpret_cast<const char*>(&order), 4);
         old.append(reinterpret_cast<const char*>(&st.writes), 8);
         old += st.epoch;
         old += u64s({0, 88});
         ASSERT_EQ(old.size(), 88u);
         ASSERT_TRUE(os::Remove(mirror));
         dir_.Write("memory/vectors.mirror", old);
       }},
      {"one slot's codes negated",
       [&] {
         std::string bytes = saved;
         const size_t body = bytes.size() - [&] {
           auto m = sidefile::Open(mirror, kMirrorKind, stamp());
           return (*m)->body_size();
         }();
         MirrorEntry e{};
         std::memcpy(&e, bytes.data() + body + kHeadBytes, sizeof e);
         ASSERT_EQ(e.dim, kDim);
         for (size_t i = 0; i < kDim; ++i) {
           char& c = bytes[body + e.codes_at + 7 * kDim + i];
           c = static_cast<char>(-c);
         }
         ASSERT_TRUE(os::Remove(mirror));
         dir_.Write("memory/vectors.mirror", bytes);
       }},
      {"the last slot's codes cut off the body", [&] { reshaped(kDim, [](MirrorEntry&) {}); }},
      {"scales that lie past the body",
       [&] { reshaped(0, [](MirrorEntry& e) { e.forms_at = e.codes_at + e.rows * kDim; }); }},
      {"a segment that promises a billion rows",
       [&] {
         MirrorEntry e{static_cast<uint32_t>(kDim), 1, 1000000000, 80, 16000000000, 80, 80};
         std::string body = u64s({1, 0, 80, 0});
         body.append(reinterpret_cast<const char*>(&e), sizeof e);
         body += "m";
         body.resize(80 + 64, '\0');
         stamped(body);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const int saves = logs_.Count("vector store: mirror saved");
    EXPECT_TRUE(testutil::EndsWithoutWriters({mirror}, [&] {
      auto s = OpenVectorStore(DB(), logs_.Logger(), {.load_in_background = true});
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_TRUE((*s)->WaitLoaded());
      EXPECT_EQ(logs_.With("vector store loaded").back().at("from"), "table");
      for (size_t qi = 0; qi < queries.size(); ++qi) {
        ExpectSameHits((*s)->Search("m", queries[qi], 10), ExactScan(rows, queries[qi], 10),
                       fmt::format("query {}", qi));
      }
      // The loader saves the table's mirror once searches are served; a
      // close before that would cut the save (and the next open read the
      // table again).
      ASSERT_TRUE(logs_.WaitCount("vector store: mirror saved", saves + 1));
      ASSERT_TRUE((*s)->Close());
    }));
    // The file was replaced by the table's mirror.
    auto again = Open();
    EXPECT_EQ(logs_.With("vector store loaded").back().at("from"), "mirror");
    ExpectSameHits(again->Search("m", queries[0], 10), ExactScan(rows, queries[0], 10), "again");
  }
  // A start stopped while it loads ends at once whatever it was reading.
  ASSERT_TRUE(os::Remove(mirror));
  testutil::MakeFifo(mirror);
  EXPECT_TRUE(testutil::EndsWithoutWriters({mirror}, [&] {
    auto s = OpenVectorStore(DB(), logs_.Logger(), {.load_in_background = true});
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)->Close());
  }));
}

// Rows the codes cannot bound (components that are not finite, or too small
// for a step) and a query that is not finite are scored exactly all the same.
TEST_F(VectorStoreTest, RowsWithoutBoundsAreScoredExactly) {
  const float inf = std::numeric_limits<float>::infinity();
  std::map<std::string, std::vector<float>> rows = {
      {"doc:a", {0.6f, 0.8f, 0}},         {"doc:inf", {inf, 0, 0}},
      {"doc:nan", {std::nanf(""), 1, 0}}, {"doc:neg-inf", {-inf, 1, 0}},
      {"doc:tiny", {1e-44f, 1e-44f, 0}},  {"doc:huge", {3e38f, 0, 0}},
      {"doc:b", {0.8f, 0.6f, 0}},         {"doc:zero", {0, 0, 0}},
  };
  { Open(); }
  for (const auto& [id, v] : rows) {
    auto db = sqlite::SqliteDB::Open(DB());
    ASSERT_TRUE(db);
    auto stmt = (*db)->Prepare("INSERT INTO memory_vectors VALUES (?, 'm', 'h', 3, ?, 0)");
    ASSERT_TRUE(stmt->BindAll(id, sqlite::SqliteBlob{EncodeVec(v)}));
    ASSERT_TRUE(stmt->Run());
  }
  auto s = Open();
  ASSERT_EQ(s->Stats("m").model, 8);
  const std::vector<std::vector<float>> queries = {
      {1, 0, 0}, {0, 1, 0}, {1e-40f, 1e-40f, 0}, {inf, 1, 0}, {std::nanf(""), 1, 0}, {-1, 0, 0}};
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    ExpectSameHits(s->Search("m", queries[qi], 10), ExactScan(rows, queries[qi], 10),
                   fmt::format("query {}", qi));
  }
}

}  // namespace
}  // namespace talven::memory
