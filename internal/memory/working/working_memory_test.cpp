/*
 * Tests the session table, its JSON documents and the store beneath it, against a temporary
 * folder, a fake clock and captured logs. Most cases drive WorkingMemory through its public calls;
 * some open the store directly to choose version numbers or row sizes themselves. Rows are read
 * and planted through a separate SQLite connection, so the checks see what reached the database
 * and not what the object holds. Time moves only when a test advances the clock, which makes
 * eviction order and stored times exact.
 */
#include "internal/memory/working/working_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/memory/lt_test_util.h"
#include "internal/memory/working/session_store.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::memory {
namespace {

// The timestamp stays at its default; AppendMessage sets it, while tests that fill a Session
// directly keep the default.
Message Msg(std::string role, std::string content, std::string tool_calls = "") {
  return Message{std::move(role), std::move(content), std::move(tool_calls), {}};
}

// The folder and the clock belong to the fixture, so a second Open in the same test finds the rows
// of the first and goes on from the same time.
class WorkingMemoryTest : public ::testing::Test {
 protected:
  // The clock is set before persistence is enabled, so nothing runs on real time. The check is an
  // EXPECT because a fatal ASSERT can't be used in a function that returns a value.
  std::unique_ptr<WorkingMemory> Open(int cap = 100, bool persist = true) {
    auto wm = std::make_unique<WorkingMemory>(cap);
    wm->SetClock(clock_.Func());
    if (persist) {
      auto st = wm->EnablePersistence(DB(), logs_.Logger());
      EXPECT_TRUE(st) << st.error().message();
    }
    return wm;
  }
  std::string DB() const { return dir_.Join("memory/sessions.db"); }
  // Rows of the sessions table, by id.
  std::map<std::string, std::string> Rows() {
    auto db = sqlite::SqliteDB::Open(DB());
    EXPECT_TRUE(db);
    std::map<std::string, std::string> out;
    auto stmt = (*db)->Prepare("SELECT id, data FROM working_sessions");
    while (*stmt->Step()) out[stmt->Text(0)] = stmt->Text(1);
    return out;
  }
  // at fills the updated_at column and is independent of the updated_at inside data, so a test can
  // make the two differ.
  struct Row {
    std::string id, data;
    Time at;
  };
  // Inserts into a table it doesn't create, so the database must have been opened through the
  // store beforehand.
  void PutRows(const std::vector<Row>& rows) {
    auto db = sqlite::SqliteDB::Open(DB());
    ASSERT_TRUE(db);
    auto tx = (*db)->Begin();
    for (const Row& r : rows) {
      auto stmt = (*db)->Cached("INSERT OR REPLACE INTO working_sessions VALUES (?, ?, ?)");
      ASSERT_TRUE(stmt->BindAll(r.id, r.data, StoredUtcTime(r.at)));
      ASSERT_TRUE(stmt->Run());
    }
    ASSERT_TRUE(tx->Commit());
  }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  lttest::FakeClock clock_;
};

// With one second between steps, the last updates are b at 1, a at 3 and c at 4 when d arrives.
// The limit is 3, so b has to go, from memory and from the table.
TEST_F(WorkingMemoryTest, EvictsLeastRecentlyUpdatedAndItsRow) {
  auto wm = Open(3);
  for (std::string id : {"a", "b", "c"}) {
    ASSERT_TRUE(wm->AppendMessage(id, Msg("user", id)));
    ASSERT_TRUE(wm->PersistSession(id));
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(wm->SetVariable("a", "k", "v"));  // a is now the most recent
  clock_.Advance(seconds(1));
  ASSERT_TRUE(wm->AppendMessage("c", Msg("user", "again")));  // held id: no eviction
  // Reading b doesn't refresh its update time, so it is still the oldest when d is added.
  EXPECT_TRUE(wm->GetSession("b"));
  ASSERT_TRUE(wm->AppendMessage("d", Msg("user", "new")));
  EXPECT_FALSE(wm->GetSession("b"));
  EXPECT_TRUE(wm->GetSession("a"));
  auto rows = Rows();
  EXPECT_FALSE(rows.contains("b"));
  EXPECT_TRUE(rows.contains("a"));
}

TEST_F(WorkingMemoryTest, MessageCapLowersFoldedCount) {
  auto wm = Open(10, false);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(wm->AppendMessage("s", Msg("user", std::to_string(i))));
  ASSERT_TRUE(wm->SetContextDigest("s", "digest", 5));
  // Message 201 pushes out message "0", one of the 5 folded ones, so the count falls to 4 and the
  // list starts at "1".
  ASSERT_TRUE(wm->AppendMessage("s", Msg("user", "200")));
  auto s = *wm->GetSession("s");
  ASSERT_EQ(s.messages.size(), 200u);
  EXPECT_EQ(s.messages.front().content, "1");
  EXPECT_EQ(s.context_folded, 4);
  // With the count already at 0, the next dropped message must not take it to -1.
  ASSERT_TRUE(wm->SetContextDigest("s", "", 0));
  ASSERT_TRUE(wm->AppendMessage("s", Msg("user", "201")));
  EXPECT_EQ(wm->GetSession("s")->context_folded, 0);
}

TEST_F(WorkingMemoryTest, ContextDigestRules) {
  auto wm = Open(10, false);
  auto missing = wm->SetContextDigest("nope", "d", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "working memory: session nope not found");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wm->AppendMessage("s", Msg("user", "m")));
  ASSERT_TRUE(wm->SetContextDigest("s", "d", -3));
  EXPECT_EQ(wm->GetSession("s")->context_folded, 0);
  ASSERT_TRUE(wm->SetContextDigest("s", "d", 500));
  EXPECT_EQ(wm->GetSession("s")->context_folded, 3);
  // The character takes three bytes in UTF-8, so 12001 of them are 36003 bytes. A result of 36000
  // bytes shows that the cut counts characters and doesn't split one.
  std::string long_digest;
  for (int i = 0; i < 12001; ++i) long_digest += "字";
  ASSERT_TRUE(wm->SetContextDigest("s", long_digest, 1));
  EXPECT_EQ(wm->GetSession("s")->context_digest.size(), 12000u * 3);
}

TEST_F(WorkingMemoryTest, ContextDigestCompareAndSet) {
  auto wm = Open(10, false);
  // This checks the Result itself: an unknown session is an error. The starred calls below look at
  // the bool inside, where false means the count had moved.
  EXPECT_FALSE(wm->CompareAndSetContextDigest("nope", 0, "d", 1));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(wm->AppendMessage("s", Msg("user", "m")));
  EXPECT_TRUE(*wm->CompareAndSetContextDigest("s", 0, "first", 2));
  // A fold that read the count before the first one stored nothing.
  EXPECT_FALSE(*wm->CompareAndSetContextDigest("s", 0, "stale", 1));
  EXPECT_EQ(wm->GetSession("s")->context_digest, "first");
  EXPECT_EQ(wm->GetSession("s")->context_folded, 2);
  // The count is 2 after the first fold, so this one matches; its 9 is then clamped to the 4
  // messages held.
  EXPECT_TRUE(*wm->CompareAndSetContextDigest("s", 2, "second", 9));
  EXPECT_EQ(wm->GetSession("s")->context_folded, 4);
}

TEST_F(WorkingMemoryTest, CopiesAreDeepAndTimesAreOurs) {
  auto wm = Open(10, false);
  EXPECT_FALSE(wm->GetSession("x"));
  Message m = Msg("assistant", "hi", R"([{"id":"c1"}])");
  // A date far from the fake clock shows that the caller's timestamp is replaced on append.
  m.timestamp = LocalDate(2000, 1, 1);
  ASSERT_TRUE(wm->AppendMessage("s", m));
  ASSERT_TRUE(wm->SetVariable("s", "k", "v"));
  auto copy = *wm->GetSession("s");
  EXPECT_EQ(copy.messages[0].timestamp, clock_.Now());
  // Changes a variable, a character inside a message and the list itself, so sharing at any of
  // these levels would show in the second copy.
  copy.variables["k"] = "changed";
  copy.messages[0].tool_calls[2] = 'X';
  copy.messages.clear();
  auto again = *wm->GetSession("s");
  EXPECT_EQ(again.variables["k"], "v");
  EXPECT_EQ(again.messages[0].tool_calls, R"([{"id":"c1"}])");
}

TEST_F(WorkingMemoryTest, PersistDocumentAndRestore) {
  auto wm = Open();
  EXPECT_EQ(wm->PersistSession("nope").error().message(), "working memory: session nope not found");
  ASSERT_TRUE(wm->AppendMessage("default", Msg("user", "<q>", R"([ {"b":1, "a":"x"} ])")));
  Time updated = wm->GetSession("default")->updated_at;
  clock_.Advance(seconds(5));
  ASSERT_TRUE(wm->PersistSession("default"));
  EXPECT_EQ(wm->GetSession("default")->updated_at, updated);  // held time unchanged

  std::string t0 = FormatRFC3339Nano(updated);
  std::string t1 = FormatRFC3339Nano(clock_.Now());
  // Compares the whole document byte for byte. Angle brackets come out escaped, blanks inside the
  // tool calls are gone while b still precedes a, and empty optional members are left out. Only
  // updated_at carries t1, the time of the persist; the session and its message were made at t0.
  EXPECT_EQ(
      Rows()["default"],
      R"({"id":"default","messages":[{"role":"user","content":"\u003cq\u003e","tool_calls":[{"b":1,"a":"x"}],"timestamp":")" +
          t0 + R"("}],"variables":{},"created_at":")" + t0 + R"(","updated_at":")" + t1 + R"("})");
  ASSERT_TRUE(wm->Close());

  auto restored = Open();
  auto s = restored->GetSession("default");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->messages[0].content, "<q>");
  EXPECT_EQ(s->messages[0].tool_calls, R"([{"b":1,"a":"x"}])");
  // The clock hasn't moved since the persist, so the restored session carries the time of saving
  // and not that of its last change.
  EXPECT_EQ(s->updated_at, clock_.Now());
  EXPECT_EQ(logs_.Count("working memory ready"), 2);
}

