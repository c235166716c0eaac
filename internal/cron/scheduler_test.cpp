#include "internal/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <stdexcept>

#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/thread.h"

namespace talven::cron {
namespace {

// A runner that records its calls, fails jobs named in `fail`, throws what
// `raise` throws, and holds
// every run while `hold` is set until Release (or its context ends).
class StubRunner : public Runner {
 public:
  talven::Status RunJob(const Context& ctx, const Job& job, Time slot) override {
    std::unique_lock lk(mu_);
    calls_.push_back(job.id + "@" + FormatRFC3339(slot));
    ++running_;
    cv_.notify_all();
    bool released = !hold || ctx.Wait(lk, cv_, [&] { return released_; });
    --running_;
    cv_.notify_all();
    if (!released) return Fail(ctx.Err());
    if (raise) raise();
    if (job.id == fail) return Fail("model down");
    return OK();
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return running_ == n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

  bool hold = false;
  std::string fail;
  std::function<void()> raise;  // called by each run, when set: a throw of its own

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> calls_;
  int running_ = 0;
  bool released_ = false;
};

// Releases a held runner when the test ends, whatever failed: declared after
// the scheduler, it ends first, so the scheduler does not wait for ever for
// the runs it joins.
struct ReleaseAtEnd {
  StubRunner& runner;
  ~ReleaseAtEnd() { runner.Release(); }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::move(*OpenStore(tmp_.path())); }

  std::unique_ptr<Scheduler> New(std::vector<Job> jobs, int64_t max_conc = 0,
                                 Admission* turns = nullptr) {
    auto prepared = Prepare(jobs);
    EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
    return std::make_unique<Scheduler>(*prepared, Options{.store = store_.get(),
                                                          .runner = &runner_,
                                                          .max_concurrent = max_conc,
                                                          .now = [this] { return now_.load(); },
                                                          .turns = turns});
  }
  // One pass whose runs are all waited for.
  Outcome Pass(Scheduler& s) {
    Outcome o = s.RunOnce(Context::Background());
    s.Wait();
    return o;
  }
  static std::string Tag(const std::string& id, Time t) { return id + "@" + FormatRFC3339(t); }
  // The newest run on record; fails on an empty history rather than read
  // past it.
  ::testing::AssertionResult Newest(RunRecord* out) {
    std::vector<RunRecord> recent = store_->Recent(1);
    if (recent.empty()) return ::testing::AssertionFailure() << "no run on record";
    *out = std::move(recent[0]);
    return ::testing::AssertionSuccess();
  }

  testutil::TempDir tmp_;
  testutil::ScopedLogCapture cap_;
  std::unique_ptr<Store> store_;
  StubRunner runner_;
  std::atomic<Time> now_{LocalDate(2026, 1, 5, 10)};
};

TEST_F(SchedulerTest, ANewJobIsOnlyAnchoredThenRunsOneIntervalLater) {
  auto s = New(
      {{.id = "a", .prompt = "p", .every = "1h"}, {.id = "d", .prompt = "p", .daily_at = "11:30"}},
      2);
  Time t0 = now_;
  Outcome o = Pass(*s);
  EXPECT_TRUE(o.fired.empty());
  EXPECT_EQ(store_->Anchor("a"), t0);
  auto registered = cap_.log->With("[CRON] job registered (first sighting, no immediate run)");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[1]["schedule"], "每天 11:30（本地）");

