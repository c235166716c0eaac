/*
 * The tests drive an index in a temporary directory through rebuilds, single writes, removals,
 * searches, the recall ledger, closing and reopening. The fixture opens a fresh index before each
 * of its tests, and a second SQLite connection to the same file reads the rows behind the index's
 * back. The ranking tests put the same queries to the index and to SQLite's own bm25, and want
 * equal ids and bit-equal ranks after each batch of writes. Tests that reopen close idx_ first and
 * then put the new index in its place.
 */
#include "internal/memory/episodic/episode_index.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_map>

#include "internal/testutil/tempdir.h"

namespace talven::memory {
namespace {

// Fields other than these three keep their defaults. Upsert calls dereference the temporary
// pointer, which lives until the end of the full statement.
EpisodePtr Ep(std::string id, std::string task, std::vector<std::string> tags = {}) {
  auto ep = std::make_shared<Episode>();
  ep->id = std::move(id);
  ep->task_desc = std::move(task);
  ep->tags = std::move(tags);
  return ep;
}

// dir_ is declared before idx_, so the index is destroyed first, while the directory object still
// exists.
class EpisodeIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = OpenEpisodeIndex(path());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use idx_ without
    // checking it.
    ASSERT_TRUE(idx) << idx.error().message();
    idx_ = std::move(*idx);
  }
  std::string path() const { return dir_.Join("index.db"); }

  // A second connection for looking at the rows directly.
  std::unique_ptr<sqlite::SqliteDB> Peek() {
    // The file exists by now because SetUp opened the index. EXPECT is used here since ASSERT
    // returns without a value and does not compile in a function that returns one.
    auto db = sqlite::SqliteDB::Open(path());
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  // Drops the ranks and compares membership only. The limit of 50 is above the handful of rows in
  // the tests that use it, so it cuts nothing off.
  std::set<std::string> IDs(const std::vector<std::string>& terms) {
    auto hits = idx_->Search(terms, 50);
    EXPECT_TRUE(hits) << hits.error().message();
    std::set<std::string> out;
    for (const auto& [id, rank] : *hits) out.insert(id);
    return out;
  }

  testutil::TempDir dir_;
  std::unique_ptr<EpisodeIndex> idx_;
};

TEST_F(EpisodeIndexTest, SchemaHoldsTablesAndTriggers) {
  auto db = Peek();
  auto st = db->Prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'trigger')");
  ASSERT_TRUE(st);
  std::set<std::string> names;
  while (*st->Step()) names.insert(st->Text(0));
  for (const char* want :
       {"episode_index", "episode_index_fts", "episode_recall", "episode_recall_queries",
        "episode_index_ai", "episode_index_ad", "episode_index_au"}) {
    // Wanted names are looked up one by one instead of comparing whole sets, because FTS5 adds
    // shadow tables of its own to sqlite_master.
    EXPECT_TRUE(names.count(want)) << want;
  }
  // WAL mode is stored in the database file, so this connection reads it back without having set
  // it.
  auto sync = db->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(sync && *sync->Step());
  EXPECT_EQ(sync->Text(0), "wal");
}

TEST(MatchExprTest, QuotesTermsAndJoinsWithOr) {
  // Terms that are blank after trimming are dropped; when none is left the expression is empty,
  // and Search then runs no query.
  EXPECT_EQ(MatchExpr({" ", ""}), "");
  // A quote inside a term is doubled. The three quotes at the end are the doubled one after hi and
  // the one that closes the term.
  EXPECT_EQ(MatchExpr({"disk", "say \"hi\""}), "\"disk\" OR \"say \"\"hi\"\"\"");
  EXPECT_EQ(MatchExpr({" a ", "b"}), "\"a\" OR \"b\"");
  // FTS5 would read a NUL as the end of the expression.
  EXPECT_EQ(MatchExpr({std::string("a\0b", 3), std::string("\0 ", 2)}), "\"a b\"");
}

