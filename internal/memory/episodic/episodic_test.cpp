/*
 * Runs the episodic store against real files in a temp directory. Tests write day files by hand or
 * record through the store, then check its answers, the captured log records and the files on
 * disk. To prove that something was persisted, a test drops the store and opens another on the
 * same directory. The fixture's clock decides a record's timestamp and so its day file, which is
 * why tests move it between records. The log capture is shared by all stores a test opens, so its
 * counts add up across reopenings.
 */
#include "internal/memory/episodic/episodic.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/memory/episodic/episodic_test_util.h"
#include "internal/testutil/disk_full.h"
#include "pkg/base/os.h"
#include "pkg/base/os_faults.h"

namespace talven::memory {
namespace {

using testing::EpisodicFixture;

// Keeps the order of the input, so comparing the result with a list checks the sorting as well as
// the membership.
std::vector<std::string> IDsOf(const std::vector<EpisodePtr>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e->id);
  return out;
}
std::vector<std::string> IDsOf(const std::vector<Episode>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.id);
  return out;
}

using IDs = std::vector<std::string>;

class EpisodicMemoryTest : public EpisodicFixture {};

TEST_F(EpisodicMemoryTest, FreshOpenHoldsExactlyTheLiveEpisodes) {
  // 1100 KiB is 1,126,400 bytes, enough for a line to be passed over as over-long; e2, right
  // behind it, must still load.
  const std::string huge(1100 * 1024, 'x');
  dir_.Write("episodes/2024-04-30.jsonl",
             "{\"id\":\"e1\",\"task_desc\":\"first\"}\n"
             "{not json\n"
             "\n"
             "{\"id\":\"big\",\"task_desc\":\"" +
                 huge +
                 "\"}\n"
                 "{\"id\":\"e2\",\"task_desc\":\"after the long line\"}\n");
  dir_.Write("episodes/2024-05-01.jsonl",
             "{\"id\":\"e3\"}\n{\"id\":\"e4\"}\n{\"id\":\"e5\",\"tags\":[\"x\"]}\n");
  dir_.Write("episodes/notes.txt", "{\"id\":\"not-a-day-file\"}\n");
  // The e3 entry has a time that cannot be parsed, yet it still deletes e3: a damaged date must
  // not bring an episode back. The entry without an id names nothing to delete.
  dir_.Write("episodes/tombstones.jsonl",
             "{\"id\":\"" + huge +
                 "\"}\n"
                 "{\"id\":\"e4\",\"deleted_at\":\"2024-05-01T10:00:00Z\"}\n"
                 "{\"deleted_at\":\"2024-05-01T10:00:00Z\"}\n"
                 "{\"id\":\"e3\",\"deleted_at\":\"not a time\"}\n");
  auto em = Open();
  EXPECT_EQ(IDsOf(em->List(INT64_MIN, INT64_MAX)), (IDs{"e1", "e2", "e5"}));
  EXPECT_EQ(em->Count(), 3);
  EXPECT_FALSE(em->Get("e3"));
  // One warning comes from the day file and one from the tombstone file.
  EXPECT_EQ(logs_->Count("episodic memory: skipped over-long lines"), 2);
  EXPECT_EQ(logs_->Count("episodic memory: skipped corrupt tombstone lines"), 1);
  EXPECT_EQ(logs_->Count("episodic memory: skipped corrupt lines"), 1);
  EXPECT_EQ(logs_->Count("failed to load episodes"), 0);
  EXPECT_EQ(logs_->Count("episodic index ready"), 1);
  EXPECT_EQ(em->Stats().indexed, 3);
}