// The first Open is there to create the table, and its object is gone before the rows are planted.
// The later Open has to choose among 153 rows.
TEST_F(WorkingMemoryTest, RestoreTakesNewestRowsAndSkipsBadOnes) {
  { Open(); }
  Time base = LocalDate(2024, 1, 1);
  std::vector<Row> rows;
  for (int i = 0; i < 150; ++i) {
    Session s;
    s.id = "s" + std::to_string(i);
    // Every one of these documents carries the same updated_at, so only the column value can put
    // the rows in order.
    s.created_at = s.updated_at = base;
    rows.push_back({s.id, *s.Marshal(), base + seconds(i)});
  }
  Session big;
  big.id = "big";
  // Marshal doesn't cap the list, so the row really holds 250 messages. Restoring drops 50 of
  // them, which makes "50" the first and lowers the folded count from 60 to 10.
  for (int i = 0; i < 250; ++i) big.messages.push_back(Msg("user", std::to_string(i)));
  big.context_folded = 60;
  rows.push_back({"big", *big.Marshal(), base + hours(1)});
  rows.push_back({"bad", "not json", base + hours(2)});
  // Valid JSON whose null variables read as an empty map; the row is passed over for its empty id,
  // without a corrupt-row warning. Like the bad row, it still uses up one of the 100 places.
  rows.push_back({"anon", R"({"id":"","variables":null})", base + hours(3)});
  PutRows(rows);

  auto wm = Open(100);
  EXPECT_EQ(logs_.Count("working memory: skip corrupt session row"), 1);
  EXPECT_FALSE(wm->GetSession("s52"));  // 100 newest rows: 3 special ones + s53..s149
  EXPECT_TRUE(wm->GetSession("s53"));
  auto b = *wm->GetSession("big");
  EXPECT_EQ(b.messages.size(), 200u);
  EXPECT_EQ(b.messages.front().content, "50");
  EXPECT_EQ(b.context_folded, 10);
}

