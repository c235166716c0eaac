#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/jsonl/jsonl.h"
#include "internal/memory/episodic/episode_codec.h"
#include "internal/memory/episodic/episode_index.h"
#include "internal/memory/episodic/episode_snapshot.h"
#include "internal/memory/episodic/episode_store.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/memory/episodic/episodic_test_util.h"
#include "internal/memory/retrieval_terms.h"
#include "internal/sidefile/side_file.h"
#include "pkg/base/os.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::memory {
namespace {

using IDs = std::vector<std::string>;

IDs IDsOf(const std::vector<ScoredEpisode>& hits) {
  IDs out;
  for (const auto& h : hits) out.push_back(h.episode.id);
  return out;
}

class EpisodicSearchTest : public testing::EpisodicFixture {
 protected:
  // Breaks the index behind the store's back through a second connection.
  void Sabotage(const char* sql) {
    auto db = sqlite::SqliteDB::Open(EpisodesDir() + "/index.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql));
  }
  static RetrievalConfigSource Limit(int64_t max_entries, double fraction) {
    return [=] {
      RetrievalConfig c = DefaultRetrievalConfig();
      c.max_entries = max_entries;
      c.max_prior_entry_loss_fraction = fraction;
      return c;
    };
  }
};

TEST_F(EpisodicSearchTest, LimitBlankAndPunctuationQueries) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "disk full")));
  ASSERT_TRUE(em->Record(Ep("b", "cpu hot")));
  EXPECT_TRUE(em->SearchScored("disk", 0).empty());
  auto blank = em->SearchScored("   ", 5);
  ASSERT_EQ(IDsOf(blank), (IDs{"b", "a"}));
  EXPECT_EQ(blank[0].score, 1);
  EXPECT_EQ(blank[0].coverage, 0);
  EXPECT_TRUE(em->SearchScored("?!", 5).empty());
  EXPECT_EQ(em->Stats().recall_tracked, 0);

  auto hits = em->SearchScored("DISK", 5);
  ASSERT_EQ(IDsOf(hits), IDs{"a"});
  EXPECT_EQ(hits[0].coverage, 1);
  EXPECT_GT(hits[0].score, 1.2);  // coverage 1 plus the full-text rank, "success" weight
  EXPECT_EQ(IDsOf(em->SearchScored("cpu disk", 5)).size(), 2u);
}

TEST_F(EpisodicSearchTest, TiesBreakByTimeThenID) {
  auto em = Open();
  const Time t0 = clock_;
  ASSERT_TRUE(em->Record(Ep("b", "same task text")));
  ASSERT_TRUE(em->Record(Ep("a", "same task text")));
  clock_ = t0 + seconds(1);
  ASSERT_TRUE(em->Record(Ep("c", "same task text")));
  clock_ = t0 - hours(1);  // no decay: all three score alike
  auto hits = em->SearchScored("task", 5);
  EXPECT_EQ(IDsOf(hits), (IDs{"c", "a", "b"}));
  EXPECT_EQ(hits[0].score, hits[2].score);
}

TEST_F(EpisodicSearchTest, CJKQueriesAlwaysScanLatinOnesOnlyWhenShort) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("zh", "排查数据库连接失败的问题")));
  EXPECT_EQ(IDsOf(em->SearchScored("数据库连接", 5)), IDs{"zh"});
  EXPECT_EQ(IDsOf(em->SearchScored("数据库 断开", 5)), IDs{"zh"});

  // "diskette" and its tag contain "disk" but hold no "disk" token: only the
  // scan finds it, and it would rank first.
  ASSERT_TRUE(em->Record(Ep("scan-only", "diskette", "success", {"diskops"})));
  for (int i = 0; i < 31; ++i)
    ASSERT_TRUE(em->Record(Ep("d" + std::to_string(i), "disk", "failure")));
  EXPECT_EQ(IDsOf(em->SearchScored("disk", 1)), IDs{"scan-only"});  // 31 < cap 32: scan runs
  ASSERT_TRUE(em->Record(Ep("d31", "disk", "failure")));
  EXPECT_NE(IDsOf(em->SearchScored("disk", 1)), IDs{"scan-only"});  // cap filled: no scan
}

TEST_F(EpisodicSearchTest, LedgerCountsRecallsAndUniqueQueries) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "disk full on server", "success")));
  ASSERT_TRUE(em->Record(Ep("b", "disk full on laptop", "failure")));
  ASSERT_EQ(IDsOf(em->SearchScored("Disk Full", 1)), IDs{"a"});  // b ranked below the limit
  auto hits = em->SearchScored("  disk FULL ", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].episode.recall_count, 2);
  EXPECT_EQ(hits[0].episode.unique_queries, 1);
  EXPECT_EQ(em->Get("b")->recall_count, 0);
  EXPECT_EQ(QueryHash("  disk FULL "), QueryHash("Disk Full"));
  EXPECT_EQ(QueryHash("x").size(), 16u);

  em.reset();  // the ledger outlives the process
  auto again = Open();
  EXPECT_EQ(again->Get("a")->recall_count, 2);
  EXPECT_EQ(again->Stats().recall_tracked, 1);
}

TEST_F(EpisodicSearchTest, PromotionHappensOnceWhenThresholdsAreMet) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "rotate disk logs", "success")));
  clock_ -= hours(24 * 60);  // 60 days old: decays far below the promotion score
  ASSERT_TRUE(em->Record(Ep("old", "rotate disk logs archive", "failure")));
  clock_ += hours(24 * 60);
  for (const char* q : {"disk", "rotate", "logs disk"})
    EXPECT_EQ(em->SearchScored(q, 5).size(), 2u);
  auto a = em->Get("a");
  EXPECT_EQ(a->recall_count, 3);
  EXPECT_TRUE(a->promoted);
  EXPECT_FALSE(em->Get("old")->promoted);
  EXPECT_EQ(em->Stats().promoted, 1);

  for (const char* q : {"disk logs", "rotate logs", "logs"}) em->SearchScored(q, 5);
  EXPECT_FALSE(em->Get("old")->promoted);
  EXPECT_EQ(em->Stats().promoted, 1);
  EXPECT_EQ(logs_->Count("episodic recall ledger write failed, retrieval stays read-only"), 0);
}

TEST_F(EpisodicSearchTest, NoteSemanticRecallCountsHeldEpisodesOnly) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "alpha")));
  ScoredEpisode known, unknown;
  known.episode.id = "a";
  known.score = 2;
  unknown.episode.id = "ghost";
  em->NoteSemanticRecall({known, unknown}, "meaning");
  em->NoteSemanticRecall({known}, "MEANING");
  EXPECT_EQ(em->Get("a")->recall_count, 2);
  EXPECT_EQ(em->Get("a")->unique_queries, 1);
  EXPECT_EQ(em->Stats().recall_tracked, 1);
}