TEST_F(EpisodeIndexTest, SearchMatchesTextAndTagsAndTreatsOperatorsAsText) {
  // Five records go in, but the one with an empty id is skipped, hence the count of 4 below.
  ASSERT_TRUE(idx_->Rebuild({Ep("e1", "the disk is full", {"storage"}),
                             Ep("e2", "read the error log today"), Ep("e3", "log error found"),
                             Ep("e4", "NOT ready, a b"), Ep("", "no id is never indexed")}));
  EXPECT_EQ(*idx_->Count(), 4);
  EXPECT_EQ(IDs({"disk"}), (std::set<std::string>{"e1"}));
  // Terms are joined with OR: storage finds e1 by its tag, today finds e2 by its text.
  EXPECT_EQ(IDs({"storage", "today"}), (std::set<std::string>{"e1", "e2"}));
  EXPECT_EQ(IDs({"error log"}), (std::set<std::string>{"e2"}));  // adjacent and in order only
  // Quoted, NOT is an ordinary token and no operator, so it finds the text that starts with it.
  EXPECT_EQ(IDs({"NOT"}), (std::set<std::string>{"e4"}));
  // The star separates tokens, so the quoted term becomes the phrase a b, which stands in e4.
  EXPECT_EQ(IDs({"a*b"}), (std::set<std::string>{"e4"}));
  // A lone star holds no token and must match nothing without an error. The word never stands only
  // in the record without an id, so a hit would show that record was indexed.
  EXPECT_EQ(IDs({"*", "never"}), std::set<std::string>{});
  auto ranked = idx_->Search({"disk"}, 10);
  // FTS5's bm25 gives better matches smaller numbers, so a real match ranks below zero.
  EXPECT_LT(ranked->at("e1"), 0);

  // Upsert replaces the row in place; rebuild starts over.
  ASSERT_TRUE(idx_->Upsert(*Ep("e1", "memory pressure")));
  EXPECT_EQ(IDs({"disk"}), std::set<std::string>{});
  EXPECT_EQ(IDs({"pressure"}), (std::set<std::string>{"e1"}));
  ASSERT_TRUE(idx_->Rebuild({Ep("e9", "disk again"), Ep("e9", "disk twice")}));
  EXPECT_EQ(*idx_->Count(), 1);
  EXPECT_EQ(IDs({"disk", "pressure", "again"}), (std::set<std::string>{"e9"}));
  EXPECT_EQ(IDs({"again"}), std::set<std::string>{});  // the later record of an id wins
  auto db = Peek();
  // This insert stores no row: FTS5 takes it as a command to check its index and fails the
  // statement on an inconsistency.
  EXPECT_TRUE(
      db->Exec("INSERT INTO episode_index_fts(episode_index_fts) VALUES ('integrity-check')"));
  ASSERT_TRUE(idx_->Upsert(*Ep("e10", "fresh row after a rebuild")));  // triggers are back
  EXPECT_EQ(IDs({"fresh"}), (std::set<std::string>{"e10"}));
}

// What SQLite itself answers for the terms: the rows an in-memory ranking
// must reproduce, ranks bit for bit and the same rows kept at the limit.
std::unordered_map<std::string, double> RankedBySqlite(sqlite::SqliteDB& db,
                                                       const std::vector<std::string>& terms,
                                                       int64_t limit) {
  // The limit sits inside the subquery, ahead of the join, so the full-text table alone decides
  // which rows of equal rank are kept. The join only turns rowids into ids.
  auto st = db.Prepare(
      "SELECT i.id, f.r FROM (SELECT rowid, bm25(episode_index_fts) AS r "
      "FROM episode_index_fts WHERE episode_index_fts MATCH ? ORDER BY r LIMIT ?) AS f "
      "JOIN episode_index AS i ON i.rowid = f.rowid");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->BindAll(MatchExpr(terms), limit));
  std::unordered_map<std::string, double> out;
  while (*st->Step()) out[st->Text(0)] = st->Double(1);
  return out;
}