TEST_F(WorkingMemoryTest, OmittedFieldsAndCheckpointRoundTrip) {
  Session s;
  s.id = "x";
  s.checkpoint = Checkpoint{2, "st", std::nullopt, LocalDate(2024, 2, 3)};
  auto doc = *s.Marshal();
  EXPECT_EQ(doc.find("context_digest"), std::string::npos);
  EXPECT_EQ(doc.find("context_folded"), std::string::npos);
  EXPECT_NE(doc.find(R"("messages":null)"), std::string::npos);
  EXPECT_NE(doc.find(R"("intermediate":null)"), std::string::npos);
  auto back = Session::Parse(doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->checkpoint->strategy_id, "st");
  // Encoding the parsed session again must give the same text, which also proves that a null
  // intermediate comes back as nullopt and not as an empty map.
  EXPECT_EQ(*back->Marshal(), doc);
  auto mistyped = Session::Parse(R"({"id":5})");
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message(),
            "json: cannot unmarshal number into field id of type string");

  Session bad;
  bad.id = "b";
  bad.messages.push_back(Msg("tool", "x", "{oops"));
  EXPECT_FALSE(bad.Marshal());
}

TEST_F(WorkingMemoryTest, StoredTimeSortsAsText) {
  Time t = FromUnix(1714564800);  // 2024-05-01 12:00:00 UTC
  EXPECT_EQ(StoredUtcTime(t), "2024-05-01 12:00:00 +0000 UTC");
  EXPECT_EQ(StoredUtcTime(t + milliseconds(500)), "2024-05-01 12:00:00.5 +0000 UTC");
  // The shorter text has a blank where the longer one has a dot, and a blank sorts first in ASCII.
  EXPECT_LT(StoredUtcTime(t), StoredUtcTime(t + nanoseconds(1)));
  // Trimmed zeros don't disturb the order: .45 and .5 already differ at their first digit.
  EXPECT_LT(StoredUtcTime(t + milliseconds(450)), StoredUtcTime(t + milliseconds(500)));
}