TEST_F(EpisodicSearchTest, PruningArchivesLowestStandingWithinTheQuota) {
  auto em = Open();
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(
        em->Record(Ep("e" + std::to_string(i), "disk task", i < 3 ? "failure" : "success")));
  }
  em->SetRetrievalConfigSource(Limit(10, 0.25));
  ASSERT_TRUE(em->Record(Ep("e11", "disk task", "success")));  // 12 active: excess 2, quota 3
  RetrievalStats s = em->Stats();
  EXPECT_EQ(s.archived, 2);
  EXPECT_EQ(s.entries, 12);
  EXPECT_TRUE(em->Get("e0")->archived);
  EXPECT_TRUE(em->Get("e1")->archived);
  EXPECT_FALSE(em->Get("e2")->archived);
  EXPECT_EQ(logs_->Count("episodic memory pruned"), 1);

  auto hits = IDsOf(em->SearchScored("disk", 20));
  EXPECT_EQ(hits.size(), 10u);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "e0"), 0);
  EXPECT_EQ(em->Count(), 12);
  EXPECT_EQ(em->Recent(20).size(), 12u);

  em.reset();  // archiving persists in the ledger
  EXPECT_EQ(Open()->Stats().archived, 2);
}

TEST_F(EpisodicSearchTest, PruningSafetyValveAndNoLimit) {
  auto em = Open();
  em->SetRetrievalConfigSource(Limit(1, 0));
  ASSERT_TRUE(em->Record(Ep("a", "x")));
  ASSERT_TRUE(em->Record(Ep("b", "x")));
  ASSERT_TRUE(em->Record(Ep("c", "x")));
  EXPECT_EQ(logs_->Count("episodic memory over capacity but eviction is blocked by safety valve"),
            2);
  EXPECT_EQ(em->Stats().archived, 0);

  em->SetRetrievalConfigSource(Limit(0, 1));
  ASSERT_TRUE(em->Record(Ep("d", "x")));
  EXPECT_EQ(em->Stats().archived, 0);
}

// A fixed corpus in day files: common and rare Latin words, CJK runs, tags,
// re-used and empty ids, and one deleted episode.
void WriteFixtureCorpus(const testutil::TempDir& dir, Time now) {
  const char* latin[] = {"deploy", "config", "restart", "cache", "server", "disk", "report"};
  const char* cjk[] = {"数据库", "连接", "失败", "服务器", "配置", "日志", "重启"};
  const char* tags[] = {"ops", "dev", "data", "web"};
  std::mt19937_64 rng(7);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 3000; ++i) {
    Episode ep;
    ep.id = i % 97 == 5 ? "" : "ep-" + std::to_string(i % 1500 == 3 ? 3 : i);
    ep.status = i % 3 == 0 ? "failure" : "success";
    const bool zh = rng() % 4 == 0;
    for (uint64_t w = 0, n = 4 + rng() % 8; w < n; ++w) {
      if (zh) {
        ep.task_desc += cjk[rng() % std::size(cjk)];
      } else {
        if (!ep.task_desc.empty()) ep.task_desc += ' ';
        ep.task_desc += latin[rng() % std::size(latin)];
        if (rng() % 2 == 0) ep.task_desc += std::to_string(rng() % 20);
      }
    }
    if (i % 700 == 11) ep.task_desc += " zanzibar";
    ep.tags = std::vector<std::string>{tags[rng() % std::size(tags)]};
    ep.timestamp = now - seconds(static_cast<int64_t>(rng() % (20 * 86400)));
    files[FormatDate(ep.timestamp) + ".jsonl"] += *MarshalEpisode(ep) + "\n";
  }
  for (const auto& [name, body] : files) dir.Write("episodes/" + name, body);
  dir.Write("episodes/tombstones.jsonl",
            "{\"id\":\"ep-10\",\"deleted_at\":\"2024-05-01T10:00:00Z\"}\n");
}

// Every listing of episodes shows the stats, so they are kept as the store
// changes instead of being counted from the index each time. After each
// kind of change, and after a start from the snapshot, one that keeps a
// matching index and one that rebuilds it, they are what the index holds.
TEST_F(EpisodicSearchTest, StatsEqualWhatTheIndexHoldsThroughChangesAndStarts) {
  WriteFixtureCorpus(dir_, clock_);
  auto expect_held = [&](EpisodicMemory& em, const std::string& what) {
    SCOPED_TRACE(what);
    auto db = sqlite::SqliteDB::Open(EpisodesDir() + "/index.db");
    ASSERT_TRUE(db);
    auto count = [&](const char* sql) {
      auto st = (*db)->Prepare(sql);
      EXPECT_TRUE(st && st->Step());
      return st ? st->Int(0) : -1;
    };
    const RetrievalStats s = em.Stats();
    EXPECT_TRUE(s.index_ok);
    EXPECT_EQ(s.entries, em.Count());
    EXPECT_EQ(s.indexed, count("SELECT count(*) FROM episode_index"));
    EXPECT_EQ(s.recall_tracked, count("SELECT count(*) FROM episode_recall"));
    EXPECT_EQ(s.promoted, count("SELECT count(*) FROM episode_recall WHERE promoted_at NOT NULL"));
    EXPECT_EQ(s.archived, count("SELECT count(*) FROM episode_recall WHERE archived != 0"));
    // And the count of rows is the one the store keeps, not a read of the
    // table: asked while another connection has moved the rows away, it
    // still tells them (a read would fail and say 0).
    ASSERT_TRUE((*db)->Exec("ALTER TABLE episode_index RENAME TO episode_index_away"));
    EXPECT_EQ(em.Stats().indexed, s.indexed);
    ASSERT_TRUE((*db)->Exec("ALTER TABLE episode_index_away RENAME TO episode_index"));
  };
  auto eager = [](int64_t max_entries) -> RetrievalConfigSource {
    return [=] {
      RetrievalConfig c = DefaultRetrievalConfig();
      c.min_recall_count = 1;
      c.min_unique_queries = 1;
      c.min_promotion_score = 0;
      c.max_entries = max_entries;
      c.max_prior_entry_loss_fraction = 1;
      return c;
    };
  };
  auto em = Open();
  expect_held(*em, "a first start, which builds the index");
  em->SetRetrievalConfigSource(eager(0));
  ASSERT_FALSE(em->SearchScored("server restart", 5).empty());
  ASSERT_FALSE(em->SearchScored("数据库连接", 5).empty());
  ASSERT_GT(em->Stats().promoted, 0);
  expect_held(*em, "searches that recall and promote");
  ASSERT_TRUE(em->Record(Ep("new-1", "restart the server cache", "success", {"ops"})));
  ASSERT_TRUE(em->Record(Ep("ep-20", "数据库连接 replaced")));
  expect_held(*em, "a new id and a re-used one");
  ASSERT_TRUE(em->Delete("ep-30"));
  ASSERT_TRUE(em->DeleteMany({"ep-31", "new-1", "nobody", "ep-31"}));
  const std::string promoted = em->SearchScored("server restart", 1).at(0).episode.id;
  ASSERT_TRUE(em->Delete(promoted));
  expect_held(*em, "deletions, a promoted episode's among them");
  em->SetRetrievalConfigSource(eager(em->Stats().indexed - 4));
  ASSERT_TRUE(em->Record(Ep("new-2", "one more")));
  ASSERT_GT(em->Stats().archived, 0);
  expect_held(*em, "pruning that archives");

  em.reset();
  em = Open();
  ASSERT_GT(logs_->With("episodic memory loaded").back().count("from_snapshot"), 0u);
  expect_held(*em, "a start from the snapshot");
  ASSERT_TRUE(em->Record(Ep("new-3", "after the snapshot")));
  ASSERT_TRUE(em->Delete("ep-32"));
  em.reset();
  ASSERT_TRUE(os::Remove(EpisodesDir() + "/index.snapshot"));
  const int kept = logs_->Count("episodic index matches the day files, kept");
  em = Open();
  ASSERT_EQ(logs_->Count("episodic index matches the day files, kept"), kept + 1);
  expect_held(*em, "a start that keeps the matching index");
  em.reset();
  ASSERT_TRUE(os::Remove(EpisodesDir() + "/index.snapshot"));
  Sabotage("DELETE FROM episode_index WHERE id = 'ep-33'");
  em = Open();
  expect_held(*em, "a start that rebuilds the index");
}