// Hand-written lines with CRLF endings and surrounding blanks must read back as well as the
// store's own.
TEST_F(EpisodicMemoryTest, RecordsAreReadBackFromTheirDayFiles) {
  dir_.Write("episodes/2024-04-30.jsonl",
             "{\"id\":\"e1\",\"task_desc\":\"disk full\",\"tags\":[\"ops\"]}\r\n"
             "  {\"id\":\"e2\",\"task_desc\":\"disk again\",\"status\":\"failure\"}  \n");
  {
    auto em = Open();
    Episode rec = Ep("r1", "disk recorded", "success", {"a", "b"});
    rec.tool_chain = std::vector<ToolCallRecord>{{"shell", R"({"cmd":"ls"})", "ok", seconds(1)}};
    ASSERT_TRUE(em->Record(rec));
    auto got = em->Get("r1");
    ASSERT_TRUE(got);
    // Comparing the marshalled JSON covers the written fields at once. The expected copy takes its
    // timestamp from the clock, because Record() stamps the episode it stores.
    EXPECT_EQ(*MarshalEpisode(*got), *MarshalEpisode([&] {
      rec.timestamp = clock_;
      return rec;
    }()));
    EXPECT_EQ(em->Get("e2")->status, "failure");
    EXPECT_EQ(IDsOf(em->Recent(5)), (IDs{"r1", "e2", "e1"}));
  }
  // A day file changed behind the store's back: what can no longer be read
  // there is left out of every answer, with a warning, and not counted.
  auto em = Open();
  // The new content is shorter than the old first line, so the places held for e1 and e2 no longer
  // match what the file contains.
  dir_.Write("episodes/2024-04-30.jsonl", "{\"id\":\"other\"}\n");
  EXPECT_FALSE(em->Get("e1"));
  EXPECT_EQ(IDsOf(em->Recent(5)), IDs{"r1"});
  EXPECT_EQ(IDsOf(em->List(INT64_MIN, INT64_MAX)), IDs{"r1"});
  auto hits = em->SearchScored("disk", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].episode.id, "r1");
  // The returned copy already counts the search that found it. The ledger gains a row for r1
  // alone, although the texts of e1 and e2 held the word too.
  EXPECT_EQ(hits[0].episode.recall_count, 1);
  EXPECT_EQ(em->Stats().recall_tracked, 1);
  EXPECT_GE(logs_->Count("episodic memory: record unreadable, left out"), 2);
  // Count() goes by the records held since opening, so the two unreadable ones are still in it.
  EXPECT_EQ(em->Count(), 3);
}

