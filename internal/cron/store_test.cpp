/*
 * Exercises the store through its public calls and through the bytes of its state file, in a
 * temporary directory belonging to each test. Restarts are played by letting one Store go out of
 * scope and opening another on the same directory, so whatever the second one knows came from
 * disk. Bad input is written straight into the file before opening, and captured log records show
 * whether an entry was dropped, the file was moved aside or a run was recorded as interrupted.
 */
#include "internal/cron/store.h"

#include <gtest/gtest.h>

#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::cron {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  // A failed open is reported as a test failure and gives null, on which the tests' direct use of
  // the pointer would crash.
  std::unique_ptr<Store> Open() {
    auto s = OpenStore(tmp_.path());
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::string File() const { return tmp_.Read("cron/state.json"); }

  testutil::TempDir tmp_;
};

TEST_F(StoreTest, AFreshStoreWritesNothingUntilTheFirstChange) {
  auto s = Open();
  EXPECT_TRUE(os::IsDir(tmp_.Join("cron")));
  EXPECT_EQ(s->Path(), tmp_.Join("cron/state.json"));
  // Opening creates the directory only; the file appears with the first SetAnchor below.
  EXPECT_FALSE(os::Exists(s->Path()));
  EXPECT_TRUE(IsZero(s->Anchor("a")));
  Time t = FromUnix(1767607200, 123456789);  // 2026-01-05T10:00:00.123456789Z
  EXPECT_EQ(s->SetAnchor("b", t), t);
  EXPECT_EQ(s->SetAnchor("a", t), t);
  EXPECT_EQ(s->SetAnchor("a", t + std::chrono::hours(1)), t);  // kept
  EXPECT_EQ(testutil::ModeOf(s->Path()), 0600u);
  std::string a = FormatRFC3339Nano(t);
  // Compares the exact bytes, including the final newline. "b" was set first, yet "a" comes first
  // because the anchors sit in a std::map, which iterates in key order. The nanoseconds must
  // survive as well.
  EXPECT_EQ(File(), "{\n  \"version\": 1,\n  \"anchors\": {\n    \"a\": \"" + a +
                        "\",\n    \"b\": \"" + a + "\"\n  }\n}\n");
}

TEST_F(StoreTest, ClaimsMoveForwardOnlyAndEverythingReadsBack) {
  Time t = FromUnix(1767607200, 5);
  {
    // The inner block destroys this store before the next Open, so the checks after it read what
    // was saved.
    auto s = Open();
    s->Claim("a", t);
    s->Claim("a", t - std::chrono::minutes(1));  // older: ignored
    s->Claim("a", t);                            // equal: ignored
    EXPECT_EQ(s->Claimed("a"), t);
    s->Append({.job = "a", .slot = t, .started = t, .finished = t, .ok = true, .missed = 2});
    s->Append({.job = "b", .slot = t, .started = t, .skipped = "busy"});
  }
  auto s = Open();
  EXPECT_EQ(s->Claimed("a"), t);
  std::vector<RunRecord> recent = s->Recent(0);
  ASSERT_EQ(recent.size(), 2u);
  // The skip of "b" was appended last, so it leads the newest-first list.
  EXPECT_EQ(recent[0].job, "b");
  EXPECT_TRUE(IsZero(recent[0].finished));
  EXPECT_EQ(recent[1].missed, 2);
  EXPECT_TRUE(recent[1].ok);
  EXPECT_EQ(recent[1].slot, t);
  // The raw string spans a line break on purpose: it pins the indentation and shows "skipped"
  // directly after "finished", with ok, error and missed left out.
  EXPECT_NE(File().find(R"("finished": "0001-01-01T00:00:00Z",
      "skipped": "busy")"),
            std::string::npos)
      << File();
  // An empty error must leave no key at all, not an empty string.
  EXPECT_EQ(json::Marshal(recent[1].ToJSON()).find("error"), std::string::npos);
}

TEST_F(StoreTest, OnlyTheNewest200RecordsAreKept) {
  auto s = Open();
  // One more than the cap: jobs "0" to "200" go in and "0" falls out, leaving "200" as the newest
  // and "1" as the oldest.
  for (int i = 0; i < 201; ++i) s->Append({.job = std::to_string(i), .slot = FromUnix(i + 1)});
  std::vector<RunRecord> all = s->Recent(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().job, "200");
  EXPECT_EQ(all.back().job, "1");
  EXPECT_EQ(s->Recent(3).size(), 3u);
  EXPECT_EQ(s->Recent(500).size(), 200u);
  auto file = json::Parse(File());
  EXPECT_EQ((*file)["recent"][0]["job"], "1");  // oldest first on disk
}