TEST_F(EpisodicSearchTest, AKeptIndexAnswersExactlyAsARebuiltOne) {
  WriteFixtureCorpus(dir_, clock_);
  {
    auto em = Open();
    EXPECT_EQ(logs_->Count("episodic index matches the day files, kept"), 0);
    ASSERT_TRUE(em->Record(Ep("late", "restart the server cache", "success", {"ops"})));
    ASSERT_TRUE(em->Record(Ep("ep-20", "数据库连接 replaced")));  // a re-used id
    ASSERT_TRUE(em->Delete("ep-30"));
    EXPECT_FALSE(em->SearchScored("server", 3).empty());  // a ledger to carry over
  }
  // The same files, whose index must be rebuilt: its rows were emptied behind
  // its back (the ledger stays).
  testutil::TempDir other;
  auto names = os::ReadDir(EpisodesDir());
  ASSERT_TRUE(names);
  for (const os::DirEntry& e : *names) {
    if (e.name.ends_with("-wal") || e.name.ends_with("-shm")) continue;
    other.Write("episodes/" + e.name, *os::ReadFile(EpisodesDir() + "/" + e.name));
  }
  {
    auto db = sqlite::SqliteDB::Open(other.Join("episodes/index.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DELETE FROM episode_index"));
  }

  auto kept = Open();
  EXPECT_EQ(logs_->Count("episodic index matches the day files, kept"), 1);
  auto other_logs = std::make_shared<testutil::LogCapture>();
  auto rebuilt = NewEpisodicMemory(
      other.path(), {.log = std::make_shared<logger::Logger>(logger::kDebug, other_logs),
                     .clock = [this] { return clock_; }});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(other_logs->Count("episodic index matches the day files, kept"), 0);
  EXPECT_EQ(kept->Stats().indexed, (*rebuilt)->Stats().indexed);

  for (const char* q : {"server restart", "数据库连接", "disk", "zanzibar", "ops", "config7 deploy",
                        "服务器", "server", "cache"}) {
    for (int64_t limit : {1, 10, 40}) {
      auto a = kept->SearchScored(q, limit);
      auto b = (*rebuilt)->SearchScored(q, limit);
      ASSERT_EQ(IDsOf(a), IDsOf(b)) << q << " " << limit;
      ASSERT_FALSE(a.empty()) << q;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].score, b[i].score) << q << " " << i;
        EXPECT_EQ(a[i].coverage, b[i].coverage) << q << " " << i;
      }
    }
  }

  // A day file changed while the store was closed: the index is rebuilt.
  kept.reset();
  dir_.Write("episodes/2024-05-01.jsonl",
             dir_.Read("episodes/2024-05-01.jsonl") + "{\"id\":\"added\",\"task_desc\":\"x\"}\n");
  auto again = Open();
  EXPECT_EQ(logs_->Count("episodic index matches the day files, kept"), 1);
  EXPECT_EQ(again->Stats().indexed, (*rebuilt)->Stats().indexed + 1);
}

void SetModTime(const std::string& path, Time t) {
  const auto ns = t.time_since_epoch().count();
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The day files of a store, and only them: what a full parse starts from.
void CopyDayFiles(const std::string& from, const testutil::TempDir& to) {
  auto names = os::ReadDir(from);
  ASSERT_TRUE(names);
  for (const os::DirEntry& e : *names) {
    if (!e.name.ends_with(".jsonl")) continue;
    to.Write("episodes/" + e.name, *os::ReadFile(from + "/" + e.name));
  }
}

// Everything a caller can see of a store, in order.
void ExpectSameStore(EpisodicMemory& a, EpisodicMemory& b, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(a.Count(), b.Count());
  EXPECT_EQ(a.Stats().indexed, b.Stats().indexed);
  auto ids = [](const std::vector<Episode>& eps) {
    IDs out;
    for (const Episode& ep : eps) out.push_back(ep.id + "|" + ep.task_desc);
    return out;
  };
  EXPECT_EQ(ids(a.Recent(100000)), ids(b.Recent(100000)));
  for (const char* q : {"server restart", "数据库连接", "disk", "zanzibar", "ops", "config7 deploy",
                        "服务器", "server", "cache", "tail", "数据"}) {
    for (int64_t limit : {1, 10, 40}) {
      auto x = a.SearchScored(q, limit);
      auto y = b.SearchScored(q, limit);
      ASSERT_EQ(IDsOf(x), IDsOf(y)) << q << " " << limit;
      for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].score, y[i].score) << q << " " << i;
        EXPECT_EQ(x[i].episode.task_desc, y[i].episode.task_desc) << q << " " << i;
      }
    }
  }
}