TEST_F(EpisodeIndexTest, SearchKeepsSqliteRanksAndTieOrderThroughWrites) {
  // Few distinct texts, so most ranks are shared by many rows and the limit
  // cuts through runs of equal ranks.
  const char* tasks[] = {"disk full",        "the disk log is full of disk errors",
                         "Café disk",        "cafe log",
                         "数据库 连接 disk", "log",
                         "rotate the log",   ""};
  const char* tags[] = {"ops", "disk", "", "logs data"};
  std::vector<EpisodePtr> eps;
  // Stepping by 7 through 8 texts visits each one, and the 4 tags repeat within that cycle, so
  // there are 8 combinations of text and tag with 30 rows each. For example, e1 gets tasks[7], the
  // empty text, and the tag disk.
  for (int i = 0; i < 240; ++i) {
    eps.push_back(Ep("e" + std::to_string(i), tasks[(i * 7) % std::size(tasks)],
                     {tags[i % std::size(tags)]}));
  }
  // The row count stays 240, since the later record of e5 takes the place of the first one.
  eps.push_back(Ep("e5", "disk replaced by a later record"));  // a re-used id
  ASSERT_TRUE(idx_->Rebuild(eps));
  // The queries vary case, accents, surrounding blanks and script, and include a token and a
  // phrase that no row holds.
  const std::vector<std::vector<std::string>> queries = {
      {"disk"},      {"disk", "log"},    {"DISK"},    {"cafe", "café"},
      {"数据库"},    {"ops", "full"},    {"nowhere"}, {"disk", "nowhere"},
      {"error log"}, {" log ", "rotate"}};
  auto db = Peek();
  auto compare = [&](const char* when) {
    for (const auto& q : queries) {
      // Limits 1, 7 and 32 can end inside a run of equal ranks, while 500 exceeds the number of
      // rows and cuts nothing.
      for (int64_t limit : {1, 7, 32, 500}) {
        auto got = idx_->Search(q, limit);
        ASSERT_TRUE(got) << got.error().message();
        auto want = RankedBySqlite(*db, q, limit);
        // Equal sizes, together with finding each wanted id below, prove that both sides hold the
        // same ids.
        ASSERT_EQ(got->size(), want.size()) << when << " " << q[0] << " limit " << limit;
        for (const auto& [id, rank] : want) {
          auto it = got->find(id);
          ASSERT_NE(it, got->end()) << when << " " << q[0] << " limit " << limit << " " << id;
          // EXPECT_EQ on doubles is an exact comparison, so a sum taken in another order could
          // already fail here.
          EXPECT_EQ(it->second, rank) << when << " " << q[0] << " " << id;
        }
      }
    }
  };
  compare("after rebuild");

  // Rows changed in place, removed, and added at the end.
  ASSERT_TRUE(idx_->Upsert(*Ep("e3", "disk disk disk")));
  // A row without tokens still counts in bm25's row total and average length, so it shifts the
  // ranks of other rows.
  ASSERT_TRUE(idx_->Upsert(*Ep("e200", "")));
  ASSERT_TRUE(idx_->DeleteEntries({"e0", "e1", "e17", "e239"}));
  ASSERT_TRUE(idx_->Upsert(*Ep("n1", "the log of the disk")));
  // e0 was deleted two statements earlier, so this inserts a new row and does not change one in
  // place.
  ASSERT_TRUE(idx_->Upsert(*Ep("e0", "disk full")));
  compare("after writes");

  // A second start keeps the rows and must rank them the same.
  std::vector<EpisodePtr> now;
  auto rows = db->Prepare("SELECT id, task_desc, tags FROM episode_index ORDER BY rowid");
  ASSERT_TRUE(rows);
  while (*rows->Step()) {
    std::vector<std::string> t;
    // Rows here were written with at most one tag, so the column's text can be handed back as a
    // single tag; an empty column becomes no tag.
    if (!rows->Text(2).empty()) t.push_back(rows->Text(2));
    now.push_back(Ep(rows->Text(0), rows->Text(1), t));
  }
  ASSERT_TRUE(idx_->Close());
  auto again = OpenEpisodeIndex(path());
  ASSERT_TRUE(again);
  idx_ = std::move(*again);
  // The stored rows must be recognised as those of the same episodes, so that the last comparison
  // speaks of rows kept and not of rows written anew.
  ASSERT_TRUE(*idx_->Matches(now));
  compare("after reopen");
}