TEST_F(EpisodicMemoryTest, RecordStampsAppendsAndHolds) {
  auto em = Open();
  // An empty id is refused before anything is written, so no day file may appear.
  auto st = em->Record(Ep("", "no id"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "episodic memory: episode ID required");
  auto entries = os::ReadDir(EpisodesDir());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(e.name.ends_with(".jsonl")) << e.name;

  // Two seconds after 23:59:59 is 00:00:01 on March 2, so the two records land in different day
  // files. The timestamp given with "a" is overwritten by the clock.
  clock_ = LocalDate(2024, 3, 1, 23, 59, 59);
  Episode given = Ep("a", "before midnight");
  given.timestamp = FromUnix(5);
  ASSERT_TRUE(em->Record(given));
  clock_ += seconds(2);
  ASSERT_TRUE(em->Record(Ep("b", "after midnight")));
  EXPECT_EQ(em->Get("a")->timestamp, LocalDate(2024, 3, 1, 23, 59, 59));
  EXPECT_TRUE(os::Exists(dir_.Join("episodes/2024-03-01.jsonl")));
  EXPECT_TRUE(os::Exists(dir_.Join("episodes/2024-03-02.jsonl")));
  EXPECT_EQ(os::Stat(dir_.Join("episodes/2024-03-02.jsonl"))->perm(), 0600u);
  EXPECT_EQ(os::Stat(EpisodesDir())->perm(), 0700u);

  // Params must be valid JSON. Marshalling fails on this one, and the episode must then be neither
  // held nor counted.
  Episode bad = Ep("c", "bad params");
  bad.tool_chain = std::vector<ToolCallRecord>{{"t", "{oops", "", Duration(0)}};
  st = em->Record(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("jsonl: marshal: ", 0), 0u);
  EXPECT_FALSE(em->Get("c"));
  EXPECT_EQ(em->Count(), 2);

  em.reset();
  auto again = Open();
  EXPECT_EQ(IDsOf(again->Recent(10)), (IDs{"b", "a"}));
}

TEST_F(EpisodicMemoryTest, AFullDiskCostsOnlyTheEpisodeBeingWritten) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "before")));
  const std::string day = dir_.Join("episodes/2024-05-01.jsonl");
  {
    // The limit leaves 10 bytes beyond the file's present size, fewer than the line needs, so the
    // append fails.
    testutil::DiskFull full(static_cast<int64_t>(os::Stat(day)->size) + 10);
    EXPECT_FALSE(em->Record(Ep("lost", "while the disk was full")));
  }
  clock_ += seconds(1);
  ASSERT_TRUE(em->Record(Ep("b", "after space came back")));
  em.reset();
  auto again = Open();
  EXPECT_EQ(IDsOf(again->Recent(10)), (IDs{"b", "a"}));
  // Zero shows that the failed append left no partial line behind for b to be glued to.
  EXPECT_EQ(logs_->Count("episodic memory: skipped corrupt lines"), 0);

  // A line torn before this fix (or by a crash) is skipped and warned of once
  // for its file; the episodes around it load.
  again.reset();
  // The torn line has no newline at its end. The next Record() must not continue on it, or c would
  // be lost together with it.
  ASSERT_TRUE(os::WriteFile(day, *os::ReadFile(day) + "{\"id\":\"torn\",\"task_d", 0640));
  auto third = Open();
  auto warned = logs_->With("episodic memory: skipped corrupt lines");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["file"], "2024-05-01.jsonl");
  EXPECT_EQ(warned[0]["skipped"], 1);
  clock_ += seconds(1);
  ASSERT_TRUE(third->Record(Ep("c", "after the torn line")));
  third.reset();
  EXPECT_EQ(IDsOf(Open()->Recent(10)), (IDs{"c", "b", "a"}));
}

// Out of descriptors for a moment (a crowd of held streams), the run's
// episode is not dropped: its append is tried again until a descriptor is
// free. A failure that does not pass (a full disk, above) is not retried.
TEST_F(EpisodicMemoryTest, RecordWaitsOutAShortageOfDescriptors) {
  auto em = Open();
  // Three opens fail, so three retries are logged and the next attempt succeeds.
  os::FailOpensForTest(3, EMFILE);
  Status st = em->Record(Ep("a", "while out of files"));
  // Lifted before the assertions, since a failing ASSERT returns at once and would leave the fault
  // set for later tests.
  os::FailOpensForTest(0, 0);
  ASSERT_TRUE(st) << st.error().message();
  auto retried = logs_->With("episode append failed, retrying");
  ASSERT_EQ(retried.size(), 3u);
  EXPECT_NE(retried[0]["error"].get<std::string>().find("too many open files"), std::string::npos);
  em.reset();
  EXPECT_EQ(IDsOf(Open()->Recent(10)), (IDs{"a"}));
}