// Rewrites the snapshot of the episodes folder d with its count of status
// weights replaced by count, stamped and summed as the store saved it.
void PlantWeightCount(const std::string& d, uint64_t count) {
  const std::string path = d + "/" + kEpisodeSnapshotFile;
  auto idx = OpenEpisodeIndex(d + "/index.db");
  ASSERT_TRUE(idx);
  auto stamp = (*idx)->SnapshotStamp();
  ASSERT_TRUE(stamp && *stamp);
  auto m = sidefile::Open(path, kEpisodeSnapshotKind, **stamp);
  ASSERT_TRUE(m);
  const std::string body((*m)->body(), (*m)->body_size());
  // The body up to the weights: magic and version, the tombstones' stamp,
  // then each day file's name, stamp and count of slots.
  ByteReader r(body);
  auto skip_stamp = [&] {
    (void)r.Signed();
    (void)r.Signed();
    (void)r.Bytes();
  };
  (void)r.Bytes();
  (void)r.Varint();
  skip_stamp();
  for (uint64_t files = r.Varint(), i = 0; i < files; ++i) {
    (void)r.Bytes();
    skip_stamp();
    (void)r.Varint();
  }
  const size_t at = body.size() - r.left();
  ASSERT_GT(r.Varint(), 0u);
  ASSERT_TRUE(r.ok());
  std::string planted = body.substr(0, at);
  ByteWriter(&planted).Varint(count);
  planted += body.substr(body.size() - r.left());
  auto w = sidefile::Writer::Create(path, kEpisodeSnapshotKind, **stamp, 0640);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Append(planted));
  ASSERT_TRUE(w->Commit());
}

// A change made to a closed store's files (the episodes folder's path
// given), and whether the start that follows it, and the one after that, may
// use the snapshot. Each case is a test of its own, so the shards of the
// test program share them out.
struct SnapshotStartCase {
  const char* name;
  void (*change)(const std::string& episodes);
  bool from_snapshot;
  bool next_from_snapshot = true;
};

// The day file the fixture clock records in.
constexpr const char* kLastDayFile = "2024-05-01.jsonl";

void AppendTail(const std::string& path) {
  ASSERT_TRUE(jsonl::AppendRaw(
      path,
      "{\"id\":\"tail-1\",\"task_desc\":\"tail server restart 数据库\",\"tags\":[\"ops\"]}\n"
      "{\"id\":\"ep-20\",\"task_desc\":\"tail replaces a re-used id\"}\n"
      "{\"id\":\"ep-10\",\"task_desc\":\"deleted before, stays hidden\"}\n"
      "not json\n",
      0640));
}

const SnapshotStartCase kSnapshotStartCases[] = {
    {"unchanged", [](const std::string&) {}, true},
    {"a tail appended from outside",
     [](const std::string& d) { AppendTail(d + "/" + kLastDayFile); }, true},
    {"a later day file added", [](const std::string& d) { AppendTail(d + "/2024-05-02.jsonl"); },
     true},
    {"an earlier day file added", [](const std::string& d) { AppendTail(d + "/2024-01-01.jsonl"); },
     false},
    {"an earlier day file grew", [](const std::string& d) { AppendTail(d + "/2024-04-20.jsonl"); },
     false},
    {"truncated",
     [](const std::string& d) {
       const std::string last = d + "/" + kLastDayFile;
       const std::string body = *os::ReadFile(last);
       ASSERT_EQ(truncate(last.c_str(), body.find('\n', 3000) + 1), 0);
     },
     false},
    {"cut inside a line",
     [](const std::string& d) { ASSERT_EQ(truncate((d + "/" + kLastDayFile).c_str(), 300), 0); },
     false, false},
    {"rewritten, same size",
     [](const std::string& d) {
       std::string body = *os::ReadFile(d + "/2024-04-20.jsonl");
       std::replace(body.begin(), body.end(), 'a', 'o');
       ASSERT_TRUE(os::WriteFile(d + "/2024-04-20.jsonl", body, 0640));
     },
     false},
    {"its last bytes rewritten, time kept",
     [](const std::string& d) {
       const std::string path = d + "/2024-04-20.jsonl";
       auto info = os::Stat(path);
       ASSERT_TRUE(info);
       std::string body = *os::ReadFile(path);
       const size_t at = body.rfind("\"task_desc\":\"") + 13;
       body[at] = body[at] == 'x' ? 'y' : 'x';
       ASSERT_TRUE(os::WriteFile(path, body, 0640));
       SetModTime(path, info->mod_time);
     },
     false},
    {"a day file deleted",
     [](const std::string& d) { ASSERT_TRUE(os::Remove(d + "/2024-04-20.jsonl")); }, false},
    {"a tombstone appended from outside",
     [](const std::string& d) {
       ASSERT_TRUE(jsonl::AppendRaw(d + "/tombstones.jsonl",
                                    "{\"id\":\"ep-40\",\"deleted_at\":\"2024-05-01T10:00:00Z\"}\n",
                                    0640));
     },
     false},
    {"the snapshot damaged",
     [](const std::string& d) {
       std::string body = *os::ReadFile(d + "/index.snapshot");
       body[body.size() / 2] ^= 1;
       ASSERT_TRUE(os::WriteFile(d + "/index.snapshot", body, 0640));
     },
     false},
    {"the snapshot removed",
     [](const std::string& d) { ASSERT_TRUE(os::Remove(d + "/index.snapshot")); }, false},
    {"a snapshot of the right stamp and checksum that counts 2^40 status weights",
     [](const std::string& d) { PlantWeightCount(d, uint64_t{1} << 40); }, false},
    {"the snapshot of an earlier start",
     [](const std::string& d) {
       ASSERT_TRUE(
           os::WriteFile(d + "/index.snapshot", *os::ReadFile(d + "/first.snapshot"), 0640));
     },
     false},
    {"the index rows changed behind its back",
     [](const std::string& d) {
       auto db = sqlite::SqliteDB::Open(d + "/index.db");
       ASSERT_TRUE(db);
       ASSERT_TRUE((*db)->Exec("UPDATE episode_index SET task_desc = 'stale' WHERE id = 'ep-7'"));
     },
     false},
    {"the index deleted",
     [](const std::string& d) {
       for (const char* f : {"index.db", "index.db-wal", "index.db-shm"})
         (void)os::Remove(d + "/" + f);
       ASSERT_FALSE(os::Stat(d + "/index.db"));
     },
     false},
};

void PrintTo(const SnapshotStartCase& c, std::ostream* os) { *os << c.name; }

class EpisodicSnapshotStartTest : public EpisodicSearchTest,
                                  public ::testing::WithParamInterface<SnapshotStartCase> {};

