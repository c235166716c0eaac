/*
 * Exercises side files end to end: a body is written through Writer, opened again through Open,
 * and compared or refused with a Reason. The tests share one kind and one stamp, so a case that
 * must fail changes a single thing against a file known to open. Two tests cover the writer's
 * side: the cut of the pieces, a dropped writer, padding and Map after Commit. The last ones cover
 * refusals, including a pipe that must not block, and the counter table whose count and epoch make
 * up the stamp.
 */
#include "internal/sidefile/side_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "internal/testutil/fifo.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::sidefile {
namespace {

const Kind kKind{"test side file", 3};
const Stamp kStamp{41, std::string(32, 'a')};

// Writes body in pieces of the given size and commits.
void WriteSide(const std::string& path, std::string_view body, size_t piece,
               const Stamp& stamp = kStamp) {
  // A failed ASSERT leaves this helper, not the test that called it; the Open that follows in the
  // test then shows the failure.
  auto w = Writer::Create(path, kKind, stamp, 0640);
  ASSERT_TRUE(w) << w.error().message();
  // piece must be above 0 or the loop would not end. substr clips the last piece, and an empty
  // body appends nothing.
  for (size_t at = 0; at < body.size(); at += piece) ASSERT_TRUE(w->Append(body.substr(at, piece)));
  ASSERT_TRUE(w->Commit());
}

// A pattern in which bytes 256 apart differ, since i / 7 shifts it by 36 or 37 over that distance;
// a piece lost or put in the wrong place then shows. Byte 7 is (917 + 1) & 0xff = 150.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(SideFileTest, WhatIsWrittenInAnyPiecesOpensAsWritten) {
  testutil::TempDir dir;
  // Three full buffers and 77 bytes more, so the end of the body does not fall on a buffer's edge.
  const std::string body = Body(3 * Writer::kBufferBytes + 77);
  // Pieces far below the buffer, of an odd size, larger than the whole buffer, and the body in one
  // go.
  for (size_t piece : {size_t{1} << 13, size_t{5}, Writer::kBufferBytes + 3, body.size()}) {
    SCOPED_TRACE(piece);
    // The path is the same in each round, so from the second on Commit replaces a file that is
    // there.
    const std::string path = dir.Join("sub/side.bin");
    WriteSide(path, body, piece);
    auto m = Open(path, kKind, kStamp);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(std::string_view((*m)->body(), (*m)->body_size()), body);
    EXPECT_EQ(reinterpret_cast<uintptr_t>((*m)->body()) % 8, 0u);
    (*m)->body()[0] ^= 1;  // private: the file keeps its bytes
    // Open checks the checksum again, so the byte changed above would make this fail as damaged
    // had it reached the file.
    EXPECT_TRUE(Open(path, kKind, kStamp));
  }
  Checksum a, b;
  a.Update(body);
  // Single bytes first, then the rest: 1000 is no multiple of 32, the size of the checksum's tail,
  // so the long Update starts off a block's edge.
  for (char c : body.substr(0, 1000)) b.Update({&c, 1});
  b.Update(body.substr(1000));
  EXPECT_EQ(a.Value(), b.Value());
  auto entries = os::ReadDir(dir.Join("sub"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary file left
}

TEST(SideFileTest, AWriterDroppedOrMappedAfterItsCommit) {
  testutil::TempDir dir;
  const std::string path = dir.Join("side.bin");
  WriteSide(path, "old", 2);
  {
    // The inner scope drops the writer before the old file is opened again below.
    auto w = Writer::Create(path, kKind, kStamp, 0640);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Append("new, never committed"));
    EXPECT_FALSE(w->Map());
  }
  auto old = Open(path, kKind, kStamp);
  ASSERT_TRUE(old);
  EXPECT_EQ(std::string_view((*old)->body(), (*old)->body_size()), "old");
  auto entries = os::ReadDir(dir.path());
  EXPECT_EQ(entries->size(), 1u);

  auto w = Writer::Create(path, kKind, kStamp, 0640);
  ASSERT_TRUE(w->Append("0123456789"));
  // Ten bytes padded to 16 gain six zeros, so the "x" lands at offset 16 and the body is 17 bytes
  // long.
  ASSERT_TRUE(w->PadTo(16));
  ASSERT_TRUE(w->Append("x"));
  ASSERT_TRUE(w->Commit());
  auto m = w->Map();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string_view((*m)->body(), (*m)->body_size()),
            std::string("0123456789") + std::string(6, '\0') + "x");
  EXPECT_EQ(testutil::ModeOf(path), 0640u);
}

