/*
 * Runs the note store against real files in a temporary directory, with a fake clock and captured
 * logs. Every store a test opens shares the fixture's directory, so a second Open() acts as a
 * restart: it rebuilds the live set from the lines the first store wrote. The tests count on the
 * clock standing still until they advance it, which makes ids exact and lets them choose between
 * equal and different creation times.
 */
#include "internal/memory/docs/note_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "internal/memory/lt_test_util.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {
namespace {

class NoteStoreTest : public ::testing::Test {
 protected:
  // May be called more than once in a test; each store gets the same directory, log and clock.
  std::unique_ptr<NoteStore> Open() {
    NoteStoreOptions opts;
    opts.log = logs_.Logger();
    opts.clock = clock_.Func();
    auto s = NewNoteStore(dir_.path(), opts);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  std::string NotesFile() const { return dir_.Join("memory/notes.jsonl"); }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  lttest::FakeClock clock_;
};

TEST_F(NoteStoreTest, AppendValidatesContentAndSource) {
  auto s = Open();
  EXPECT_TRUE(Is(s->Append("  \n\t ", "").error(), ErrNoteEmpty));
  // 8192 bytes is the limit itself and passes; one byte more fails. Is() still matches the
  // sentinel although the message carries a prefix and a suffix.
  EXPECT_TRUE(s->Append(std::string(8192, 'a'), ""));
  auto big = s->Append(std::string(8193, 'a'), "");
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrNoteTooLarge));
  EXPECT_EQ(big.error().message(), "memory note: memory note too large（上限 8 KiB）");

  // The character takes 3 bytes in UTF-8, so a plain cut at 200 would split the 67th one. The
  // store backs off to 66 whole characters, 66 * 3 = 198 bytes.
  std::string source;
  for (int i = 0; i < 100; ++i) source += "源";  // 300 bytes
  auto n = s->Append("  fact  ", source);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->content, "fact");
  EXPECT_EQ((*n)->source.size(), 198u);
  EXPECT_TRUE(text::ValidUTF8((*n)->source));

  struct stat st;
  ASSERT_EQ(::stat(NotesFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The first note of a nanosecond gets the bare id and later ones "-1", "-2". One tick of the clock
// drops the suffix again.
TEST_F(NoteStoreTest, IDsInOneNanosecondGetSequenceNumbers) {
  auto s = Open();
  std::string base = "note-" + std::to_string(UnixNanos(clock_.Now()));
  EXPECT_EQ((*s->Append("a", ""))->id, base);
  EXPECT_EQ((*s->Append("b", ""))->id, base + "-1");
  EXPECT_EQ((*s->Append("c", ""))->id, base + "-2");
  clock_.Advance(nanoseconds(1));
  EXPECT_EQ((*s->Append("d", ""))->id, "note-" + std::to_string(UnixNanos(clock_.Now())));
}

TEST_F(NoteStoreTest, LoadSkipsBadLinesAndAppliesTombstones) {
  std::string good1 = R"({"id":"n1","content":"first","created_at":"2024-05-01T10:00:00Z"})";
  std::string good2 =
      R"({"id":"n2","content":"second","source":"run:x","created_at":"2024-05-01T11:00:00Z"})";
  std::string dead = R"({"id":"n3","content":"deleted","created_at":"2024-05-01T11:30:00Z"})";
  // Three of these lines count as skipped. The empty line between the object without content and
  // the 70000-byte line is passed over without being counted.
  dir_.Write("memory/notes.jsonl", good1 + "\n{broken\n" + R"({"id":"nx"})" + "\n\n" +
                                       std::string(70000, 'x') + "\n" + good2 + "\n" + dead + "\n");
  // The tombstone for n3 hides a note that loaded well; the one for "ghost" matches no note and
  // must do no harm.
  dir_.Write("memory/notes_tombstones.jsonl",
             R"({"id":"n3","deleted_at":"2024-05-02T00:00:00Z"})"
             "\n"
             R"({"id":"ghost","deleted_at":"2024-05-02T00:00:00Z"})"
             "\n");
  auto s = Open();
  auto all = s->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->id, "n1");
  EXPECT_EQ(all[1]->id, "n2");
  EXPECT_EQ(all[1]->source, "run:x");
  EXPECT_EQ(logs_.Count("memory notes: skipped corrupt lines"), 1);
  EXPECT_NE(logs_.Text().find("\"skipped\":3"), std::string::npos);  // broken, no content, too long
  EXPECT_EQ(logs_.Count("memory notes loaded"), 1);
}

TEST_F(NoteStoreTest, DeleteWritesTombstoneThatSurvivesRestart) {
  auto s = Open();
  auto a = *s->Append("keep me", "");
  clock_.Advance(seconds(1));
  auto b = *s->Append("drop me", "");
  // A blank id and an unknown one both fail before anything is written, so the tombstone file does
  // not exist yet.
  EXPECT_TRUE(Is(s->Delete("  ").error(), ErrNoteNotFound));
  EXPECT_TRUE(Is(s->Delete("nope").error(), ErrNoteNotFound));
  EXPECT_FALSE(os::Exists(dir_.Join("memory/notes_tombstones.jsonl")));
  ASSERT_TRUE(s->Delete("  " + b->id + " "));
  EXPECT_EQ(s->Get(b->id), nullptr);
  // The deleted text stays in the notes file; only the tombstone keeps it out of the live set,
  // which the reopened store below confirms.
  EXPECT_NE(dir_.Read("memory/notes.jsonl").find("drop me"), std::string::npos);

  auto again = Open();
  ASSERT_EQ(again->All().size(), 1u);
  EXPECT_EQ(again->All()[0]->id, a->id);
  // The next id after a restart still differs from the loaded ones.
  EXPECT_NE((*again->Append("new", ""))->id, a->id);
}

TEST_F(NoteStoreTest, ListAndSearchOrder) {
  auto s = Open();
  EXPECT_TRUE(s->List(0).empty());
  EXPECT_TRUE(s->Search("x", 0).empty());
  auto old_db = *s->Append("数据库 使用 PostgreSQL", "");
  clock_.Advance(seconds(1));
  auto other = *s->Append("用户偏好中文", "");
  clock_.Advance(seconds(1));
  auto new_db = *s->Append("PostgreSQL 版本 16", "");

  auto listed = s->List(1000);
  ASSERT_EQ(listed.size(), 3u);
  // Compares the pointers, not the texts: List and Search hand out the same shared record that
  // Append returned.
  EXPECT_EQ(listed[0], new_db);
  EXPECT_EQ(listed[2], old_db);

  auto hits = s->Search("postgresql", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].note, new_db);  // equal coverage: newer first
  EXPECT_EQ(hits[1].note, old_db);
  EXPECT_DOUBLE_EQ(hits[0].coverage, 1.0);

  // Punctuation yields no search terms, so the newest notes come back with coverage 0, here two of
  // the three because of the limit.
  auto blank = s->Search("  ?! ", 2);
  ASSERT_EQ(blank.size(), 2u);
  EXPECT_EQ(blank[0].note, new_db);
  EXPECT_EQ(blank[0].coverage, 0);
}

