#include "internal/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::cron {
namespace {

// A runner that records its calls, fails jobs named in `fail`, and holds
// every run while `hold` is set until Release (or its context ends).
class StubRunner : public Runner {
 public:
  talven::Status RunJob(const Context& ctx, const Job& job, Time slot) override {
    std::unique_lock lk(mu_);
    calls_.push_back(job.ID + "@" + FormatRFC3339(slot));
    ++running_;
    cv_.notify_all();
    bool released = !hold || ctx.Wait(lk, cv_, [&] { return released_; });
    --running_;
    cv_.notify_all();
    if (!released) return Fail(ctx.Err());
    if (job.ID == fail) return Fail("model down");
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

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> calls_;
  int running_ = 0;
  bool released_ = false;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { store = std::move(*OpenStore(tmp.path())); }

  std::unique_ptr<Scheduler> New(std::vector<Job> jobs, int64_t max_conc = 0) {
    auto prepared = Prepare(jobs);
    EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
    return std::make_unique<Scheduler>(*prepared, Options{.store = store.get(),
                                                          .runner = &runner,
                                                          .max_concurrent = max_conc,
                                                          .now = [this] { return now.load(); }});
  }
  // One pass whose runs are all waited for.
  Outcome Pass(Scheduler& s) {
    Outcome o = s.RunOnce(Context::Background());
    s.Wait();
    return o;
  }
  static std::string Tag(const std::string& id, Time t) { return id + "@" + FormatRFC3339(t); }

  testutil::TempDir tmp;
  testutil::ScopedLogCapture cap;
  std::unique_ptr<Store> store;
  StubRunner runner;
  std::atomic<Time> now{LocalDate(2026, 1, 5, 10)};
};

TEST_F(SchedulerTest, ANewJobIsOnlyAnchoredThenRunsOneIntervalLater) {
  auto s = New(
      {{.ID = "a", .Prompt = "p", .Every = "1h"}, {.ID = "d", .Prompt = "p", .DailyAt = "11:30"}},
      2);
  Time t0 = now;
  Outcome o = Pass(*s);
  EXPECT_TRUE(o.Fired.empty());
  EXPECT_EQ(store->Anchor("a"), t0);
  EXPECT_EQ(cap.log->Count("[CRON] job registered (first sighting, no immediate run)"), 2);
  EXPECT_EQ(
      cap.log->With("[CRON] job registered (first sighting, no immediate run)")[1]["schedule"],
      "每天 11:30（本地）");

  now = t0 + std::chrono::minutes(59);
  EXPECT_TRUE(Pass(*s).Fired.empty());
  now = t0 + std::chrono::minutes(90);
  o = Pass(*s);
  EXPECT_EQ(o.Fired, (std::vector<std::string>{Tag("a", t0 + std::chrono::hours(1)),
                                               Tag("d", LocalDate(2026, 1, 5, 11, 30))}));
  EXPECT_EQ(o.Missed, 0);
  EXPECT_EQ(store->Claimed("a"), t0 + std::chrono::hours(1));
  EXPECT_TRUE(Pass(*s).Fired.empty());  // claimed: never twice
  std::vector<RunRecord> recent = store->Recent(0);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_TRUE(recent[0].OK);
  EXPECT_EQ(cap.log->Count("[CRON] job run complete"), 2);
}

TEST_F(SchedulerTest, AfterThreeDaysDownADailyJobRunsOnceWithTwoMissed) {
  store->SetAnchor("d", now.load() - std::chrono::hours(72));
  auto s = New({{.ID = "d", .Prompt = "p", .DailyAt = "12:00"}});
  Outcome o = Pass(*s);
  ASSERT_EQ(o.Fired, (std::vector<std::string>{Tag("d", LocalDate(2026, 1, 4, 12))}));
  EXPECT_EQ(o.Missed, 2);
  EXPECT_EQ(runner.Calls(), o.Fired);
  EXPECT_EQ(store->Recent(1)[0].Missed, 2);
  auto catching = cap.log->With("[CRON] catching up missed slot");
  ASSERT_EQ(catching.size(), 1u);
  EXPECT_EQ(catching[0]["missed_earlier"], 2);
  EXPECT_EQ(catching[0]["truncated_scan"], false);
  EXPECT_EQ(cap.log->With("[CRON] job run complete")[0]["missed_earlier"], 2);
}

TEST_F(SchedulerTest, AtTheLimitTheNextDueJobIsSkippedBusyUntilAPlaceIsFree) {
  Time t0 = now;
  store->SetAnchor("a", t0 - std::chrono::minutes(61));
  store->SetAnchor("b", t0 - std::chrono::minutes(61));
  auto s = New(
      {{.ID = "a", .Prompt = "p", .Every = "1m"}, {.ID = "b", .Prompt = "p", .Every = "1m"}}, 1);
  runner.hold = true;
  Outcome o = s->RunOnce(Context::Background());
  ASSERT_TRUE(runner.WaitRunning(1));
  EXPECT_EQ(o.Fired.size(), 1u);
  EXPECT_EQ(o.SkippedBusy, (std::vector<std::string>{Tag("b", t0)}));
  EXPECT_TRUE(IsZero(store->Claimed("b")));
  RunRecord busy = store->Recent(1)[0];
  EXPECT_EQ(busy.Skipped, "busy");
  EXPECT_EQ(busy.Missed, 60);
  EXPECT_EQ(busy.Started, t0);
  auto warn = cap.log->With("[CRON] job skipped: concurrent limit reached");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["in_flight"], 1);
  EXPECT_EQ(warn[0]["max"], 1);