// Every file that is not the one asked for is refused with its reason, at
// once: the pipe is never waited on.
TEST(SideFileTest, OnlyTheRightRegularFileOpens) {
  testutil::TempDir dir;
  const std::string good = dir.Join("good.bin");
  WriteSide(good, Body(5000), 999);
  const std::string bytes = *os::ReadFile(good);
  // One file to open and the answer expected; an empty reason means that it must open. make runs
  // inside the timed check, not when the table is built.
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path to open
    Kind kind = kKind;
    Stamp want = kStamp;
    const char* reason;
  };
  auto written = [&](const std::string& name, std::string content) {
    // name and content are captured by copy because the closure runs after this call has returned.
    return [&dir, name, content] { return dir.Write(name, content); };
  };
  std::string flipped = bytes;
  // One bit changes and the size does not, so the size check cannot catch it.
  flipped[bytes.size() / 2] ^= 4;
  const std::vector<Case> cases = {
      {"the file itself", [&] { return good; }, kKind, kStamp, ""},
      {"missing", [&] { return dir.Join("none.bin"); }, kKind, kStamp, "missing"},
      {"a pipe",
       [&] {
         testutil::MakeFifo(dir.Join("pipe.bin"));
         return dir.Join("pipe.bin");
       },
       kKind, kStamp, "not a regular file"},
      {"a folder",
       [&] {
         EXPECT_TRUE(os::MkdirAll(dir.Join("folder.bin"), 0750));
         return dir.Join("folder.bin");
       },
       kKind, kStamp, "not a regular file"},
      {"a link to the file",
       [&] {
         // The target opens by itself in the first case, so a refusal here is owed to the link.
         EXPECT_EQ(symlink(good.c_str(), dir.Join("link.bin").c_str()), 0);
         return dir.Join("link.bin");
       },
       kKind, kStamp, "not a regular file"},
      {"empty", written("empty.bin", ""), kKind, kStamp, "damaged"},
      {"the header alone, cut", written("cut.bin", bytes.substr(0, 40)), kKind, kStamp, "damaged"},
      {"cut short", written("short.bin", bytes.substr(0, bytes.size() - 1)), kKind, kStamp,
       "damaged"},
      {"grown", written("long.bin", bytes + "x"), kKind, kStamp, "damaged"},
      {"a bit flipped", written("flip.bin", flipped), kKind, kStamp, "damaged"},
      {"another kind", [&] { return good; }, Kind{"other side file", 3}, kStamp, "another version"},
      {"another version", [&] { return good; }, Kind{kKind.magic, 4}, kStamp, "another version"},
      {"another count", [&] { return good; }, kKind, Stamp{42, kStamp.epoch}, "stale"},
      {"another epoch", [&] { return good; }, kKind, Stamp{41, std::string(32, 'b')}, "stale"},
  };
  std::vector<std::string> fifos = {dir.Join("pipe.bin")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(testutil::EndsWithoutWriters(fifos, [&] {
      auto m = Open(c.make(), c.kind, c.want);
      if (*c.reason == '\0') {
        EXPECT_TRUE(m) << m.error().message();
      } else {
        ASSERT_FALSE(m);
        EXPECT_EQ(Reason(m.error()), c.reason) << m.error().message();
      }
    }));
  }
  // A read asked to stop ends before the checksum is through.
  auto stopped = Open(good, kKind, kStamp, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(Reason(stopped.error()), "stopped");
}

// The counter counts every write of the table, and a counter an older
// build made without an epoch gets one, kept from then on.
TEST(SideFileTest, TheCounterCountsEveryWriteAndKeepsItsEpoch) {
  testutil::TempDir dir;
  auto db = sqlite::SqliteDB::Open(dir.Join("t.db"));
  ASSERT_TRUE(db);
  // The older form of the counter: no epoch column, no triggers, and a count of 7 that must
  // survive.
  ASSERT_TRUE(
      (*db)->Exec("CREATE TABLE rows (id TEXT PRIMARY KEY, v TEXT);"
                  "CREATE TABLE rows_writes (k INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
                  "INSERT INTO rows_writes VALUES (1, 7);"));
  ASSERT_TRUE(EnsureCounter(**db, "rows_writes", "rows"));
  auto first = ReadStamp(**db, "rows_writes");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->writes, 7);
  EXPECT_EQ(first->epoch.size(), 32u);
  // Each statement touches one row, so 7 becomes 10. SQLite does not take its shortcut for
  // clearing a whole table when triggers exist, so the DELETE counts too.
  ASSERT_TRUE(
      (*db)->Exec("INSERT INTO rows VALUES ('a', '1'); UPDATE rows SET v = '2';"
                  "DELETE FROM rows;"));
  // A second call, as on a later start, must neither reset the count nor draw a new epoch.
  ASSERT_TRUE(EnsureCounter(**db, "rows_writes", "rows"));
  auto later = ReadStamp(**db, "rows_writes");
  EXPECT_EQ(later->writes, 10);
  EXPECT_EQ(later->epoch, first->epoch);
  // Names go into SQL text, so one that is not a plain name must be refused.
  EXPECT_FALSE(EnsureCounter(**db, "rows_writes; DROP TABLE rows", "rows"));

  auto other = sqlite::SqliteDB::Open(dir.Join("u.db"));
  ASSERT_TRUE((*other)->Exec("CREATE TABLE rows (id TEXT PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(EnsureCounter(**other, "rows_writes", "rows"));
  // Table and counter have the same names in both databases; the epoch is what tells their stamps
  // apart.
  EXPECT_NE(ReadStamp(**other, "rows_writes")->epoch, first->epoch);
}

}  // namespace
}  // namespace talven::sidefile