  now_ = t0 + std::chrono::minutes(59);
  EXPECT_TRUE(Pass(*s).fired.empty());
  now_ = t0 + std::chrono::minutes(90);
  o = Pass(*s);
  EXPECT_EQ(o.fired, (std::vector<std::string>{Tag("a", t0 + std::chrono::hours(1)),
                                               Tag("d", LocalDate(2026, 1, 5, 11, 30))}));
  EXPECT_EQ(o.missed, 0);
  EXPECT_EQ(store_->Claimed("a"), t0 + std::chrono::hours(1));
  EXPECT_TRUE(Pass(*s).fired.empty());  // claimed: never twice
  std::vector<RunRecord> recent = store_->Recent(0);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_TRUE(recent[0].ok);
  EXPECT_EQ(cap_.log->Count("[CRON] job run complete"), 2);
}

TEST_F(SchedulerTest, AfterThreeDaysDownADailyJobRunsOnceWithTwoMissed) {
  store_->SetAnchor("d", now_.load() - std::chrono::hours(72));
  auto s = New({{.id = "d", .prompt = "p", .daily_at = "12:00"}});
  Outcome o = Pass(*s);
  ASSERT_EQ(o.fired, (std::vector<std::string>{Tag("d", LocalDate(2026, 1, 4, 12))}));
  EXPECT_EQ(o.missed, 2);
  EXPECT_EQ(runner_.Calls(), o.fired);
  RunRecord newest;
  ASSERT_TRUE(Newest(&newest));
  EXPECT_EQ(newest.missed, 2);
  auto catching = cap_.log->With("[CRON] catching up missed slot");
  ASSERT_EQ(catching.size(), 1u);
  EXPECT_EQ(catching[0]["missed_earlier"], 2);
  EXPECT_EQ(catching[0]["truncated_scan"], false);
  auto complete = cap_.log->With("[CRON] job run complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["missed_earlier"], 2);
}

TEST_F(SchedulerTest, AtTheLimitTheNextDueJobIsSkippedBusyUntilAPlaceIsFree) {
  Time t0 = now_;
  store_->SetAnchor("a", t0 - std::chrono::minutes(61));
  store_->SetAnchor("b", t0 - std::chrono::minutes(61));
  auto s = New(
      {{.id = "a", .prompt = "p", .every = "1m"}, {.id = "b", .prompt = "p", .every = "1m"}}, 1);
  ReleaseAtEnd release_at_end{runner_};
  runner_.hold = true;
  Outcome o = s->RunOnce(Context::Background());
  ASSERT_TRUE(runner_.WaitRunning(1));
  EXPECT_EQ(o.fired.size(), 1u);
  EXPECT_EQ(o.skipped_busy, (std::vector<std::string>{Tag("b", t0)}));
  EXPECT_TRUE(IsZero(store_->Claimed("b")));
  RunRecord busy;
  ASSERT_TRUE(Newest(&busy));
  EXPECT_EQ(busy.skipped, "busy");
  EXPECT_EQ(busy.missed, 60);
  EXPECT_EQ(busy.started, t0);
  auto warn = cap_.log->With("[CRON] job skipped: concurrent limit reached");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["in_flight"], 1);
  EXPECT_EQ(warn[0]["max"], 1);

  runner_.Release();
  s->Wait();
  o = Pass(*s);
  EXPECT_EQ(o.fired, (std::vector<std::string>{Tag("b", t0)}));
  EXPECT_EQ(o.missed, 60);
  EXPECT_TRUE(o.skipped_busy.empty());
}

// A run slower than its job's interval: the slot that falls due meanwhile is
// skipped once, on record, and takes no place from the other jobs.
TEST_F(SchedulerTest, ASlotDueWhileItsJobStillRunsIsSkippedAndOthersKeepTheirPlaces) {
  Time t0 = now_;
  store_->SetAnchor("a", t0 - std::chrono::minutes(1));
  store_->SetAnchor("b", t0 - std::chrono::seconds(30));
  auto s = New(
      {{.id = "a", .prompt = "p", .every = "1m"}, {.id = "b", .prompt = "p", .every = "1m"}}, 2);
  ReleaseAtEnd release_at_end{runner_};
  runner_.hold = true;
  EXPECT_EQ(s->RunOnce(Context::Background()).fired, (std::vector<std::string>{Tag("a", t0)}));
  ASSERT_TRUE(runner_.WaitRunning(1));

  now_ = t0 + std::chrono::minutes(1);
  Outcome o = s->RunOnce(Context::Background());
  EXPECT_EQ(o.fired, (std::vector<std::string>{Tag("b", t0 + std::chrono::seconds(30))}));
  EXPECT_EQ(o.skipped_running, (std::vector<std::string>{Tag("a", now_)}));
  EXPECT_TRUE(o.skipped_busy.empty());
  ASSERT_TRUE(runner_.WaitRunning(2));
  RunRecord skip;
  ASSERT_TRUE(Newest(&skip));
  EXPECT_EQ(skip.job, "a");
  EXPECT_EQ(skip.slot, now_.load());
  EXPECT_EQ(skip.skipped, "still running");
  EXPECT_EQ(skip.started, now_.load());
  auto warn = cap_.log->With("[CRON] job skipped: still running");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["job"], "a");
  EXPECT_EQ(warn[0]["running_slot"], FormatRFC3339(t0));
  // The skipped slot is settled: a later pass does not record it again.
  o = s->RunOnce(Context::Background());
  EXPECT_TRUE(o.fired.empty() && o.skipped_running.empty() && o.skipped_busy.empty());
  EXPECT_EQ(cap_.log->Count("[CRON] job skipped: still running"), 1);

