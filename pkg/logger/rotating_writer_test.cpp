/*
 * Exercises RotatingWriter on real files in a temporary folder, checking the current file, the
 * archives beside it and the errors returned. Small limits such as 4 or 10 bytes make single
 * writes trigger rotation. The failure test passes in its own rename and note functions, so it can
 * refuse every rename and collect what is reported.
 */
#include "pkg/logger/rotating_writer.h"

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"

namespace talven::logger {
namespace {

// Matches prefix and suffix without parsing the number, so it is looser than the writer's own
// archive check.
std::vector<std::string> Archives(const std::string& dir, const std::string& base = "talven") {
  std::vector<std::string> out;
  auto entries = os::ReadDir(dir);
  for (const auto& e : *entries) {
    if (e.name.starts_with(base + "-") && e.name.ends_with(".log") && !e.is_dir)
      out.push_back(e.name);
  }
  return out;
}

TEST(RotatingWriterTest, OptionsAreDefaultedAndCapped) {
  testutil::TempDir dir;
  struct Case {
    RotateOptions in;
    int64_t max_bytes;
    int keep;
    std::string path;
  } cases[] = {
      {{dir.path(), "", 0, 0}, kDefaultRotateMaxBytes, 5, dir.Join("talven.log")},
      {{dir.path(), "app", 10, 80}, 10, 50, dir.Join("app.log")},
  };
  for (auto& c : cases) {
    auto w = NewRotatingWriter(c.in);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ((*w)->options().max_bytes, c.max_bytes);
    EXPECT_EQ((*w)->options().keep, c.keep);
    EXPECT_EQ((*w)->Path(), c.path);
  }
  EXPECT_EQ(NewRotatingWriter({" "}).error().message(), "logger: rotate dir is required");
}

TEST(RotatingWriterTest, RotatesAtMaxBytesAndKeepsExactlyKeepArchives) {
  testutil::TempDir dir;
  auto w = *NewRotatingWriter({dir.path(), "", 10, 2});
  // Each write fills the file and rotates it at once: five archives are made, pruning leaves two,
  // and the current file ends up empty.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write("0123456789"));  // exactly max_bytes each
  auto archives = Archives(dir.path());
  EXPECT_EQ(archives.size(), 2u);
  for (const auto& a : archives) EXPECT_EQ(dir.Read(a), "0123456789");
  EXPECT_EQ(dir.Read("talven.log"), "");
  ASSERT_TRUE(w->Write("abc"));
  EXPECT_EQ(dir.Read("talven.log"), "abc");
  EXPECT_TRUE(w->Close());
}

TEST(RotatingWriterTest, FileAlreadyOverLimitRotatesAfterFirstWrite) {
  testutil::TempDir dir;
  // The 100 bytes are counted on opening, but opening does not rotate; the 1-byte write brings the
  // count to 101, past 50, and does.
  dir.Write("talven.log", std::string(100, 'x'));
  auto w = *NewRotatingWriter({dir.path(), "", 50, 5});
  ASSERT_TRUE(w->Write("y"));
  EXPECT_EQ(Archives(dir.path()).size(), 1u);
}

TEST(RotatingWriterTest, PruneRemovesOldestArchivesOnly) {
  testutil::TempDir dir;
  for (const char* n : {"talven-1000000000000000001.log", "talven-1000000000000000002.log",
                        "talven-1000000000000000003.log", "talven-1000000000000000004.log",
                        "talven-abc.log", "talven-5.txt"}) {
    dir.Write(n, "x");
  }
  // A directory whose name fits the archive pattern and sorts first: were it counted, three
  // entries would be dropped instead of two, and it would be the first.
  ASSERT_TRUE(os::MkdirAll(dir.Join("talven-0000000000000000001.log"), 0755));
  // No write is needed, as New prunes by itself.
  auto w = *NewRotatingWriter({dir.path(), "", 0, 2});
  EXPECT_FALSE(os::Exists(dir.Join("talven-1000000000000000001.log")));
  EXPECT_FALSE(os::Exists(dir.Join("talven-1000000000000000002.log")));
  EXPECT_TRUE(os::Exists(dir.Join("talven-1000000000000000003.log")));
  EXPECT_TRUE(os::Exists(dir.Join("talven-1000000000000000004.log")));
  EXPECT_TRUE(os::Exists(dir.Join("talven-abc.log")));
  EXPECT_TRUE(os::Exists(dir.Join("talven-5.txt")));
  EXPECT_TRUE(os::IsDir(dir.Join("talven-0000000000000000001.log")));
}

TEST(RotatingWriterTest, FailedRenameKeepsGrowingRetriesAndCloseReportsIt) {
  testutil::TempDir dir;
  // Both are captured by reference and declared before w, so they outlive the callbacks it holds.
  int renames = 0;
  std::vector<std::string> notes;
  auto w = *RotatingWriter::New(
      {dir.path(), "", 4, 5},
      [&](const std::string&, const std::string&) -> Status {
        ++renames;
        return Fail("disk says no");
      },
      [&](const std::string& note) { notes.push_back(note); });
  ASSERT_TRUE(w->Write("12345"));
  // The first write left 5 bytes, over the limit of 4, and its rename failed. The file was
  // reopened with its size kept, so this write reaches 8 and tries again.
  ASSERT_TRUE(w->Write("678"));
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(dir.Read("talven.log"), "12345678");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0],
            "[logger] log rotation problem: logger: rename log for rotation: disk says no");
  auto closed = w->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "logger: rename log for rotation: disk says no");
  // The problem was handed out by the first Close; a closed writer returns OK without looking at
  // it.
  EXPECT_TRUE(w->Close());  // second close: no error
  auto after = w->Write("z");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "logger: write after close");
  EXPECT_EQ(dir.Read("talven.log"), "12345678");
}

}  // namespace
}  // namespace talven::logger