// Coverage and creation time are both equal here, so the id decides, ascending. The bare id is a
// prefix of the one ending in "-1" and sorts first, which puts the earlier note ahead, unlike
// notes with different times.
TEST_F(NoteStoreTest, SameInstantSortsByID) {
  auto s = Open();
  auto a = *s->Append("alpha topic", "");
  auto b = *s->Append("beta topic", "");  // same nanosecond: "-1" suffix sorts after
  auto hits = s->Search("topic", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].note, a);
  EXPECT_EQ(hits[1].note, b);
}

TEST_F(NoteStoreTest, HasSourceAndHasContent) {
  auto s = Open();
  ASSERT_TRUE(s->Append("hello world", "episode:e1"));
  EXPECT_TRUE(s->HasSource("episode:e1"));
  // An empty source or blank content matches nothing, and content must match as a whole: "hello"
  // does not find "hello world".
  EXPECT_FALSE(s->HasSource(""));
  EXPECT_FALSE(s->HasSource("episode:e2"));
  EXPECT_TRUE(s->HasContent("Hello   World"));
  EXPECT_TRUE(s->HasContent(" HELLO\tworld\n"));
  EXPECT_FALSE(s->HasContent("   "));
  EXPECT_FALSE(s->HasContent("hello"));
}

// With the clock standing still, 4 * 25 = 100 appends compete for ids in one nanosecond, so only
// the sequence numbers keep them apart. The reopened store must also read 100 notes, which shows
// that no two lines were mixed on disk.
TEST_F(NoteStoreTest, ConcurrentAppendsGetDistinctIDs) {
  auto s = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(s->Append("n " + std::to_string(t * 100 + i), ""));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& n : s->All()) ids.insert(n->id);
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(Open()->All().size(), 100u);
}

}  // namespace
}  // namespace talven::memory