  runner_.Release();
  s->Wait();
  now_ = t0 + std::chrono::minutes(2);
  o = Pass(*s);
  EXPECT_EQ(o.fired,
            (std::vector<std::string>{Tag("a", now_), Tag("b", t0 + std::chrono::seconds(90))}));
  EXPECT_EQ(o.missed, 0);
  EXPECT_EQ(runner_.Calls().size(), 4u);
}

// The daemon's turn places are shared with its other entries: a slot due
// while none is free is skipped as busy, and a run holds one while it runs.
TEST_F(SchedulerTest, ASlotDueWhileEveryTurnPlaceIsTakenIsSkippedBusy) {
  Time t0 = now_;
  store_->SetAnchor("a", t0 - std::chrono::minutes(2));
  Admission turns(1);
  auto s = New({{.id = "a", .prompt = "p", .every = "1m"}}, 1, &turns);
  Admission::Place chat = turns.TryTake();
  Outcome o = Pass(*s);
  EXPECT_TRUE(o.fired.empty());
  EXPECT_EQ(o.skipped_busy, (std::vector<std::string>{Tag("a", t0)}));
  RunRecord newest;
  ASSERT_TRUE(Newest(&newest));
  EXPECT_EQ(newest.skipped, "busy");
  EXPECT_TRUE(IsZero(store_->Claimed("a")));
  auto warn = cap_.log->With("[CRON] job skipped: too many agent turns at once");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["limit"], 1);
  // Found busy again on the next pass: the slot is on record once.
  o = Pass(*s);
  EXPECT_EQ(o.skipped_busy, (std::vector<std::string>{Tag("a", t0)}));
  int busy = 0;
  for (const RunRecord& r : store_->Recent(10)) busy += r.skipped == "busy";
  EXPECT_EQ(busy, 1);

  chat.Release();
  ReleaseAtEnd release_at_end{runner_};
  runner_.hold = true;
  o = s->RunOnce(Context::Background());
  ASSERT_TRUE(runner_.WaitRunning(1));
  EXPECT_EQ(o.fired, (std::vector<std::string>{Tag("a", t0)}));
  EXPECT_FALSE(turns.TryTake());
  runner_.Release();
  s->Wait();
  EXPECT_TRUE(turns.TryTake());
}

// A run whose thread the system refuses is on record as failed, and neither
// its job nor its places stay taken: the next slot fires.
TEST_F(SchedulerTest, ARunWhoseThreadIsRefusedLeavesItsJobAndPlacesFree) {
  Time t0 = now_;
  store_->SetAnchor("a", t0 - std::chrono::minutes(1));
  Admission turns(1);
  auto s = New({{.id = "a", .prompt = "p", .every = "1m"}}, 1, &turns);
  FailThreadStartsForTest(1);
  Outcome o = s->RunOnce(Context::Background());
  FailThreadStartsForTest(0);
  EXPECT_EQ(o.fired, (std::vector<std::string>{Tag("a", t0)}));
  RunRecord refused;
  ASSERT_TRUE(Newest(&refused));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("start cron run thread: ", 0), 0u) << refused.error;
  EXPECT_EQ(cap_.log->Count("[CRON] job run not started"), 1);

  now_ = t0 + std::chrono::minutes(1);
  o = Pass(*s);
  EXPECT_EQ(o.fired, (std::vector<std::string>{Tag("a", now_)}));
  EXPECT_TRUE(o.skipped_running.empty());
  EXPECT_TRUE(o.skipped_busy.empty());
  EXPECT_EQ(runner_.Calls(), o.fired);
}