// Plays out the race between a persist, which takes its version and writes later, and a newer
// persist or an eviction that reaches the store first. A dropped write still reports success, so
// the table has to be read to see the outcome.
TEST_F(WorkingMemoryTest, OlderSnapshotNeverOverwritesNewer) {
  auto store = OpenWorkingStore(dir_.Join("memory/direct.db"), nullptr);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Upsert("s", "new", clock_.Now(), 7));
  ASSERT_TRUE((*store)->Upsert("s", "old", clock_.Now(), 3));  // arrives late: dropped
  ASSERT_TRUE((*store)->Remove("gone", 9));
  ASSERT_TRUE((*store)->Upsert("gone", "stale", clock_.Now(), 8));  // evicted meanwhile: dropped
  auto db = sqlite::SqliteDB::Open(dir_.Join("memory/direct.db"));
  auto stmt = (*db)->Prepare("SELECT id, data FROM working_sessions");
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->Text(0), "s");
  EXPECT_EQ(stmt->Text(1), "new");
  EXPECT_FALSE(*stmt->Step());
}

// The rewrites add up to 1 + 2 + ... + 10 = 55 MiB, and the last one alone is 10 MiB. SQLite's log
// file, named with the suffix -wal, must still be under 5 MiB after each turn; if it doesn't
// exist, it counts as 0.
TEST_F(WorkingMemoryTest, WriteAheadLogStaysBoundedUnderBigRewrites) {
  auto store = OpenWorkingStore(DB(), nullptr);
  ASSERT_TRUE(store);
  // A session that gains a 1 MiB message per turn and is rewritten whole.
  std::string data;
  for (uint64_t turn = 1; turn <= 10; ++turn) {
    data += std::string(1 << 20, static_cast<char>('a' + turn));
    ASSERT_TRUE((*store)->Upsert("s", data, clock_.Now(), turn));
    auto wal = os::Stat(DB() + "-wal");
    int64_t wal_size = wal ? wal->size : 0;
    EXPECT_LT(wal_size, 5 << 20) << "turn " << turn;
  }
  ASSERT_TRUE((*store)->Close());
  EXPECT_EQ(Rows()["s"], data);
}

TEST_F(WorkingMemoryTest, ConcurrentPersistsLeaveTheNewestState) {
  auto wm = Open();
  std::vector<std::thread> threads;
  // Four threads with 50 messages each make exactly 200, the message cap, so none is dropped and
  // the stored count can be checked exactly.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(wm->AppendMessage("s", Msg("user", std::to_string(t * 100 + i))));
        ASSERT_TRUE(wm->PersistSession("s"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Runs after the threads have ended, so it takes the highest version and its snapshot has to be
  // the one left in the table.
  ASSERT_TRUE(wm->PersistSession("s"));
  auto held = *wm->GetSession("s");
  auto stored = Session::Parse(Rows()["s"]);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->messages.size(), 200u);
  EXPECT_EQ(stored->messages.back().content, held.messages.back().content);
}

TEST_F(WorkingMemoryTest, AfterCloseMemoryStillWorks) {
  auto wm = Open();
  ASSERT_TRUE(wm->Close());
  ASSERT_TRUE(wm->Close());
  ASSERT_TRUE(wm->AppendMessage("s", Msg("user", "x")));
  EXPECT_TRUE(wm->GetSession("s"));
  // Success here means that there was no store to write to; the empty table below confirms it.
  ASSERT_TRUE(wm->PersistSession("s"));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(WorkingMemoryTest, UnopenableDatabaseFails) {
  ASSERT_TRUE(os::MkdirAll(DB(), 0750));  // a folder where the file should be
  WorkingMemory wm(10);
  auto st = wm.EnablePersistence(DB(), nullptr);
  ASSERT_FALSE(st);
  // SQLite may report the folder when opening it or at the first statement, so either message is
  // accepted.
  EXPECT_TRUE(st.error().message().starts_with("working memory: open sqlite: ") ||
              st.error().message().starts_with("working memory: init schema: "))
      << st.error().message();
  // A failed EnablePersistence leaves no store behind, so the object keeps working in memory and a
  // persist has nothing to write.
  EXPECT_TRUE(wm.AppendMessage("s", Msg("user", "x")));
  EXPECT_TRUE(wm.PersistSession("s"));
}

}  // namespace
}  // namespace talven::memory