TEST_F(EpisodeIndexTest, ABackgroundFillFollowsTheWritesMadeWhileItRuns) {
  const char* tasks[] = {"disk full", "the disk log", "log rotate", "数据库 disk", ""};
  std::vector<EpisodePtr> eps;
  // Stepping by 3 through 5 texts visits each one, giving 480 rows per text and long runs of equal
  // ranks.
  for (int i = 0; i < 2400; ++i) {
    eps.push_back(Ep("e" + std::to_string(i), tasks[(i * 3) % std::size(tasks)]));
  }
  ASSERT_TRUE(idx_->Rebuild(eps));
  const std::vector<std::vector<std::string>> queries = {{"disk"}, {"log", "full"}, {"数据库"}};
  auto db = Peek();
  auto compare = [&](int round) {
    for (const auto& q : queries) {
      for (int64_t limit : {3, 40, 5000}) {
        auto got = idx_->Search(q, limit);
        ASSERT_TRUE(got) << got.error().message();
        auto want = RankedBySqlite(*db, q, limit);
        // Compares the whole maps, so a missing id, an extra id or a differing rank each fail.
        ASSERT_EQ(*got, want) << "round " << round << " " << q[0] << " limit " << limit;
      }
    }
  };
  // Writes to rows the fill has passed, has not reached yet, and new rows,
  // made while it runs; each round reopens, so the fill starts again.
  for (int round = 0; round < 4; ++round) {
    idx_->FillRankerInBackground();
    const std::string r = std::to_string(round);
    ASSERT_TRUE(idx_->Upsert(*Ep("e" + r, "disk disk " + r)));
    // e2399 is the last row of the rebuild and the row above is among the first, so the writes
    // touch both ends of the table.
    ASSERT_TRUE(idx_->Upsert(*Ep("e2399", "log full " + r)));
    compare(round);  // meanwhile ranked by SQLite, the same
    // The ids depend on the round, so each removal hits rows still present: e10 and e2000 in round
    // 0, e11 and e2001 in round 1.
    ASSERT_TRUE(idx_->DeleteEntries(
        {"e" + std::to_string(10 + round), "e" + std::to_string(2000 + round)}));
    ASSERT_TRUE(idx_->Upsert(*Ep("new" + r, "the disk log " + r)));
    ASSERT_TRUE(idx_->Upsert(*Ep("e1200", "数据库 " + r)));
    // Without this wait the next check would depend on how fast the fill runs.
    idx_->WaitRankerFill();
    EXPECT_TRUE(idx_->RankerFilled());
    compare(round);
    ASSERT_TRUE(idx_->Close());
    auto again = OpenEpisodeIndex(path());
    ASSERT_TRUE(again);
    idx_ = std::move(*again);
  }
  // Closing stops a fill under way.
  idx_->FillRankerInBackground();
  EXPECT_TRUE(idx_->Close());
  // This has to hold however far the fill got before Close.
  EXPECT_FALSE(idx_->RankerFilled());
}

TEST_F(EpisodeIndexTest, RankingStaysExactWhenMostRowsAreRewrittenOrRemoved) {
  // The last two hold a token longer than the in-memory ranking keeps: it
  // still counts in their length, and a query naming it is ranked the same.
  const char* tasks[] = {"disk full",
                         "the disk log",
                         "log rotate",
                         "数据库 disk",
                         "",
                         "disk",
                         "数据库连接失败服务器配置文件 disk",
                         "disk supercalifragilisticexpialidocious_alpha_beta"};
  std::vector<EpisodePtr> eps;
  for (int i = 0; i < 3000; ++i) {
    eps.push_back(Ep("e" + std::to_string(i), tasks[i % std::size(tasks)], {"ops"}));
  }
  ASSERT_TRUE(idx_->Rebuild(eps));
  auto db = Peek();
  auto compare = [&](const char* when) {
    // The first element is spelled out as a vector to give the braced list its element type; the
    // others convert to it.
    for (const std::vector<std::string>& q : {std::vector<std::string>{"disk"},
                                              {"log", "full"},
                                              {"数据库"},
                                              {"ops", "rotate"},
                                              {"数据库连接失败服务器配置文件"},
                                              {"disk", "supercalifragilisticexpialidocious"}}) {
      for (int64_t limit : {5, 200}) {
        auto got = idx_->Search(q, limit);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(*got, RankedBySqlite(*db, q, limit)) << when << " " << q[0] << " " << limit;
      }
    }
  };
  compare("after rebuild");  // the first search fills the ranker
  // Rewritten rows keep their rowids but get new content; removed rows
  // leave their postings behind until there are more of them than live
  // rows, when they are dropped.
  for (int i = 0; i < 3000; i += 2) {
    // Even rows move on to the next text and lose their tag: e0 goes from "disk full" to "the disk
    // log". That leaves ops on 1500 rows instead of 3000, so its weight changes as well.
    ASSERT_TRUE(idx_->Upsert(*Ep("e" + std::to_string(i), tasks[(i + 1) % std::size(tasks)])));
  }
  compare("after rewrites");
  std::vector<std::string> gone;
  // Removes 2400 rows and leaves 600, so the dead postings outnumber the live rows.
  for (int i = 0; i < 2400; ++i) gone.push_back("e" + std::to_string(i));
  ASSERT_TRUE(idx_->DeleteEntries(gone));
  compare("after removals");
  // A row added after such a removal must still be ranked with the right counts and lengths.
  ASSERT_TRUE(idx_->Upsert(*Ep("late", "disk disk log")));
  compare("after a new row");
}

