#include "pkg/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"

namespace talven::sqlite {
namespace {

// The checks are EXPECT because ASSERT needs a function returning void. Callers declare dir before
// the connection, so the connection is destroyed first.
std::unique_ptr<SqliteDB> OpenTemp(const testutil::TempDir& dir) {
  auto db = SqliteDB::Open(dir.Join("t.db"));
  EXPECT_TRUE(db) << db.error().message();
  EXPECT_TRUE((*db)->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB, n INTEGER, f REAL)"));
  return std::move(*db);
}

int64_t CountRows(SqliteDB& db) {
  auto st = db.Prepare("SELECT count(*) FROM kv");
  EXPECT_TRUE(st);
  EXPECT_TRUE(*st->Step());
  return st->Int(0);
}

TEST(SqliteTest, OpenRunsPragmasAndBindsEveryKindOfValue) {
  testutil::TempDir dir;
  auto db = OpenTemp(dir);
  auto mode = db->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");

  // Spliced into SQL, this text would end the literal and drop the table; bound, it is only a key,
  // which the SELECT below finds again.
  const std::string hostile = "x'); DROP TABLE kv; --";
  // The explicit length keeps the leading zero byte; read as a C string the literal would be
  // empty.
  const std::string blob("\0\1\2", 3);
  auto ins = db->Prepare("INSERT INTO kv (k, v, n, f) VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->BindAll(hostile, SqliteBlob{blob}, int64_t{1} << 40, 2.5));
  ASSERT_TRUE(ins->Run());
  EXPECT_EQ(db->Changes(), 1);
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  ASSERT_TRUE(ins->Reset());
  ASSERT_TRUE(ins->BindAll("k2", nullptr, 0, 0.0));
  ASSERT_TRUE(ins->Run());

  auto sel = db->Prepare("SELECT v, n, f FROM kv WHERE k = ?");
  ASSERT_TRUE(sel && sel->Bind(1, hostile));
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->Blob(0), blob);
  EXPECT_EQ(sel->Int(1), int64_t{1} << 40);
  EXPECT_EQ(sel->Double(2), 2.5);
  EXPECT_FALSE(*sel->Step());
  ASSERT_TRUE(sel->Reset() && sel->Bind(1, "k2"));
  ASSERT_TRUE(*sel->Step());
  EXPECT_TRUE(sel->IsNull(0));
  EXPECT_EQ(CountRows(*db), 2);
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  testutil::TempDir dir;
  auto db = OpenTemp(dir);
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO kv (k) VALUES ('a')"));
  }  // no commit
  EXPECT_EQ(CountRows(*db), 0);
  {
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO kv (k) VALUES ('b')"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());  // finished
  }
  EXPECT_EQ(CountRows(*db), 1);
}

TEST(SqliteTest, CachedStatementsAreResetForTheNextUse) {
  testutil::TempDir dir;
  auto db = OpenTemp(dir);
  for (const char* k : {"a", "b", "c"}) {
    auto st = db->Cached("INSERT INTO kv (k) VALUES (?)");
    ASSERT_TRUE(st && st->Bind(1, k) && st->Run());
  }
  for (int i = 0; i < 2; ++i) {
    auto st = db->Cached("SELECT k FROM kv ORDER BY k");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());  // left mid-way: the next use starts over
    EXPECT_EQ(st->Text(0), "a");
  }
}

TEST(SqliteTest, ErrorsCarrySqliteMessages) {
  testutil::TempDir dir;
  auto db = OpenTemp(dir);
  auto bad = db->Prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such table: missing");

  auto dup = db->Prepare("INSERT INTO kv (k) VALUES (?)");
  ASSERT_TRUE(dup && dup->Bind(1, "a") && dup->Run());
  // Reset keeps the bindings, so the second run inserts "a" again and breaks the primary key.
  ASSERT_TRUE(dup->Reset());
  auto st = dup->Run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("UNIQUE constraint failed"), std::string::npos);

  SqliteOptions opts;
  opts.pragmas = {"PRAGMA no_such_thing = (("};
  auto failed = SqliteDB::Open(dir.Join("p.db"), opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("pragma \"PRAGMA no_such_thing = ((\": ", 0), 0u)
      << failed.error().message();

  // SQLite reads the header lazily, so junk shows up with the first statement that reads the file,
  // not in its open call.
  dir.Write("junk.db", std::string(4096, 'x'));
  auto junk = SqliteDB::Open(dir.Join("junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().message().find("file is not a database"), std::string::npos);
}

TEST(SqliteTest, CloseIsIdempotentAndLaterCallsFail) {
  testutil::TempDir dir;
  auto db = OpenTemp(dir);
  // Declared after db, held is destroyed first, when the connection is closed but the SqliteDB
  // object still exists.
  auto held = db->Prepare("SELECT 1");  // still held at close: closing must not crash
  ASSERT_TRUE(held);
  EXPECT_TRUE(db->Close());
  EXPECT_TRUE(db->Close());
  EXPECT_TRUE(db->closed());
  EXPECT_FALSE(db->Exec("SELECT 1"));
  EXPECT_FALSE(db->Prepare("SELECT 1"));
  EXPECT_FALSE(db->Begin());
}

}  // namespace
}  // namespace talven::sqlite