TEST_F(EpisodicMemoryTest, OversizedParamsAreReplacedSoTheEpisodeSurvives) {
  auto em = Open();
  Episode ep = Ep("big", "write a large file");
  const std::string payload = "\"" + std::string(200 * 1024, 'y') + "\"";
  ep.tool_chain = std::vector<ToolCallRecord>{{"file_write", payload, "ok", Duration(0)},
                                              {"echo", "{\"s\":1}", "ok", Duration(0)}};
  ASSERT_TRUE(em->Record(ep));
  // The payload is 200 * 1024 + 2 = 204802 bytes with its quotes. The note is itself a quoted JSON
  // string, so the params stay valid JSON.
  const std::string note = "\"[params omitted: " + std::to_string(payload.size()) + " bytes]\"";
  EXPECT_EQ((*em->Get("big")->tool_chain)[0].params, note);

  // Even a chain whose small params add up past the line limit stays readable.
  Episode many = Ep("many", "many steps");
  many.tool_chain.emplace();
  // 20 steps of 60 KiB make 1,228,800 bytes of params, more than the line the first test shows
  // being skipped, though no single step is as large as the payload above.
  for (int i = 0; i < 20; ++i) {
    many.tool_chain->push_back(
        {"t", "\"" + std::string(60 * 1024, 'z') + "\"", std::string(10 * 1024, 'r'), Duration(0)});
  }
  ASSERT_TRUE(em->Record(many));
  em.reset();
  auto again = Open();
  ASSERT_TRUE(again->Get("big"));
  EXPECT_EQ((*again->Get("big")->tool_chain)[1].params, "{\"s\":1}");
  auto back = again->Get("many");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tool_chain->size(), 20u);
  // Results are shortened too, here from 10240 bytes to 4096, while all 20 steps are kept.
  EXPECT_EQ((*back->tool_chain)[0].result.size(), 4096u);
}

TEST_F(EpisodicMemoryTest, ReusedIDsAndEmptyIDs) {
  dir_.Write("episodes/2024-01-01.jsonl", "{\"id\":\"\",\"task_desc\":\"anonymous\"}\n");
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "first")));
  ASSERT_TRUE(em->Record(Ep("a", "second")));
  // Count() counts records, so both records of "a" and the anonymous one make 3, while the index
  // has one entry per non-empty id.
  EXPECT_EQ(em->Count(), 3);
  EXPECT_EQ(em->Get("a")->task_desc, "second");
  EXPECT_FALSE(em->Get(""));
  EXPECT_EQ(em->Stats().indexed, 1);

  EXPECT_EQ(*em->ClearAll(), 1);  // deletes both records of "a", keeps the anonymous one
  EXPECT_EQ(em->Count(), 1);
  EXPECT_EQ(em->Recent(5)[0].task_desc, "anonymous");

  ASSERT_TRUE(em->Record(Ep("a", "third")));  // held until the next start
  EXPECT_EQ(em->Get("a")->task_desc, "third");
  em.reset();
  // The tombstone from ClearAll() names the id, not a single record, so at load it also drops the
  // "a" recorded after it.
  EXPECT_FALSE(Open()->Get("a"));
}

TEST_F(EpisodicMemoryTest, RecentListAndGetReadTheHeldSet) {
  auto em = Open();
  for (int i = 1; i <= 5; ++i) {
    clock_ = FromUnix(1000 * i);
    ASSERT_TRUE(em->Record(Ep("e" + std::to_string(i), "task")));
  }
  EXPECT_EQ(IDsOf(em->Recent(3)), (IDs{"e5", "e4", "e3"}));
  EXPECT_TRUE(em->Recent(0).empty());
  // Both bounds are inclusive Unix seconds, and List() runs oldest first where Recent() runs
  // newest first.
  EXPECT_EQ(IDsOf(em->List(2000, 4000)), (IDs{"e2", "e3", "e4"}));
  EXPECT_TRUE(em->List(4000, 2000).empty());
  EXPECT_EQ(em->Get("e2")->timestamp, FromUnix(2000));
}

