/*
 * Runs the store against real temporary folders and checks what ends up on disk and what the
 * readers report. Most tests open a store, append events, close it and then inspect the files or
 * call Verify, Query, Export or Stats, which still work on a closed store. Close matters because
 * the writer runs on its own thread: only after it returns are the queued events handled and the
 * files at rest. Two observers let tests meet the writer at a known point, one by holding it
 * inside a callback, the other by waiting for a drop.
 */
#include "internal/audit/store.h"

#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/scan.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/text.h"

namespace talven::audit {
namespace {

using ::testing::HasSubstr;

// A clock that moves one second per reading.
NowFunc SteppingClock() {
  // The counter is shared, so copies of the returned function continue one sequence; it is atomic
  // because the writer thread reads the clock. A rotation takes a reading too, so record times
  // skip a second there.
  auto n = std::make_shared<std::atomic<int64_t>>(0);
  return [n] { return FromUnix(1700000000 + n->fetch_add(1)); };
}

Event Ev(std::string kind, std::string target = "t", std::string reason = "not_in_allowlist") {
  return {std::move(kind), "agent", std::move(target), "high", std::move(reason), "rule"};
}

std::unique_ptr<Store> MustOpen(Options o) {
  // Set before Open, which would otherwise fill an empty clock with the system time.
  if (!o.now) o.now = SteppingClock();
  auto s = Store::Open(std::move(o));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

std::vector<std::string> Lines(const std::string& path) {
  auto data = os::ReadFile(path);
  if (!data) return {};
  std::vector<std::string> out = text::Split(*data, "\n");
  // The line feed after the last record yields one empty piece at the end, which is not a line.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// In a fresh store with no drops, event i becomes seq i + 1, so "tool_call" gets the odd numbers
// and "exec_spawn" the even ones, while the target holds from + i.
void AppendN(Store* s, int n, int from = 0) {
  for (int i = 0; i < n; ++i)
    s->Append(Ev(i % 2 ? "exec_spawn" : "tool_call", std::to_string(from + i)));
}

TEST(AuditTest, FirstRecordStartsTheChainInTheCanonicalForm) {
  testutil::TempDir dir;
  auto s = MustOpen({.dir = dir.Join("audit")});
  auto empty = s->Verify();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::Marshal(empty->ToJSON()), R"({"ok":true,"checked":0})");

  s->Append({"tool_call", "agent", "a<b>&c", "medium", "ok", "fetch_url"});
  ASSERT_TRUE(s->Close().has_value());
  std::vector<std::string> lines = Lines(dir.Join("audit/audit.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  auto r = ParseLine(lines[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seq, 1u);
  EXPECT_EQ(r->prev_hash, std::string(64, '0'));
  EXPECT_EQ(r->ts, "2023-11-14T22:13:20Z");
  EXPECT_EQ(r->hash, ComputeHash(*r));
  EXPECT_EQ(lines[0],
            R"({"seq":1,"ts":"2023-11-14T22:13:20Z","kind":"tool_call","caller":"agent",)"
            R"("target":"a\u003cb\u003e\u0026c","risk":"medium","reason":"ok","rule":"fetch_url",)"
            R"("prev_hash":")" +
                std::string(64, '0') + R"(","hash":")" + r->hash + R"("})");
  auto info = os::Stat(dir.Join("audit/audit.jsonl"));
  EXPECT_EQ(info->perm(), 0600u);
  EXPECT_EQ(os::Stat(dir.Join("audit"))->perm(), 0700u);
}

TEST(AuditTest, RestartContinuesNumberingAndChain) {
  testutil::TempDir dir;
  // Any record reaches a limit of 1 byte, so four appends make four archives, one below the
  // default of five, and nothing is pruned.
  auto s = MustOpen({.dir = dir.path(), .max_file_bytes = 1});  // every record rotates
  AppendN(s.get(), 4);
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(Lines(dir.Join("audit.jsonl")).size(), 0u);  // new and empty after the rotation
  EXPECT_EQ(internal::Archives(dir.path()).size(), 4u);

  // The current file is empty now, so Open has to step back to the newest archive to find seq 4
  // and its hash.
  s = MustOpen({.dir = dir.path()});
  AppendN(s.get(), 2);
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(s->Stats().seq, 6u);
  auto v = s->Verify();
  EXPECT_TRUE(v->ok) << v->detail;
  EXPECT_EQ(v->checked, 6);
  EXPECT_EQ(v->last_seq, 6u);
  EXPECT_FALSE(v->truncated);
}

TEST(AuditTest, RotationKeepsTheNewestArchivesAndAChainWithATruncatedHead) {
  testutil::TempDir dir;
  // A clock standing still must not make rotations overwrite each other.
  Options o{.dir = dir.path(),
            .max_file_bytes = 64 << 10,
            .max_files = 5,
            .queue_size = 20000,
            .now = [] { return FromUnix(1700000000); }};
  auto s = MustOpen(o);
  // The queue has room for all 20000 events, so none is dropped however slow the writer is.
  AppendN(s.get(), 20000);
  ASSERT_TRUE(s->Close().has_value());
  Stats st = s->Stats();
  EXPECT_EQ(st.written, 20000u);
  EXPECT_EQ(st.dropped, 0u);
  // Five archives and the current file.
  EXPECT_EQ(st.files, 6);
  EXPECT_EQ(internal::Archives(dir.path()).size(), 5u);
  // The clock stands still, so each name after the first comes from the newest archive's number
  // plus one: 1700000000000000000, then 1700000000000000001, and so on.
  for (const std::string& a : internal::Archives(dir.path())) {
    auto size = os::Stat(a)->size;
    EXPECT_GE(size, 64 << 10);  // the record reaching the limit is the last in its file
    // Rotation follows the write that reaches the limit. The last record starts at byte 65535 at
    // the latest, so a file exceeds 65536 by less than one record.
    EXPECT_LT(size, (64 << 10) + 400);
  }
  auto v = s->Verify();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->ok) << v->detail;
  // Pruning removed the archive with record 1. The rest still links up, so the chain is ok but
  // reported as truncated.
  EXPECT_TRUE(v->truncated);
  EXPECT_GT(v->first_seq, 1u);
  EXPECT_EQ(v->last_seq, 20000u);
  EXPECT_EQ(v->checked, static_cast<int64_t>(20000 - v->first_seq + 1));
}

TEST(AuditTest, VerifyNamesTheRecordThatWasChanged) {
  testutil::TempDir dir;
  auto s = MustOpen({.dir = dir.path()});
  AppendN(s.get(), 5);
  ASSERT_TRUE(s->Close().has_value());
  const std::vector<std::string> good = Lines(dir.Join("audit.jsonl"));
  ASSERT_EQ(good.size(), 5u);

  // Line index 2 is record 3, whose target is "2"; its seq is a bare 3, so only the target changes
  // and two records pass before it. Added spaces do no harm because the hash is taken over the
  // canonical encoding, not the stored bytes. With record 3 deleted, record 4 follows record 2 and
  // its prev_hash does not match: broken_at 4, checked 2.
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>*)> edit;
    uint64_t broken_at;
    std::string detail_start;
    int64_t checked;
  } cases[] = {
      {"one character of a field",
       [](auto* l) { (*l)[2] = text::ReplaceAll((*l)[2], "\"2\"", "\"7\""); }, 3, "内容被改", 2},
      {"white space between fields",
       [](auto* l) { (*l)[2] = text::ReplaceAll((*l)[2], ",", ", "); }, 0, "", 5},
      {"prev_hash of a later record",
       [](auto* l) {
         // The hash covers prev_hash, so this edit also invalidates record 4's own hash; the
         // expected detail shows that the broken link is what gets reported.
         auto r = ParseLine((*l)[3]);
         (*l)[3] = text::ReplaceAll((*l)[3], r->prev_hash, std::string(64, 'a'));
       },
       4, "链断", 3},
      {"a line deleted", [](auto* l) { l->erase(l->begin() + 2); }, 4, "链断", 2},
      {"the head replaced",
       [](auto* l) {
         (*l)[0] = text::ReplaceAll((*l)[0], std::string(64, '0'), std::string(64, 'b'));
       },
       1, "链首被截断", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a new copy, so damage does not carry over to the next one.
    std::vector<std::string> lines = good;
    c.edit(&lines);
    ASSERT_TRUE(os::WriteFile(dir.Join("audit.jsonl"), text::Join(lines, "\n") + "\n", 0600));
    auto v = s->Verify();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->ok, c.broken_at == 0);
    EXPECT_EQ(v->broken_at, c.broken_at);
    EXPECT_TRUE(v->detail.starts_with(c.detail_start)) << v->detail;
    EXPECT_EQ(v->checked, c.checked);
    if (!v->ok) {
      EXPECT_EQ(v->first_seq, 1u);
      // A broken chain leaves last_seq at 0, even when records before the break were good.
      EXPECT_EQ(v->last_seq, 0u);
    }
  }
}