TEST_P(EpisodicSnapshotStartTest, AStartFromTheSnapshotEqualsAFullParse) {
  const SnapshotStartCase& c = GetParam();
  SCOPED_TRACE(c.name);
  WriteFixtureCorpus(dir_, clock_);
  const std::string episodes = EpisodesDir();
  {
    auto em = Open();  // parses, and saves a snapshot
    dir_.Write("episodes/first.snapshot", *os::ReadFile(episodes + "/index.snapshot"));
    ASSERT_TRUE(em->Record(Ep("late", "restart the server cache", "success", {"ops"})));
    ASSERT_TRUE(em->Delete("ep-30"));
    ASSERT_TRUE(em->Record(Ep("ep-21", "数据库连接 replaced")));
  }  // and saves it again at close
  ASSERT_EQ(logs_->With("episodic memory loaded").back().count("from_snapshot"), 0u);
  c.change(episodes);
  if (HasFatalFailure()) return;

  auto started = Open();
  const auto loaded = logs_->With("episodic memory loaded").back();
  EXPECT_EQ(loaded.count("from_snapshot") > 0, c.from_snapshot);
  testutil::TempDir plain;
  CopyDayFiles(episodes, plain);
  auto parsed = NewEpisodicMemory(plain.path(),
                                  {.log = std::make_shared<logger::Logger>(logger::kError, logs_),
                                   .clock = [this] { return clock_; }});
  ASSERT_TRUE(parsed);
  ExpectSameStore(*started, **parsed, "after the start");
  // And once more: what this start leaves for the next one is as right.
  ASSERT_TRUE(started->Record(Ep("later", "tail deploy", "success")));
  ASSERT_TRUE((*parsed)->Record(Ep("later", "tail deploy", "success")));
  started.reset();
  parsed->reset();
  auto again = Open();
  EXPECT_EQ(logs_->With("episodic memory loaded").back().count("from_snapshot") > 0,
            c.next_from_snapshot);
  // The reference keeps the ledger the searches above wrote, so that
  // both score alike; only its snapshot is dropped.
  testutil::TempDir plain_again;
  CopyDayFiles(episodes, plain_again);
  plain_again.Write("episodes/index.db", *os::ReadFile(episodes + "/index.db"));
  {
    auto db = sqlite::SqliteDB::Open(plain_again.Join("episodes/index.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DELETE FROM episode_snapshot_stamp"));
  }
  auto parsed_again = NewEpisodicMemory(
      plain_again.path(), {.log = std::make_shared<logger::Logger>(logger::kError, logs_),
                           .clock = [this] { return clock_; }});
  ASSERT_TRUE(parsed_again);
  ExpectSameStore(*again, **parsed_again, "after the next start");
}

// "a tail appended from outside" -> "ATailAppendedFromOutside".
std::string CaseTestName(const ::testing::TestParamInfo<SnapshotStartCase>& info) {
  std::string out;
  bool up = true;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    up = false;
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Changes, EpisodicSnapshotStartTest,
                         ::testing::ValuesIn(kSnapshotStartCases), CaseTestName);

// A store that ends without closing (its index and files as they stand)
// starts from its snapshot and parses only the records written after it.
TEST_F(EpisodicSearchTest, AStartAfterACrashParsesOnlyWhatCameAfterTheSnapshot) {
  WriteFixtureCorpus(dir_, clock_);
  auto em = Open();
  // The folder as a crash would leave it: copied while the store is open;
  // started, and compared with a full parse of its day files.
  auto crash = [&](int64_t parsed, const std::string& what) {
    SCOPED_TRACE(what);
    testutil::TempDir crashed;
    auto names = os::ReadDir(EpisodesDir());
    ASSERT_TRUE(names);
    for (const os::DirEntry& e : *names) {
      if (e.name.ends_with("-shm")) continue;
      const std::string from = EpisodesDir() + "/" + e.name;
      const std::string to = crashed.Write("episodes/" + e.name, *os::ReadFile(from));
      auto info = os::Stat(from);
      ASSERT_TRUE(info);
      SetModTime(to, info->mod_time);
    }
    auto logs = std::make_shared<testutil::LogCapture>();
    auto started = NewEpisodicMemory(crashed.path(),
                                     {.log = std::make_shared<logger::Logger>(logger::kDebug, logs),
                                      .clock = [this] { return clock_; }});
    ASSERT_TRUE(started);
    const auto loaded = logs->With("episodic memory loaded");
    ASSERT_EQ(loaded.size(), 1u) << logs->Text();
    if (parsed < 0) {
      EXPECT_EQ(loaded[0].count("from_snapshot"), 0u) << logs->Text();
    } else {
      ASSERT_GT(loaded[0].count("from_snapshot"), 0u) << logs->Text();
      EXPECT_EQ(loaded[0].at("parsed").get<int64_t>(), parsed);
    }
    testutil::TempDir plain;
    CopyDayFiles(crashed.Join("episodes"), plain);
    auto parsed_store = NewEpisodicMemory(
        plain.path(), {.log = std::make_shared<logger::Logger>(logger::kError, logs),
                       .clock = [this] { return clock_; }});
    ASSERT_TRUE(parsed_store);
    ExpectSameStore(**started, **parsed_store, what);
  };
  ASSERT_TRUE(em->Record(Ep("late", "restart the server cache", "success", {"ops"})));
  ASSERT_TRUE(em->Record(Ep("ep-20", "数据库连接 replaced")));
  crash(2, "records past the snapshot");
  // A record of a deleted id is held until the next start, which hides it
  // again: the snapshot no longer speaks for the index that holds its row.
  ASSERT_TRUE(em->Record(Ep("ep-10", "recorded again after its deletion")));
  ASSERT_TRUE(em->Get("ep-10"));
  crash(-1, "a deleted id recorded again");
}