TEST_F(StoreTest, AnUndecodableFileIsMovedAsideAndTheStateStartsFresh) {
  // Each pair is a file body and the exact error expected in the log. Together they reach the JSON
  // parser, the top-level type check, the time tables and the record lists; errors from inside a
  // list carry its key in front.
  const std::pair<std::string, std::string> cases[] = {
      {"{not json",
       "json: parse error at line 1, column 3: syntax error while parsing object key - invalid "
       "literal; last read: '{no'; expected string literal"},
      {R"({"anchors": {"a": "yesterday"}})", R"(parsing time "yesterday": not RFC 3339)"},
      {"[1]", "json: cannot unmarshal array into a cron state file"},
      {R"({"claimed": []})",
       "json: cannot unmarshal array into field claimed of type map[string]time"},
      {R"({"anchors": {"a": 1}})",
       "json: cannot unmarshal number into field anchors.a of type time"},
      {R"({"running": {}})",
       "json: cannot unmarshal object into field running of type []RunRecord"},
      {R"({"recent": [1]})", "recent: json: cannot unmarshal number into a run record"},
      {R"({"recent": [{"slot": true}]})",
       "recent: json: cannot unmarshal boolean into field slot of type time"},
  };
  for (const auto& [bad, error] : cases) {
    tmp_.Write("cron/state.json", bad);
    testutil::ScopedLogCapture cap;
    auto s = Open();
    EXPECT_TRUE(IsZero(s->Anchor("a"))) << bad;
    // Every round leaves its own text here, so a later move replaces the ".broken" file of the
    // round before.
    EXPECT_EQ(tmp_.Read("cron/state.json.broken"), bad);
    // Starting fresh writes nothing, so after the move no state file exists until a change is
    // made.
    EXPECT_FALSE(os::Exists(s->Path()));
    auto rec = cap.log->With("[CRON] state file corrupt, moved aside and starting fresh");
    ASSERT_EQ(rec.size(), 1u) << bad;
    EXPECT_EQ(rec[0]["path"], s->Path());
    EXPECT_EQ(rec[0]["broken"], s->Path() + ".broken");
    EXPECT_EQ(rec[0]["error"], error) << bad;
  }
  // A file that cannot be read at all is an error, not a fresh start.
  ASSERT_TRUE(os::RemoveAll(tmp_.Join("cron")).has_value());
  // A directory in place of the file makes the read fail with something other than "does not
  // exist", the one read error that OpenStore accepts.
  ASSERT_TRUE(os::MkdirAll(tmp_.Join("cron/state.json"), 0755).has_value());
  EXPECT_FALSE(OpenStore(tmp_.path()).has_value());
}

// A time of the right form beyond the years a Time holds drops its own
// entry, with a warning; the other jobs keep their state.
TEST_F(StoreTest, AnUnreachableTimeDropsOnlyItsEntry) {
  const std::string far = "9999-12-31T23:59:59Z";
  const std::string t = "2026-01-05T10:00:00Z";
  const std::string file = R"({"version": 1,
    "anchors": {"a": "T", "far": "FAR"},
    "claimed": {"a": "FAR", "b": "T"},
    "recent": [{"job": "a", "slot": "T", "started": "T", "finished": "T", "ok": true},
               {"job": "far", "slot": "FAR", "started": "T", "finished": "T"}]})";
  // FAR is replaced first. The second pattern includes the closing quote, so it matches a lone T
  // placeholder but not the T inside "9999-12-31T23:59:59Z", which a digit follows.
  tmp_.Write("cron/state.json",
             text::ReplaceAll(text::ReplaceAll(file, "FAR", far), "T\"", t + "\""));
  testutil::ScopedLogCapture cap;
  auto s = Open();
  Time want = *ParseRFC3339(t);
  EXPECT_EQ(s->Anchor("a"), want);
  EXPECT_TRUE(IsZero(s->Anchor("far")));
  // Entries are dropped per table: "a" loses its claim here but keeps its anchor and its run
  // record.
  EXPECT_TRUE(IsZero(s->Claimed("a")));
  EXPECT_EQ(s->Claimed("b"), want);
  std::vector<RunRecord> recent = s->Recent(0);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].job, "a");
  EXPECT_FALSE(os::Exists(s->Path() + ".broken"));
  auto dropped = cap.log->With("[CRON] state entry with an unusable time dropped");
  // One warning for each FAR in the file, in the order the tables are decoded: anchors, claimed,
  // recent.
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0]["key"], "anchors");
  EXPECT_EQ(dropped[0]["job"], "far");
  EXPECT_EQ(dropped[1]["key"], "claimed");
  EXPECT_EQ(dropped[2]["key"], "recent");
  // Reaching the corrupt-file path would have cost the good entries too, so its warning must be
  // absent.
  EXPECT_TRUE(cap.log->With("[CRON] state file corrupt, moved aside and starting fresh").empty());
}

// A run that a stop cuts short leaves its claim and a note; the next open
// records it as failed, and the slot is not due again.
TEST_F(StoreTest, ARunCutShortIsRecordedAsInterruptedAtTheNextOpen) {
  Time slot = FromUnix(1767607200), started = slot + std::chrono::seconds(3);
  {
    auto s = Open();
    // "cut" gets no Append, so its note is still in the file when the block ends, just as after a
    // stop. "done" gets one and serves as the contrast.
    s->ClaimRun("cut", slot, started);
    s->ClaimRun("done", slot, started);
    s->Append({.job = "done", .slot = slot, .started = started, .finished = started, .ok = true});
    EXPECT_NE(File().find("\"running\""), std::string::npos) << File();
  }
  // Capture starts before the second open, because the warning is logged inside OpenStore.
  testutil::ScopedLogCapture cap;
  {
    auto s = Open();
    EXPECT_EQ(s->Claimed("cut"), slot);
    std::vector<RunRecord> recent = s->Recent(0);
    ASSERT_EQ(recent.size(), 2u);
    // The interrupted record is appended after the loaded ones, so it is newer than "done" in the
    // list.
    EXPECT_EQ(recent[0].job, "cut");
    EXPECT_EQ(recent[0].slot, slot);
    EXPECT_EQ(recent[0].started, started);
    EXPECT_FALSE(recent[0].ok);
    EXPECT_EQ(recent[0].error, "interrupted");
    // The notes were cleared and saved during the open itself; an empty list is written as no key.
    EXPECT_EQ(File().find("\"running\""), std::string::npos) << File();
  }
  auto rec = cap.log->With("[CRON] job run interrupted by a stop, recorded as failed");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["job"], "cut");
  // Recorded once: a further open finds nothing to add.
  EXPECT_EQ(Open()->Recent(0).size(), 2u);
}

}  // namespace
}  // namespace talven::cron