TEST_F(EpisodeIndexTest, OneOffTokensOfThousandsOfRowsRankAsSqliteDoes) {
  // Nearly every row brings a token no other row has, so the in-memory
  // vocabulary grows through many sizes while rows come in and go.
  std::vector<EpisodePtr> eps;
  for (int i = 0; i < 5000; ++i) {
    // For example, e4321 reads "visitor 4321 says hi" with the tag v721. Numbers are mostly unique
    // to a row, while a v tag is shared by five or six.
    eps.push_back(Ep("e" + std::to_string(i),
                     "visitor " + std::to_string(i) + (i % 7 == 0 ? " disk" : " says hi"),
                     {"v" + std::to_string(i % 900)}));
  }
  ASSERT_TRUE(idx_->Rebuild(eps));
  auto db = Peek();
  auto compare = [&](const char* when) {
    // late7 matches nothing at the first comparison and one row at the second. Of 4999, 4998 and
    // 0, only 4999 survives the removals.
    for (const std::vector<std::string>& q : {std::vector<std::string>{"visitor"},
                                              {"4321"},
                                              {"17", "hi"},
                                              {"v899", "disk"},
                                              {"nowhere"},
                                              {"4999", "4998", "0"},
                                              {"late7"},
                                              {"late7", "visitor"}}) {
      for (int64_t limit : {3, 200}) {
        auto got = idx_->Search(q, limit);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(*got, RankedBySqlite(*db, q, limit)) << when << " " << q[0] << " " << limit;
      }
    }
  };
  compare("after rebuild");
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        idx_->Upsert(*Ep("late" + std::to_string(i), "late" + std::to_string(i) + " visitor")));
  }
  std::vector<std::string> gone;
  // Each third row goes, 1667 in all, so the removals are spread over the whole table.
  for (int i = 0; i < 5000; i += 3) gone.push_back("e" + std::to_string(i));
  ASSERT_TRUE(idx_->DeleteEntries(gone));
  compare("after new rows and removals");
}

