// The cron loop as the daemon runs it: when it starts at all, and that its
// Stop joins a run it fired, which ends with the loop's context.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cmd/talven/daemon/automation.h"
#include "internal/agent/runtime.h"
#include "internal/config/config.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::cmd {
namespace {

// Holds every run until its context ends.
class BlockingRunner : public cron::Runner {
 public:
  // The error returned here is the context's own, so the text "context canceled" in the run's
  // record shows that Stop ended the run.
  Status RunJob(const Context& ctx, const cron::Job&, Time) override {
    std::unique_lock lk(mu_);
    running_ = true;
    cv_.notify_all();
    // The predicate never holds, so no notification can end this wait, only the end of ctx.
    ctx.Wait(lk, cv_, [] { return false; });
    return Fail(ctx.Err());
  }
  // The flag is tested under the mutex, so a run that began before this call still counts. False
  // means that none began within ten seconds.
  bool WaitRunning() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return running_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool running_ = false;
};

TEST(CronLoopTest, StopJoinsABlockedRunAndItsRecordIsWritten) {
  testutil::TempDir tmp;
  testutil::ScopedLogCapture cap;
  auto svc = std::make_shared<CronService>();
  svc->store = std::move(*cron::OpenStore(tmp.path()));
  Time slot = Now() - std::chrono::seconds(1);
  // With a one-minute interval, an anchor one minute before the slot makes the slot due at once.
  // Started at 12:00:30, the slot is 12:00:29 and the anchor 11:59:29; the next slot, 12:01:29, is
  // too far off to add a second record.
  svc->store->SetAnchor("j", slot - std::chrono::minutes(1));
  auto runner = std::make_unique<BlockingRunner>();
  // Taken before the move empties the unique_ptr; it stays valid because svc, held by the test,
  // owns the runner.
  BlockingRunner* r = runner.get();
  svc->runner = std::move(runner);
  auto jobs = cron::Prepare({{.id = "j", .prompt = "p", .every = "1m"}});
  // The options take raw pointers, so the store and runner must be set in svc first and outlive
  // the scheduler.
  svc->scheduler = std::make_unique<cron::Scheduler>(
      *jobs, cron::Options{.store = svc->store.get(), .runner = svc->runner.get()});
  auto task = RunCronLoop(Context::Background(), svc);
  // Without this wait, Stop could come before the run starts and there would be nothing to join.
  ASSERT_TRUE(r->WaitRunning());
  task->Stop();
  // Read straight after Stop with no further wait, so the record must be written by the time Stop
  // returns.
  std::vector<cron::RunRecord> recent = svc->store->Recent(0);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].slot, slot);
  EXPECT_EQ(recent[0].error, "context canceled");
  EXPECT_EQ(cap.log->Count("[CRON] job run failed"), 1);
}

TEST(CronLoopTest, TheSchedulerStartsOnlyWhenEnabledWithValidJobs) {
  testutil::TempDir tmp;
  agent::Runtime rt(agent::RuntimeDeps{});
  struct Case {
    std::string cron;  // the section, "" for none
    std::string record;
  } cases[] = {
      {"", "[CRON] scheduler disabled (set cron.enabled=true to enable)"},
      {R"({"enabled":false,"jobs":[{"id":"a","prompt":"p","every":"1m"}]})",
       "[CRON] scheduler disabled (set cron.enabled=true to enable)"},
      {R"({"Enabled":true})", "[CRON] no jobs configured"},
      {R"({"enabled":true,"jobs":[{"id":"a","prompt":"p","every":"1m"},)"
       R"({"id":"a","prompt":"p","every":"2m"}]})",
       "[CRON] invalid cron config, scheduler not started"},
  };
  for (const auto& tc : cases) {
    // A fresh capture for each case keeps the counts below from including earlier cases.
    testutil::ScopedLogCapture cap;
    auto cfg = config::Parse(tc.cron.empty() ? "{}" : R"({"cron":)" + tc.cron + "}");
    // Even the duplicate id "a" has to pass parsing; it is the start that rejects it.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(StartCronScheduler(Context::Background(), *cfg, tmp.path(), rt, nullptr), nullptr);
    EXPECT_EQ(cap.log->Count(tc.record), 1) << tc.cron;
    EXPECT_EQ(cap.log->Records().size(), 1u) << cap.log->Text();
  }
  // Checked before the valid start below, whose state file lies in this directory.
  EXPECT_FALSE(os::Exists(tmp.Join("cron")));

  testutil::ScopedLogCapture cap;
  auto cfg = config::Parse(
      R"({"cron":{"enabled":true,"max_concurrent":0,"jobs":[{"id":"a","prompt":"p","daily_at":"7:05"},)"
      R"({"id":"b","prompt":"p","every":"1m","enabled":false}]}})");
  auto task = StartCronScheduler(Context::Background(), *cfg, tmp.path(), rt, nullptr);
  ASSERT_NE(task, nullptr);
  task->Stop();
  auto started = cap.log->With("[CRON] scheduler started");
  ASSERT_EQ(started.size(), 1u);
  // Two jobs are configured, but "b" is disabled and not counted.
  EXPECT_EQ(started[0]["jobs"], 1);
  EXPECT_EQ(started[0]["list"], "a(每天 07:05（本地）)");
  EXPECT_EQ(started[0]["max_concurrent"], 0);
  EXPECT_EQ(started[0]["state"], tmp.Join("cron/state.json"));
  EXPECT_EQ(started[0]["last_run"], "");
  EXPECT_EQ(started[0]["last_ok"], false);
}

}  // namespace
}  // namespace talven::cmd