TEST_F(EpisodicSearchTest, TheScanScoresEveryEpisodeAsSignalsDoes) {
  // Without an index every result comes from the scan; it must rank exactly
  // as Signals() and Score() over every held episode would.
  WriteFixtureCorpus(dir_, clock_);
  dir_.Write("episodes/index.db", std::string(8192, 'z'));
  auto em = Open();
  ASSERT_FALSE(em->Stats().index_ok);
  for (const Episode& ep :
       {Ep("x1", "哈哈哈哈 server", "success", {"数据库ops"}), Ep("x2", "db数据库 SERVER数据"),
        Ep("x3", "日志日志 连接", "partial", {"日志", "server"}), Ep("x4", "", "success", {"数据"}),
        Ep("ep-7", "数据库连接失败 again")}) {
    ASSERT_TRUE(em->Record(ep));
  }
  std::map<std::string, EpisodePtr> latest;
  for (const EpisodePtr& ep : em->List(0, int64_t{1} << 40)) {
    if (!ep->id.empty()) latest[ep->id] = ep;
  }
  const RetrievalConfig cfg = DefaultRetrievalConfig().normalized();
  for (const char* q : {"数据库连接", "哈哈哈", "db数据 server", "数据库 断开", "ops 数据",
                        "服务器", "日志连接", "disk", "cache7 report"}) {
    const auto terms = QueryTerms(q, kMaxQueryTerms);
    struct Want {
      std::string id;
      double score, coverage;
      Time at;
    };
    std::vector<Want> all;
    for (const auto& [id, ep] : latest) {
      MatchSignals s = Signals(terms, *ep, 0);
      if (s.coverage <= 0 && s.tag_hits <= 0) continue;
      double score = cfg.Score(s, *ep, RecallState{}, clock_);
      if (score > 0) all.push_back({id, score, s.coverage, ep->timestamp});
    }
    std::sort(all.begin(), all.end(), [](const Want& a, const Want& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.at != b.at) return a.at > b.at;
      return a.id < b.id;
    });
    for (size_t limit : {1, 10, 60}) {
      auto got = em->SearchScored(q, static_cast<int64_t>(limit));
      ASSERT_EQ(got.size(), std::min(limit, all.size())) << q;
      ASSERT_FALSE(got.empty()) << q;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].episode.id, all[i].id) << q << " " << i;
        EXPECT_EQ(got[i].score, all[i].score) << q << " " << i;
        EXPECT_EQ(got[i].coverage, all[i].coverage) << q << " " << i;
      }
    }
  }
}

// Every held episode's result for q as Signals() and Score() give it with
// its full-text rank (0 when the index does not hold it) and its ledger
// counts, best first: what a search finds when the index has fewer rows
// for the query than it asks for.
std::vector<ScoredEpisode> BruteForce(EpisodicMemory& em, std::string_view q, size_t limit,
                                      Time now) {
  auto idx = OpenEpisodeIndex(em.DataDir() + "/index.db");  // a second connection
  EXPECT_TRUE(idx);
  auto ranks = (*idx)->Search(QueryTerms(q, kMaxQueryTerms), 200);
  EXPECT_TRUE(ranks);
  EXPECT_LT(ranks->size(), 32u) << q;
  // Newest first, with the ledger counts the searches so far left.
  std::map<std::string, Episode> latest;
  for (Episode& ep : em.Recent(int64_t{1} << 30)) {
    if (!ep.id.empty()) latest.try_emplace(ep.id, std::move(ep));
  }
  const RetrievalConfig cfg = DefaultRetrievalConfig().normalized();
  const auto terms = QueryTerms(q, kMaxQueryTerms);
  std::vector<ScoredEpisode> all;
  for (const auto& [id, ep] : latest) {
    auto rank = ranks->find(id);
    MatchSignals s = Signals(terms, ep, rank == ranks->end() ? 0 : rank->second);
    if (rank == ranks->end() && s.coverage <= 0 && s.tag_hits <= 0) continue;
    RecallState state;
    state.count = ep.recall_count;
    state.promoted = ep.promoted;
    double score = cfg.Score(s, ep, state, now);
    if (score > 0) all.push_back({ep, score, s.coverage});
  }
  std::sort(all.begin(), all.end(), [](const ScoredEpisode& a, const ScoredEpisode& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.episode.timestamp != b.episode.timestamp)
      return a.episode.timestamp > b.episode.timestamp;
    return a.episode.id < b.episode.id;
  });
  if (all.size() > limit) all.resize(limit);
  return all;
}

TEST_F(EpisodicSearchTest, SubstringsAreFoundOnDiskAsInTheLowerCasedTexts) {
  // With the index in use the substrings come from its trigram table, the
  // CJK pairs from memory, and short or other needles from its rows: each
  // must find exactly what the lower-cased texts hold, and the words the
  // full-text index finds must be scored from its rows as from the records
  // (tags with blanks among them). Texts with
  // characters the table folds unlike lower-casing (dotted capital I,
  // Kelvin sign, long s) are among them, and so are tags with blanks.
  auto em = Open();
  std::mt19937_64 rng(11);
  const char* words[] = {"server", "restart", "database", "数据库", "连接", "服务器", "cache"};
  for (int i = 0; i < 300; ++i) {
    std::string task;
    for (uint64_t w = 0, n = 2 + rng() % 5; w < n; ++w) {
      task += words[rng() % std::size(words)];
      if (rng() % 2 == 0) task += ' ';
    }
    clock_ += minutes(static_cast<int64_t>(rng() % 3));  // some equal times
    ASSERT_TRUE(em->Record(Ep("f" + std::to_string(i), task, i % 3 ? "success" : "failure",
                              {words[rng() % std::size(words)]})));
  }
  const Episode extra[] = {
      Ep("o1", "\u0130STANBUL trip planned", "success", {"travel"}),
      Ep("o2", "\u212Aelvin scale readings"),
      Ep("o3", "\u017Ferver of old", "success", {"history"}),
      Ep("o4", "Database CAFÉ menu", "partial", {"blue team", "café"}),
      Ep("o5", "数据库连接池 sizing dbx", "success", {"据库x ops"}),
      Ep("o6", "restart the SERVER now", "success", {"red team"}),
      Ep("o7", "broken \xff bytes serverless"),
      Ep("o8", "短 数据 xy", "failure", {"数据库连x"}),
      Ep("t1", "alpha", "success", {"omega team team"}),
      Ep("t2", "alpha", "success", {"team", "beta team"}),
      Ep("t3", "team menu", "success", {"team"}),
      Ep("t4", "teammate", "success", {"teamwork", "", "a  b"}),
  };
  for (const Episode& ep : extra) ASSERT_TRUE(em->Record(ep));
  ASSERT_TRUE(em->Stats().index_ok);
  auto check = [&](const char* when) {
    for (const char* q : {"istan", "kelvi", "serve", "atab", "数据库连", "据库", "db", "x", "afé",
                          "eam", "据库 serve", "库连接池", "rverl", "tanbu elvi", "team",
                          "alpha omega", "menu teamwork"}) {
      for (size_t limit : {1, 5, 60}) {
        auto want = BruteForce(*em, q, limit, clock_);
        auto got = em->SearchScored(q, static_cast<int64_t>(limit));
        ASSERT_EQ(IDsOf(got), IDsOf(want)) << when << " " << q << " " << limit;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].score, want[i].score) << when << " " << q << " " << i;
          EXPECT_EQ(got[i].coverage, want[i].coverage) << when << " " << q << " " << i;
        }
      }
    }
  };
  check("recorded");
  ASSERT_TRUE(em->Delete("o2"));
  ASSERT_TRUE(em->Record(Ep("o1", "plain text now", "success", {"kelvin"})));  // re-used id
  ASSERT_TRUE(em->Record(Ep("o9", "\u212Aelvin again, istanbul too")));
  check("after a deletion and a re-used id");
  em.reset();
  em = Open();
  check("reopened");
}