TEST_F(EpisodeIndexTest, RecallLedgerCountsPromotesAndArchives) {
  const Time t1 = FromUnix(1'700'000'000, 500);
  const Time t2 = t1 + seconds(5);
  // True means that the query is new for this episode. The repeat below returns false, yet it
  // still raises the count and moves last_recalled_at to t2.
  EXPECT_TRUE(*idx_->RecordRecall("e1", "aaaaaaaaaaaaaaaa", t1));
  EXPECT_FALSE(*idx_->RecordRecall("e1", "aaaaaaaaaaaaaaaa", t2));
  auto states = idx_->LoadRecall();
  ASSERT_TRUE(states);
  EXPECT_EQ(states->at("e1").count, 2);
  EXPECT_EQ(states->at("e1").unique_queries, 1);
  EXPECT_EQ(states->at("e1").last_recalled_at, t2);
  EXPECT_TRUE(*idx_->RecordRecall("e1", "bbbbbbbbbbbbbbbb", t2));
  EXPECT_EQ(idx_->LoadRecall()->at("e1").unique_queries, 2);

  EXPECT_TRUE(*idx_->MarkPromoted("e1", t1));
  // Only the first promotion takes effect: the repeat returns false and promoted_at stays t1. An
  // id without a ledger row gives false, not an error.
  EXPECT_FALSE(*idx_->MarkPromoted("e1", t2));
  EXPECT_FALSE(*idx_->MarkPromoted("nobody", t2));
  EXPECT_TRUE(idx_->LoadRecall()->at("e1").promoted);
  EXPECT_EQ(idx_->LoadRecall()->at("e1").promoted_at, t1);

  // Archiving an id that was never recalled creates its ledger row with zero counts. The empty id
  // is skipped, which leaves e1 and fresh as the two rows counted below.
  ASSERT_TRUE(idx_->SetArchived({"fresh", ""}, true));
  RecallState fresh = idx_->LoadRecall()->at("fresh");
  EXPECT_TRUE(fresh.archived);
  EXPECT_FALSE(fresh.promoted);
  EXPECT_EQ(fresh.count, 0);
  EXPECT_TRUE(IsZero(fresh.last_recalled_at));
  EXPECT_EQ(idx_->LoadRecall()->size(), 2u);

  // A promoted_at that is not RFC 3339 loads as not promoted.
  auto db = Peek();
  // Written through the second connection, and the next LoadRecall must see it, so the ledger has
  // to come from the database and not from a copy in memory.
  ASSERT_TRUE(db->Exec("UPDATE episode_recall SET promoted_at = 'soon' WHERE episode_id = 'e1'"));
  EXPECT_FALSE(idx_->LoadRecall()->at("e1").promoted);
}

TEST_F(EpisodeIndexTest, DeleteEntriesRemovesIndexAndLedgerRows) {
  ASSERT_TRUE(idx_->Rebuild({Ep("e1", "disk"), Ep("e2", "disk")}));
  ASSERT_TRUE(*idx_->RecordRecall("e1", "h1", FromUnix(1)));
  ASSERT_TRUE(*idx_->RecordRecall("e1", "h2", FromUnix(1)));
  // h1 was already recorded for e1 but is new for e2: queries are counted apart for each episode.
  ASSERT_TRUE(*idx_->RecordRecall("e2", "h1", FromUnix(1)));
  // Unknown and empty ids are passed over and do not fail the call.
  ASSERT_TRUE(idx_->DeleteEntries({"e1", "unknown", ""}));
  EXPECT_EQ(IDs({"disk"}), (std::set<std::string>{"e2"}));
  EXPECT_EQ(idx_->LoadRecall()->count("e1"), 0u);
  auto db = Peek();
  // LoadRecall answers per episode, so leftover query rows are looked for in their own table.
  auto st = db->Prepare("SELECT count(*) FROM episode_recall_queries WHERE episode_id = 'e1'");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int(0), 0);
  EXPECT_TRUE(idx_->DeleteEntries({}));
}

TEST_F(EpisodeIndexTest, ReopenKeepsLedgerAndClosedIndexRefusesWork) {
  ASSERT_TRUE(idx_->Rebuild({Ep("e1", "disk")}));
  ASSERT_TRUE(*idx_->RecordRecall("e1", "h1", FromUnix(1)));
  ASSERT_TRUE(idx_->Close());
  // Closing twice succeeds.
  EXPECT_TRUE(idx_->Close());
  EXPECT_FALSE(idx_->healthy);
  EXPECT_TRUE(Is(idx_->Upsert(*Ep("e2", "x")).error(), kErrIndexClosed));
  EXPECT_TRUE(Is(idx_->Count().error(), kErrIndexClosed));
  EXPECT_TRUE(Is(idx_->Search({"x"}, 5).error(), kErrIndexClosed));
  EXPECT_TRUE(idx_->Search({}, 5));  // no expression: no query at all

  auto again = OpenEpisodeIndex(path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->LoadRecall()->at("e1").count, 1);
  EXPECT_EQ(*(*again)->Count(), 1);  // rows stay until the owner rebuilds
}

TEST(EpisodeIndexOpenTest, GarbageFileFailsWithSchemaError) {
  testutil::TempDir dir;
  dir.Write("index.db", std::string(8192, 'z'));
  auto idx = OpenEpisodeIndex(dir.Join("index.db"));
  ASSERT_FALSE(idx);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message, after the
  // colon, open.
  EXPECT_EQ(idx.error().message().rfind("index schema: pragma \"PRAGMA journal_mode=WAL\": ", 0),
            0u)
      << idx.error().message();
  // SQLite creates a missing file but no missing directories, so this one fails already at
  // opening, under the other prefix.
  auto missing = OpenEpisodeIndex(dir.Join("no/such/dir/index.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open index: ", 0), 0u);
}

}  // namespace
}  // namespace talven::memory