  runner.Release();
  s->Wait();
  o = Pass(*s);
  EXPECT_EQ(o.Fired, (std::vector<std::string>{Tag("b", t0)}));
  EXPECT_EQ(o.Missed, 60);
  EXPECT_TRUE(o.SkippedBusy.empty());
}

TEST_F(SchedulerTest, AFailedRunIsRecordedAndLoggedAndNotRetried) {
  runner.fail = "a";
  store->SetAnchor("a", now.load() - std::chrono::minutes(1));
  auto s = New({{.ID = "a", .Prompt = "p", .Every = "1m"}});
  EXPECT_EQ(Pass(*s).Fired.size(), 1u);
  RunRecord r = store->Recent(1)[0];
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "model down");
  EXPECT_FALSE(IsZero(r.Finished));
  auto failed = cap.log->With("[CRON] job run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "model down");
  EXPECT_TRUE(Pass(*s).Fired.empty());
  Summary sum = s->StartupSummary();
  EXPECT_EQ(sum.jobs, (std::vector<std::string>{"a(每 1m0s)"}));
  EXPECT_EQ(sum.last_run, Tag("a", now) + " 失败：model down");
  EXPECT_FALSE(sum.last_ok);
}

TEST_F(SchedulerTest, ADisabledJobGetsNoAnchorAndOnceEnabledDoesNotCatchUp) {
  auto s = New({{.ID = "a", .Prompt = "p", .Every = "1m", .Enabled = false}});
  Pass(*s);
  EXPECT_TRUE(IsZero(store->Anchor("a")));
  EXPECT_TRUE(s->StartupSummary().jobs.empty());
  now = now.load() + std::chrono::hours(5);
  s = New({{.ID = "a", .Prompt = "p", .Every = "1m"}});
  EXPECT_TRUE(Pass(*s).Fired.empty());
  EXPECT_EQ(store->Anchor("a"), now.load());
}

TEST_F(SchedulerTest, WaitJoinsARunBlockedUntilItsContextEnds) {
  store->SetAnchor("a", now.load() - std::chrono::minutes(1));
  auto s = New({{.ID = "a", .Prompt = "p", .Every = "1m"}});
  runner.hold = true;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s->RunOnce(ctx);
  ASSERT_TRUE(runner.WaitRunning(1));
  cancel();
  s->Wait();
  RunRecord r = store->Recent(1)[0];
  EXPECT_EQ(r.Slot, now.load());
  EXPECT_EQ(r.Error, "context canceled");
}

}  // namespace
}  // namespace talven::cron