TEST_F(EpisodicSearchTest, SkippingHopelessCandidatesKeepsTheFullRanking) {
  // Hundreds of candidates over months of ages, equal times, times ahead of
  // the clock, every status and recall counts: the limited result must be
  // the head of the ranking of every episode, scores included.
  auto em = Open();
  const Time at = clock_;
  const char* words[] = {"server", "restart", "数据库", "连接", "cache", "服务器", "失败"};
  const char* tags[] = {"ops", "server", "数据", "dev"};
  const char* statuses[] = {"success", "partial", "failure"};
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    std::string task;
    for (int w = 0; w < 1 + static_cast<int>(rng() % 4); ++w) {
      task += words[rng() % std::size(words)];
      if (rng() % 2) task += ' ';
    }
    // Ages in no order, so a later candidate often just beats a kept one;
    // every third one shares its time with the one before; a few are ahead.
    if (i % 3 != 0) {
      clock_ = i % 50 == 1 ? at + hours(2) : at - minutes(rng() % (20 * 24 * 60));
    }
    ASSERT_TRUE(em->Record(
        Ep("e" + std::to_string(i), task, statuses[i % 3], {tags[rng() % std::size(tags)]})));
  }
  clock_ = at;
  for (const char* q : {"server", "数据库", "cache 失败", "restart"}) em->SearchScored(q, 7);
  // The ledger stops moving, so the recall counts the ranking sees hold still.
  Sabotage("DROP TABLE episode_recall_queries");
  em->SearchScored("server", 1);
  ASSERT_FALSE(em->Stats().index_ok);

  const RetrievalConfig cfg = DefaultRetrievalConfig().normalized();
  int recalled = 0;
  for (const char* q : {"server restart", "数据库连接", "cache", "服务器 ops", "连接", "数据"}) {
    const auto terms = QueryTerms(q, kMaxQueryTerms);
    struct Want {
      std::string id;
      double score, coverage;
      Time at;
    };
    std::vector<Want> all;
    for (const EpisodePtr& ep : em->List(0, int64_t{1} << 40)) {
      const Episode now = *em->Get(ep->id);
      RecallState state;
      state.count = now.recall_count;
      state.promoted = now.promoted;
      recalled += now.recall_count > 0;
      MatchSignals s = Signals(terms, now, 0);
      if (s.coverage <= 0 && s.tag_hits <= 0) continue;
      double score = cfg.Score(s, now, state, clock_);
      if (score > 0) all.push_back({now.id, score, s.coverage, now.timestamp});
    }
    std::sort(all.begin(), all.end(), [](const Want& a, const Want& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.at != b.at) return a.at > b.at;
      return a.id < b.id;
    });
    ASSERT_GT(all.size(), 40u) << q;
    for (size_t limit : {1, 4, 25, 500}) {
      auto got = em->SearchScored(q, static_cast<int64_t>(limit));
      ASSERT_EQ(got.size(), std::min(limit, all.size())) << q;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].episode.id, all[i].id) << q << " " << limit << " " << i;
        EXPECT_EQ(got[i].score, all[i].score) << q << " " << limit << " " << i;
        EXPECT_EQ(got[i].coverage, all[i].coverage) << q << " " << limit << " " << i;
      }
    }
  }
  EXPECT_GT(recalled, 0);
}

TEST_F(EpisodicSearchTest, ALoneCJKTermFindsWhatItsRarestPairMisses) {
  // "库连" is the query's rarest pair and the three "new" episodes, which
  // hold it, fill a result of three: yet an episode without it that holds
  // the term in a tag, and one that recall lifts, rank above them.
  auto em = Open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(em->Record(Ep("new-" + std::to_string(i), "数据库连接")));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(em->Record(Ep("near-" + std::to_string(i), "数据库 连接")));
  ASSERT_TRUE(em->Record(Ep("tag", "数据库 连接", "success", {"数据库连接"})));
  ASSERT_TRUE(em->Record(Ep("lifted", "数据库 连接 zebra")));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(IDsOf(em->SearchScored("zebra", 1)), IDs{"lifted"});
  const auto hits = em->SearchScored("数据库连接", 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ((std::set<std::string>{hits[0].episode.id, hits[1].episode.id}),
            (std::set<std::string>{"tag", "lifted"}));
  EXPECT_EQ(hits[2].episode.id.rfind("new-", 0), 0u) << hits[2].episode.id;
  // And the whole ranking holds every one, the six plain partial matches last.
  const auto all = em->SearchScored("数据库连接", 20);
  ASSERT_EQ(all.size(), 11u);
  std::set<std::string> head;
  for (size_t i = 0; i < 5; ++i) head.insert(all[i].episode.id);
  EXPECT_EQ(head, (std::set<std::string>{"tag", "lifted", "new-0", "new-1", "new-2"}));
  for (size_t i = 5; i < all.size(); ++i) {
    EXPECT_EQ(all[i].episode.id.rfind("near-", 0), 0u) << all[i].episode.id;
    EXPECT_EQ(all[i].coverage, 0.75) << i;
  }
}

// When the other pairs of a lone CJK term are common, the few candidates of
// its rarest pair (and the ones recall may lift) are looked up in their
// lists one by one instead of the lists being read whole: every candidate
// still gets the coverage of all the pairs it holds.
TEST_F(EpisodicSearchTest, CandidatesLookedUpInLongPairListsKeepTheirCoverage) {
  auto em = Open();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(em->Record(Ep("half-" + std::to_string(i), "数据 连接 片段")));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(em->Record(Ep("new-" + std::to_string(i), "数据库连接")));
  ASSERT_TRUE(em->Record(Ep("tag", "数据库 连接", "success", {"数据库连接"})));
  ASSERT_TRUE(em->Record(Ep("lifted", "数据库 连接 zebra")));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(IDsOf(em->SearchScored("zebra", 1)), IDs{"lifted"});
  std::map<std::string, double> coverage;
  for (const ScoredEpisode& h : em->SearchScored("数据库连接", 80)) {
    coverage[h.episode.id] = h.coverage;
  }
  ASSERT_EQ(coverage.size(), 65u);
  for (const auto& [id, c] : coverage) {
    EXPECT_EQ(c, id.starts_with("new-") ? 1.0 : id.starts_with("half-") ? 0.5 : 0.75) << id;
  }
}

// A lone CJK term with a common anchor on a store of many runs of slots is
// searched from the newest slots down, passing over runs and stopping early
// on their times: whatever the times of the slots below, the result must be
// the head of the full ranking.
TEST_F(EpisodicSearchTest, ALoneCJKTermSearchedNewestFirstKeepsTheFullRanking) {
  const Time start = clock_;
  struct Case {
    const char* name;
    int newest_at;  // the slot of a record newer than all, -1: none
  };
  for (const Case& c : {Case{"times in slot order", -1}, Case{"the newest one early", 4},
                        Case{"the newest one in the middle", 700}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    EpisodicOptions opts;
    opts.clock = [this] { return clock_; };
    auto opened = NewEpisodicMemory(dir.path(), opts);
    ASSERT_TRUE(opened);
    auto em = std::move(*opened);
    // 1,200 slots over 60 days, older first; a quarter hold the anchor "库连".
    for (int i = 0; i < 1200; ++i) {
      clock_ = i == c.newest_at ? start + hours(24 * 61) : start + minutes(72 * i);
      std::string task = (i % 4 == 0 ? "数据库连接池 a" : "数据库 连接 b") + std::to_string(i);
      std::vector<std::string> tags;
      if (i == 3) tags = {"数据库连接"};  // the term in a tag, old
      if (i == 9) task += " zebra";       // recall lifts it, old
      ASSERT_TRUE(
          em->Record(Ep("s" + std::to_string(i), task, i % 3 ? "success" : "failure", tags)));
    }
    clock_ = start + hours(24 * 62);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(IDsOf(em->SearchScored("zebra", 1)), IDs{"s9"});
    for (size_t limit : {1, 5, 40, 400}) {
      auto want = BruteForce(*em, "数据库连接", limit, clock_);
      auto got = em->SearchScored("数据库连接", static_cast<int64_t>(limit));
      ASSERT_EQ(IDsOf(got), IDsOf(want)) << limit;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].score, want[i].score) << limit << " " << i;
        EXPECT_EQ(got[i].coverage, want[i].coverage) << limit << " " << i;
      }
      if (c.newest_at >= 0) {
        EXPECT_EQ(got[0].episode.id, "s" + std::to_string(c.newest_at));
      }
    }
  }
}

