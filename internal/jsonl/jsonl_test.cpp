/*
 * Exercises the JSON-lines helpers against real files in a temporary directory. Most tests build a
 * file with exact bytes, scan it through the line callbacks and compare the lines handed over, the
 * skip count and the reported offsets. The append tests also look at the file after a failed or
 * torn write, since later appends depend on how it ends. Byte counts in the fixtures are chosen
 * around the 65,536-byte floor of the line limit.
 */
#include "internal/jsonl/jsonl.h"

#include <gtest/gtest.h>

#include "internal/testutil/disk_full.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::jsonl {
namespace {

// A non-null skipped selects the skipping scan, a null one the scan that stops at an over-long
// line. The lines gathered before a failure are still returned, so callers check *st separately.
std::vector<std::string> Collect(const std::string& path, int64_t max_line, Status* st,
                                 int64_t* skipped = nullptr) {
  std::vector<std::string> lines;
  auto fn = [&](std::string l) { lines.push_back(std::move(l)); };
  *st = skipped ? ScanSkipLong(path, max_line, fn, skipped) : Scan(path, max_line, fn);
  return lines;
}

TEST(JsonlTest, AppendWritesCompactLinesAndScanReadsThemBack) {
  testutil::TempDir dir;
  std::string p = dir.Join("notes.jsonl");
  json::Object v;
  v["id"] = "n1";
  v["content"] = "<b>";
  ASSERT_TRUE(Append(p, v, 0640));
  // The file already ends in a line end here, so no extra one is put in front. The payload holds
  // an empty line, a line of blanks, a CRLF line and a last line without an end; only the two
  // objects reach the callback.
  ASSERT_TRUE(AppendRaw(p, "\n   \r\n{\"id\":\"n2\"}\r\n{\"id\":\"n3\"}", 0640));
  EXPECT_EQ(os::Stat(p)->perm(), 0640u);
  Status st;
  auto lines = Collect(p, 0, &st);
  ASSERT_TRUE(st);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":"n1","content":"\u003cb\u003e"})",
                                             R"({"id":"n2"})", R"({"id":"n3"})"}));
}