// Blocks the writer inside its first record until released.
class GateObserver : public Observer {
 public:
  // Called on the writer thread after the record is written and counted. The wait releases mu_, so
  // AuditDropped can still run on the appending thread. Once open_ is set, later records pass
  // straight through.
  void AuditWritten() override {
    std::unique_lock<std::mutex> lk(mu_);
    ++written_;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void AuditDropped() override {
    std::lock_guard<std::mutex> g(mu_);
    ++dropped_;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  // Must come before Close, which joins the writer and would otherwise wait for it forever.
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The test reads these without mu_, which is sound only after Close has joined the writer.
  int written_ = 0, dropped_ = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST(AuditTest, AFullQueueCountsDropsWithoutBlocking) {
  testutil::TempDir dir;
  auto obs = std::make_shared<GateObserver>();
  auto s = MustOpen({.dir = dir.path(), .queue_size = 4, .observer = obs});
  s->Append(Ev("first"));
  obs->WaitEntered();   // the writer holds the first record; the queue is empty
  AppendN(s.get(), 7);  // four fit, three are dropped, none waits
  EXPECT_EQ(s->Stats().dropped, 3u);
  obs->Open();
  ASSERT_TRUE(s->Close().has_value());
  // The held record plus the four that were queued.
  EXPECT_EQ(s->Stats().written, 5u);
  EXPECT_EQ(obs->written_, 5);
  EXPECT_EQ(obs->dropped_, 3);
  // An event refused by the queue takes no number, so these drops leave no gap in seq.
  EXPECT_TRUE(s->Verify()->ok);

  s->Append(Ev("late"));  // after Close: ignored, not even counted
  EXPECT_EQ(s->Stats().dropped, 3u);
  EXPECT_TRUE(s->Close().has_value());
}

// The flag stays set, so Wait returns at once when the drop came before it.
class DropLatch : public Observer {
 public:
  void AuditWritten() override {}
  void AuditDropped() override {
    std::lock_guard<std::mutex> g(mu_);
    dropped_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return dropped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool dropped_ = false;
};

TEST(AuditTest, AFailedWriteLeavesAGapAndAnIntactChain) {
  testutil::TempDir dir;
  auto s = MustOpen({.dir = dir.path()});
  AppendN(s.get(), 2);
  ASSERT_TRUE(s->Close().has_value());
  int64_t size = os::Stat(dir.Join("audit.jsonl"))->size;

  // The file may grow by 40 bytes only: the next record is written in part.
  auto drops = std::make_shared<DropLatch>();
  s = MustOpen({.dir = dir.path(), .queue_size = 1, .observer = drops});
  struct sigaction ign = {}, old_sig;
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write stores the 40 bytes that fit and the next call fails.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_sig);
  struct rlimit old_lim;
  getrlimit(RLIMIT_FSIZE, &old_lim);
  struct rlimit lim = {static_cast<rlim_t>(size + 40), old_lim.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  s->Append(Ev("lost"));
  // The limit must stay until the failure is reported; raised earlier, it could let the record be
  // written whole.
  drops->Wait();  // the writer reports the failure
  setrlimit(RLIMIT_FSIZE, &old_lim);
  sigaction(SIGXFSZ, &old_sig, nullptr);
  // The partial bytes are still there: the writer cuts them off only when it handles the next
  // event.
  EXPECT_EQ(os::Stat(dir.Join("audit.jsonl"))->size, size + 40);

  s->Append(Ev("kept"));
  ASSERT_TRUE(s->Close().has_value());
  std::vector<std::string> lines = Lines(dir.Join("audit.jsonl"));
  ASSERT_EQ(lines.size(), 3u);  // the partial line was cut away
  // Records 1 and 2 were there, the lost event kept number 3, so this one is 4. Its prev_hash is
  // that of record 2, which is why the chain verifies across the gap.
  EXPECT_EQ(ParseLine(lines[2])->seq, 4u);
  EXPECT_EQ(ParseLine(lines[2])->kind, "kept");
  auto v = s->Verify();
  EXPECT_TRUE(v->ok) << v->detail;
  EXPECT_EQ(v->checked, 3);
}

TEST(AuditTest, ATornLastLineDoesNotSwallowTheNextRecord) {
  testutil::TempDir dir;
  auto s = MustOpen({.dir = dir.path()});
  AppendN(s.get(), 2);
  ASSERT_TRUE(s->Close().has_value());
  auto data = os::ReadFile(dir.Join("audit.jsonl"));
  ASSERT_TRUE(os::WriteFile(dir.Join("audit.jsonl"), *data + R"({"seq":3,"ts":"20)", 0600));

  // Open sees that the last byte is not a line feed and has the writer put one before the next
  // record.
  s = MustOpen({.dir = dir.path()});
  s->Append(Ev("after"));
  ASSERT_TRUE(s->Close().has_value());
  std::vector<std::string> lines = Lines(dir.Join("audit.jsonl"));
  // Two old records, the torn line, now ended, and the new record.
  ASSERT_EQ(lines.size(), 4u);
  // The torn line does not parse, so it does not count for the chain head and its number 3 is used
  // again.
  EXPECT_EQ(ParseLine(lines[3])->seq, 3u);
  EXPECT_TRUE(s->Verify()->ok);
}

TEST(AuditTest, LongAndInvalidFieldsStayReadableAndVerifiable) {
  testutil::TempDir dir;
  auto s = MustOpen({.dir = dir.path()});
  s->Append({"tool_call", "agent", std::string(300000, '&'), "high", "bad \xff\xfe bytes", "r"});
  ASSERT_TRUE(s->Close().has_value());
  auto q = s->Query({});
  ASSERT_TRUE(q.has_value()) << q.error().message();
  ASSERT_EQ(q->size(), 1u);
  // The cut keeps 16381 of the "&" and adds the three bytes of "…", 16384 in all. Each "&" is
  // stored as a six-byte escape, so the line is near 100 KB, well under the 1 MiB bound.
  EXPECT_EQ((*q)[0].target.size(), kMaxFieldBytes);
  EXPECT_TRUE((*q)[0].target.ends_with("…"));
  EXPECT_EQ((*q)[0].reason, "bad \uFFFD\uFFFD bytes");
  EXPECT_TRUE(s->Verify()->ok);
}

TEST(AuditTest, QueryFiltersPagesAndOrdersNewestFirst) {
  testutil::TempDir dir;
  // The two 64-character hashes of 12000 records alone exceed 1 MiB, so the log spans more than
  // one file and queries have to order across them.
  auto s = MustOpen({.dir = dir.path(), .max_file_bytes = 1 << 20, .queue_size = 12000});
  AppendN(s.get(), 12000);  // tool_call at even, exec_spawn at odd positions
  ASSERT_TRUE(s->Close().has_value());

  auto seqs = [&](Filter f) {
    std::vector<uint64_t> out;
    auto r = s->Query(f);
    EXPECT_TRUE(r.has_value());
    for (const Record& rec : *r) out.push_back(rec.seq);
    return out;
  };
  EXPECT_EQ(seqs({}).size(), 200u);
  EXPECT_EQ(seqs({}).front(), 12000u);
  EXPECT_EQ(seqs({.limit = 5000}).size(), 1000u);
  EXPECT_THAT(seqs({.kind = "exec_spawn", .limit = 3}),
              ::testing::ElementsAre(12000, 11998, 11996));
  // The offset skips 12000 and 11999.
  EXPECT_THAT(seqs({.limit = 3, .offset = 2}), ::testing::ElementsAre(11998, 11997, 11996));
  EXPECT_THAT(seqs({.reason = "none"}), ::testing::IsEmpty());
  EXPECT_THAT(seqs({.offset = 12000}), ::testing::IsEmpty());
  // A far page is read without holding the records before it.
  EXPECT_THAT(seqs({.limit = 20, .offset = 11995}), ::testing::ElementsAre(5, 4, 3, 2, 1));
  // 6000 records match, with odd numbers; skipping the newest 5998 leaves 3 and 1.
  EXPECT_THAT(seqs({.kind = "tool_call", .limit = 2, .offset = 5998}),
              ::testing::ElementsAre(3, 1));
  // Record n was sealed at second n - 1 of the stepping clock; bounds are inclusive.
  Time t0 = FromUnix(1700000000);
  // Seconds 9 to 11 belong to records 10 to 12, written long before the first rotation takes a
  // clock reading of its own.
  EXPECT_THAT(seqs({.since = t0 + seconds(9), .until = t0 + seconds(11)}),
              ::testing::ElementsAre(12, 11, 10));
}

TEST(AuditTest, OverlongLinesFailReadersAndOpen) {
  testutil::TempDir dir;
  // Exactly kMaxLineBytes before the line feed is already too long. Open fails because it scans
  // the file for the chain head.
  ASSERT_TRUE(os::WriteFile(dir.Join("audit.jsonl"), std::string(kMaxLineBytes, 'x') + "\n", 0600));
  auto opened = Store::Open({.dir = dir.path()});
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(), HasSubstr("line longer than"));

  testutil::TempDir dir2;
  auto s = MustOpen({.dir = dir2.path()});
  // Written after Open, so only the readers meet it. Without a line feed it exercises the length
  // check on an unfinished line.
  ASSERT_TRUE(os::WriteFile(dir2.Join("audit-1.jsonl"), std::string(kMaxLineBytes + 5, 'x'), 0600));
  EXPECT_FALSE(s->Query({}).has_value());
  EXPECT_FALSE(s->Verify().has_value());
  std::string line(kMaxLineBytes - 1, 'x');
  ASSERT_TRUE(os::WriteFile(dir2.Join("audit-1.jsonl"), line + "\n", 0600));
  EXPECT_TRUE(s->Verify().has_value());  // just below the bound: an invalid line, skipped
}

TEST(AuditTest, ExportCopiesEveryFileInOrder) {
  testutil::TempDir dir;
  auto s = MustOpen({.dir = dir.path(), .max_file_bytes = 1000});
  std::string out;
  auto sink = [&](std::string_view b) -> Status {
    out.append(b);
    return OK();
  };
  // The current file exists but is empty, which is a successful export of 0 bytes.
  ExportResult none = s->Export(sink);
  EXPECT_TRUE(none.status.has_value());
  EXPECT_EQ(none.bytes, 0);

  AppendN(s.get(), 10);
  ASSERT_TRUE(s->Close().has_value());
  std::string want;
  // Built from the files themselves in DataFiles order, so the comparison covers both content and
  // sequence.
  for (const std::string& f : internal::DataFiles(dir.path())) want += *os::ReadFile(f);
  ExportResult all = s->Export(sink);
  EXPECT_TRUE(all.status.has_value());
  EXPECT_EQ(out, want);
  EXPECT_EQ(all.bytes, static_cast<int64_t>(want.size()));

  // An error from the sink ends the export and comes back with a prefix.
  ExportResult cut = s->Export([](std::string_view) -> Status { return Fail("peer gone"); });
  EXPECT_EQ(cut.status.error().message(), "audit: 导出中断: peer gone");
}

TEST(AuditTest, OpenRefusesABlankFolder) {
  // Spaces alone count as empty; Open refuses them before it creates any folder.
  auto s = Store::Open({.dir = "  "});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "audit: Dir 不能为空");
}

}  // namespace
}  // namespace talven::audit