TEST_F(EpisodicSearchTest, IndexFailuresDegradeAndStopTheLedger) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "disk full")));
  ASSERT_TRUE(em->SearchScored("disk", 5).size() == 1);
  Sabotage("DROP TABLE episode_recall_queries");
  EXPECT_EQ(em->SearchScored("disk", 5).size(), 1u);  // results still come back
  EXPECT_EQ(logs_->Count("episodic recall ledger write failed, retrieval stays read-only"), 1);
  RetrievalStats s = em->Stats();
  EXPECT_FALSE(s.index_ok);
  EXPECT_EQ(s.indexed, 0);
  EXPECT_EQ(s.recall_tracked, 1);  // held states stay

  // Unhealthy: later searches scan, the ledger no longer moves, pruning stops.
  EXPECT_EQ(em->SearchScored("disk", 5)[0].episode.recall_count, 1);
  em->SetRetrievalConfigSource(Limit(1, 1));
  ASSERT_TRUE(em->Record(Ep("b", "disk again")));
  EXPECT_EQ(em->Stats().archived, 0);
  EXPECT_EQ(em->SearchScored("disk", 5).size(), 2u);

  em.reset();  // the next start opens and rebuilds afresh, keeping the ledger rows it has
  auto again = Open();
  EXPECT_TRUE(again->Stats().index_ok);
  EXPECT_EQ(again->Stats().indexed, 2);
  EXPECT_EQ(again->Get("a")->recall_count, 1);
}

// A NUL byte in a query (a URL's %00, a chat message's \u0000, a channel's
// text) reaches the full-text index cleaned, and a search the index fails
// falls back to the scan for that search alone: the index stays on, later
// searches use it and the ledger keeps counting recalls.
TEST_F(EpisodicSearchTest, NulQueriesAndFailedSearchesLeaveTheIndexOn) {
  using namespace std::string_literals;
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "deploy a\0b nginx"s)));
  ASSERT_TRUE(em->Record(Ep("b", "restart nginx")));
  auto recalls = [&](const std::string& id) { return em->Get(id)->recall_count; };
  for (const std::string& q : {"a\0b"s, "deploy \0 nginx"s, "\0"s, "say \"\0\""s}) {
    (void)em->SearchScored(q, 5);
    EXPECT_TRUE(em->Stats().index_ok) << text::Quote(q);
  }
  EXPECT_EQ(logs_->Count("episodic index search failed, degrading to substring scan"), 0);
  EXPECT_EQ(IDsOf(em->SearchScored("a\0b"s, 5)), IDs{"a"});
  int64_t before = recalls("b");
  EXPECT_EQ(IDsOf(em->SearchScored("restart", 5)), IDs{"b"});
  EXPECT_EQ(recalls("b"), before + 1);

  // The full-text table gone: a phrase of two words must ask SQLite, fails
  // there and is answered by the scan; the index is still on afterwards.
  Sabotage("DROP TABLE episode_index_fts");
  EXPECT_EQ(IDsOf(em->SearchScored("restart\x01nginx", 5)), IDs{});
  EXPECT_GE(logs_->Count("episodic index search failed, degrading to substring scan"), 1);
  EXPECT_TRUE(em->Stats().index_ok);
  before = recalls("b");
  EXPECT_EQ(IDsOf(em->SearchScored("restart", 5)), IDs{"b"});
  EXPECT_EQ(recalls("b"), before + 1);
}

TEST_F(EpisodicSearchTest, UpsertFailureKeepsTheRecord) {
  auto em = Open();
  Sabotage("DROP TABLE episode_index");
  ASSERT_TRUE(em->Record(Ep("a", "disk full")));
  EXPECT_EQ(logs_->Count("episodic index upsert failed, retrieval degrades to substring scan"), 1);
  EXPECT_EQ(IDsOf(em->SearchScored("disk", 5)), IDs{"a"});
  EXPECT_FALSE(em->Stats().index_ok);
}

TEST_F(EpisodicSearchTest, ConcurrentRecordsSearchesAndReadsStayConsistent) {
  auto em = Open();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(em->Record(Ep(id, "shared disk task " + id)));
        em->SearchScored("disk", 5);
        em->Stats();
        em->Recent(3);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(em->Count(), 100);
  RetrievalStats s = em->Stats();
  EXPECT_TRUE(s.index_ok);
  EXPECT_EQ(s.indexed, 100);
  EXPECT_EQ(em->SearchScored("disk", 200).size(), 100u);
}

}  // namespace
}  // namespace talven::memory