TEST_F(EpisodicMemoryTest, DeletionWritesTombstonesOnce) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "alpha")));
  ASSERT_TRUE(em->Record(Ep("b", "beta")));
  const std::string tomb = EpisodesDir() + "/tombstones.jsonl";

  // With no held id among those asked for, not even an empty tombstone file is created.
  auto none = em->DeleteMany({"x", "y"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->missing, (IDs{"x", "y"}));
  EXPECT_FALSE(os::Exists(tomb));

  // Ids are trimmed, then deduplicated: " a " and "a" give one deletion and one line. The blank id
  // is reported neither as deleted nor as missing.
  auto r = em->DeleteMany({" a ", "a", "", "zz"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deleted, IDs{"a"});
  EXPECT_EQ(r->missing, IDs{"zz"});
  EXPECT_EQ(os::Stat(tomb)->perm(), 0600u);
  EXPECT_EQ(text::Split(text::TrimSpace(*os::ReadFile(tomb)), "\n").size(), 1u);

  EXPECT_TRUE(Is(em->Delete("   ").error(), ErrEpisodeNotFound));
  EXPECT_TRUE(Is(em->Delete("a").error(), ErrEpisodeNotFound));
  EXPECT_TRUE(em->Delete(" b"));
  EXPECT_EQ(em->Count(), 0);
  EXPECT_EQ(*em->ClearAll(), 0);
  EXPECT_EQ(em->Stats().indexed, 0);

  em.reset();
  EXPECT_EQ(Open()->Count(), 0);
}

// The tombstone has to be on disk before the episode is dropped from memory; otherwise a deletion
// reported as failed would still hide it until the next start.
TEST_F(EpisodicMemoryTest, TombstoneWriteFailureChangesNothing) {
  auto em = Open();
  ASSERT_TRUE(em->Record(Ep("a", "alpha")));
  ASSERT_TRUE(os::MkdirAll(EpisodesDir() + "/tombstones.jsonl", 0750));  // cannot be appended to
  auto r = em->DeleteMany({"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("episodic memory: write tombstones: ", 0), 0u);
  EXPECT_TRUE(em->Get("a"));
}

TEST_F(EpisodicMemoryTest, AdapterListsAndRefusesWhenUnset) {
  auto em = Open();
  clock_ = FromUnix(100);
  ASSERT_TRUE(em->Record(Ep("a", "alpha")));
  // The adapter is given a bare pointer, so the store has to outlive it.
  auto adapter = NewEpisodicAdapter(em.get());
  // A range of a single second still finds the episode stamped with that second.
  auto list = adapter->List(Context::Background(), 100, 100);
  ASSERT_TRUE(list);
  EXPECT_EQ(IDsOf(*list), IDs{"a"});

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = adapter->List(ctx, 0, 200);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));

  EpisodicAdapter empty(nullptr);
  auto err = empty.List(Context::Background(), 0, 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "episodic store not configured");
}

TEST_F(EpisodicMemoryTest, UnusableIndexDegradesToScan) {
  // These bytes are no SQLite database, so opening the index fails while the store itself must
  // still open, record and search.
  dir_.Write("episodes/index.db", std::string(8192, 'z'));
  auto em = Open();
  EXPECT_EQ(logs_->Count("episodic index unavailable, retrieval degrades to substring scan"), 1);
  ASSERT_TRUE(em->Record(Ep("a", "rotate the disk logs", "success", {"Ops"})));
  ASSERT_TRUE(em->Record(Ep("b", "unrelated")));
  auto hits = em->SearchScored("disk", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].episode.id, "a");
  EXPECT_EQ(em->SearchScored("ops", 5).size(), 1u);  // a tag hit alone finds it
  RetrievalStats s = em->Stats();
  EXPECT_FALSE(s.index_ok);
  EXPECT_EQ(s.indexed, 0);
  EXPECT_EQ(s.recall_tracked, 0);  // the ledger does not move without an index
  EXPECT_TRUE(em->Close());
}

// Uses no fixture, because its Open() expects success. A regular file stands where the data
// directory should be, so no directory can be made beneath it.
TEST(EpisodicOpenTest, CreateDirFailure) {
  testutil::TempDir dir;
  dir.Write("file", "x");
  auto em = NewEpisodicMemory(dir.Join("file"));
  ASSERT_FALSE(em);
  EXPECT_EQ(em.error().message().rfind("episodic memory: create dir: ", 0), 0u);
}

}  // namespace
}  // namespace talven::memory