TEST_F(SchedulerTest, AFailedRunIsRecordedAndLoggedAndNotRetried) {
  runner_.fail = "a";
  store_->SetAnchor("a", now_.load() - std::chrono::minutes(1));
  auto s = New({{.id = "a", .prompt = "p", .every = "1m"}});
  EXPECT_EQ(Pass(*s).fired.size(), 1u);
  RunRecord r;
  ASSERT_TRUE(Newest(&r));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "model down");
  EXPECT_FALSE(IsZero(r.finished));
  auto failed = cap_.log->With("[CRON] job run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "model down");
  EXPECT_TRUE(Pass(*s).fired.empty());
  Summary sum = s->StartupSummary();
  EXPECT_EQ(sum.jobs, (std::vector<std::string>{"a(每 1m0s)"}));
  EXPECT_EQ(sum.last_run, Tag("a", now_) + " 失败：model down");
  EXPECT_FALSE(sum.last_ok);
}

// A run that throws, whatever it throws, is a failed run on record like any
// other, and the job's next slot runs.
TEST_F(SchedulerTest, ARunThatThrowsIsRecordedAsFailed) {
  store_->SetAnchor("a", now_.load() - std::chrono::minutes(1));
  auto s = New({{.id = "a", .prompt = "p", .every = "1m"}});
  struct Case {
    std::function<void()> raise;
    std::string error;
  } cases[] = {
      {[] { throw std::length_error("field value too large"); }, "field value too large"},
      {[] { throw 7; }, "unknown exception (int)"},
  };
  for (const Case& c : cases) {
    runner_.raise = c.raise;
    ASSERT_EQ(Pass(*s).fired, (std::vector<std::string>{Tag("a", now_)})) << c.error;
    RunRecord r;
    ASSERT_TRUE(Newest(&r));
    EXPECT_EQ(r.slot, now_.load());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    now_ = now_.load() + std::chrono::minutes(1);
  }
  EXPECT_EQ(cap_.log->Count("[CRON] job run failed"), 2);
}

TEST_F(SchedulerTest, ADisabledJobGetsNoAnchorAndOnceEnabledDoesNotCatchUp) {
  auto s = New({{.id = "a", .prompt = "p", .every = "1m", .enabled = false}});
  Pass(*s);
  EXPECT_TRUE(IsZero(store_->Anchor("a")));
  EXPECT_TRUE(s->StartupSummary().jobs.empty());
  now_ = now_.load() + std::chrono::hours(5);
  s = New({{.id = "a", .prompt = "p", .every = "1m"}});
  EXPECT_TRUE(Pass(*s).fired.empty());
  EXPECT_EQ(store_->Anchor("a"), now_.load());
}

TEST_F(SchedulerTest, WaitJoinsARunBlockedUntilItsContextEnds) {
  store_->SetAnchor("a", now_.load() - std::chrono::minutes(1));
  auto s = New({{.id = "a", .prompt = "p", .every = "1m"}});
  ReleaseAtEnd release_at_end{runner_};
  runner_.hold = true;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s->RunOnce(ctx);
  ASSERT_TRUE(runner_.WaitRunning(1));
  cancel();
  s->Wait();
  RunRecord r;
  ASSERT_TRUE(Newest(&r));
  EXPECT_EQ(r.slot, now_.load());
  EXPECT_EQ(r.error, "context canceled");
}

}  // namespace
}  // namespace talven::cron