TEST(JsonlTest, AFailedAppendLeavesTheFileAsItWas) {
  testutil::TempDir dir;
  std::string p = dir.Join("episodes.jsonl");
  ASSERT_TRUE(AppendRaw(p, "{\"id\":\"a\"}\n", 0640));
  {
    // Room for a few bytes of the next line only.
    testutil::DiskFull full(static_cast<int64_t>(os::Stat(p)->size) + 5);
    // The payload is 14 bytes and only 5 fit, so the write fails and AppendRawAt truncates the
    // file to its size before the call.
    Status st = AppendRaw(p, "{\"id\":\"torn\"}\n", 0640);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("jsonl: write " + p + ": "))
        << st.error().message();
  }
  EXPECT_EQ(dir.Read("episodes.jsonl"), "{\"id\":\"a\"}\n");

  // A line torn by a crash is ended before the next one is added.
  ASSERT_TRUE(AppendRaw(p, "{\"id\":\"cra", 0640));
  // The last byte in the file is "a", not a line end, so "\n" goes in first and the torn text
  // stays a line of its own.
  ASSERT_TRUE(AppendRaw(p, "{\"id\":\"b\"}\n", 0640));
  Status st;
  EXPECT_EQ(Collect(p, 0, &st),
            (std::vector<std::string>{R"({"id":"a"})", R"({"id":"cra)", R"({"id":"b"})"}));
}

TEST(JsonlTest, MissingFileIsNoError) {
  testutil::TempDir dir;
  Status st;
  EXPECT_TRUE(Collect(dir.Join("none.jsonl"), 0, &st).empty());
  EXPECT_TRUE(st);
}

TEST(JsonlTest, LineLimitIsTheLargerOfMaxLineAnd64KiB) {
  testutil::TempDir dir;
  std::string p = dir.Write(
      "f.jsonl", "a\n" + std::string(40000, 'x') + "\nb\n" + std::string(70000, 'y') + "\nc\n");
  Status st;
  auto lines = Collect(p, 16 * 1024, &st);
  EXPECT_FALSE(st.has_value());  // the 70,000-byte line ends the scan
  // The 40,000-byte line passes although max_line is 16,384, because the limit never drops below
  // 65,536. "c" stands after the line that failed and is not reached.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), 40000u);
  EXPECT_EQ(lines[2], "b");

  // With a 1 MiB limit the long line is delivered.
  lines = Collect(p, 1 << 20, &st);
  EXPECT_TRUE(st);
  EXPECT_EQ(lines.size(), 5u);
}

TEST(JsonlTest, SkipModeCountsOverLongLinesAndGoesOn) {
  testutil::TempDir dir;
  std::string p =
      dir.Write("f.jsonl", "a\n" + std::string(70000, 'y') + "\nb\n" + std::string(80000, 'z'));
  Status st;
  int64_t skipped = 0;
  auto lines = Collect(p, 0, &st, &skipped);
  EXPECT_TRUE(st);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  // The 80,000-byte line has no line end; it is counted once, as soon as it passes the limit, and
  // not handed over at the end of the file.
  EXPECT_EQ(skipped, 2);
}

TEST(JsonlTest, ScanTellsWhereEachLineStandsAndAppendWhereItWrote) {
  testutil::TempDir dir;
  std::string p = dir.Join("day.jsonl");
  // Blank and over-long lines, a CRLF end, padding, a torn last line.
  const std::string body =
      "{\"a\":1}\n\n  {\"b\":2} \r\n" + std::string(70000, 'x') + "\n{\"c\":3}\n{\"torn\":";
  ASSERT_TRUE(os::WriteFile(p, body, 0640));
  auto appended = AppendRawAt(p, "{\"d\":4}\n", 0640);  // gets a line end first
  ASSERT_TRUE(appended) << appended.error().message();
  auto file = os::ReadFile(p);
  ASSERT_TRUE(file);
  // The returned offset points past the line end that was put in first, so these 8 bytes are
  // exactly the payload.
  EXPECT_EQ(file->substr(static_cast<size_t>(*appended), 8), "{\"d\":4}\n");
  std::vector<std::string> lines, back;
  int64_t skipped = 0;
  ASSERT_TRUE(ScanSkipLongAt(
      p, 1000,
      [&](std::string line, int64_t offset, int64_t length) {
        lines.push_back(line);
        // Offset and length describe the raw bytes. The second object starts at 9 (8 bytes of the
        // first line, 1 of the empty one) and has length 11, padding and "\r" included, so it must
        // be trimmed before comparing.
        back.emplace_back(
            TrimLine(file->substr(static_cast<size_t>(offset), static_cast<size_t>(length))));
      },
      &skipped));
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}",
                                             "{\"torn\":", "{\"d\":4}"}));
  EXPECT_EQ(back, lines);
  EXPECT_EQ(skipped, 1);
}

TEST(JsonlTest, ScanFromAnOffsetTellsWhereTheLastLineEnded) {
  testutil::TempDir dir;
  const std::string p = dir.Write("a.jsonl", "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  struct Case {
    std::string tail;  // appended before the scan
    int64_t from;
    std::vector<std::string> lines;
    int64_t end;
  };
  // Each stored line takes 8 bytes, so lines start at 0, 8 and 16 and the file ends at 24. The
  // cases share one file, so the row with a tail has to come last.
  const std::vector<Case> cases = {
      {"", 0, {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}, 24},
      {"", 8, {"{\"b\":2}", "{\"c\":3}"}, 24},
      {"", 24, {}, 24},
      {"{\"d\"", 16, {"{\"c\":3}", "{\"d\""}, -1},  // ends inside a line
  };
  for (const Case& c : cases) {
    if (!c.tail.empty()) {
      ASSERT_TRUE(AppendRaw(p, c.tail, 0640));
    }
    std::vector<std::string> lines;
    std::vector<int64_t> offsets;
    // A value the scan does not produce here, so a match below proves that end was written.
    int64_t end = -2;
    ASSERT_TRUE(ScanSkipLongFrom(
        p, c.from, 0,
        [&](std::string l, int64_t at, int64_t) {
          lines.push_back(std::move(l));
          offsets.push_back(at);
        },
        nullptr, &end));
    EXPECT_EQ(lines, c.lines) << c.from;
    EXPECT_EQ(end, c.end) << c.from;
    if (!offsets.empty()) {
      // Offsets count from the start of the file, not from the point where the scan began.
      EXPECT_EQ(offsets[0], c.from);
    }
  }
  int64_t end = -2;
  ASSERT_TRUE(ScanSkipLongFrom(
      dir.Join("missing.jsonl"), 5, 0, [](std::string, int64_t, int64_t) {}, nullptr, &end));
  // end is set to from before the file is opened, so it holds even when there is nothing to read.
  EXPECT_EQ(end, 5);
}

}  // namespace
}  // namespace talven::jsonl
