#include "internal/cron/scheduler.h"

#include <exception>

#include "pkg/logger/logger.h"

namespace talven::cron {

namespace {

std::string Tag(const Job& job, Time slot) { return job.ID + "@" + FormatRFC3339(slot); }

}  // namespace

Scheduler::Scheduler(std::vector<Job> jobs, Options opts)
    : jobs_(std::move(jobs)),
      store_(*opts.store),
      runner_(*opts.runner),
      max_conc_(opts.max_concurrent > 0 ? opts.max_concurrent : 1),
      tick_(opts.tick > Duration(0) ? opts.tick : DefaultTick),
      now_(opts.now ? std::move(opts.now) : NowFunc(&Now)) {}

Scheduler::~Scheduler() { Wait(); }

Outcome Scheduler::RunOnce(const Context& ctx) {
  reap();
  Outcome out;
  const Time now = now_();
  for (const Job& job : jobs_) {
    if (!job.IsEnabled()) continue;
    Time anchor = store_.Anchor(job.ID);
    if (IsZero(anchor)) {
      anchor = store_.SetAnchor(job.ID, now);
      logger::Info("[CRON] job registered (first sighting, no immediate run)", "job", job.ID,
                   "schedule", job.Describe(), "anchor", anchor);
      continue;
    }
    DueSlot due = job.LatestDue(store_.Claimed(job.ID), now, anchor, slotScanCap);
    if (!due.due) continue;
    std::string tag = Tag(job, due.slot);
    if (!tryAcquire()) {
      out.SkippedBusy.push_back(tag);
      store_.Append(RunRecord{.Job = job.ID,
                              .Slot = due.slot,
                              .Started = now,
                              .Missed = due.missed,
                              .Skipped = "busy"});
      int64_t in_flight;
      {
        std::lock_guard<std::mutex> g(mu_);
        in_flight = in_flight_;
      }
      logger::Warn("[CRON] job skipped: concurrent limit reached", "job", job.ID, "slot",
                   FormatRFC3339(due.slot), "in_flight", in_flight, "max", max_conc_);
      continue;
    }
    // The claim is written before the run starts: a slot runs at most once.
    store_.Claim(job.ID, due.slot);
    out.Fired.push_back(std::move(tag));
    out.Missed += due.missed;
    if (due.missed > 0 || due.truncated) {
      logger::Info("[CRON] catching up missed slot", "job", job.ID, "slot", FormatRFC3339(due.slot),
                   "missed_earlier", due.missed, "truncated_scan", due.truncated);
    }
    start(ctx, job, due.slot, due.missed);
  }
  return out;
}

bool Scheduler::tryAcquire() {
  std::lock_guard<std::mutex> g(mu_);
  if (in_flight_ >= max_conc_) return false;
  ++in_flight_;
  return true;
}

void Scheduler::start(const Context& ctx, const Job& job, Time slot, int64_t missed) {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t id = next_run_++;
  runs_.emplace(id, std::thread([this, ctx, job, slot, missed, id] {
                  runJob(ctx, job, slot, missed);
                  std::lock_guard<std::mutex> done(mu_);
                  --in_flight_;
                  ended_.push_back(id);
                }));
}

void Scheduler::runJob(const Context& ctx, const Job& job, Time slot, int64_t missed) {
  const Time started = now_();
  Status st;
  try {
    st = runner_.RunJob(ctx, job, slot);
  } catch (const std::exception& e) {
    st = Fail(e.what());
  }
  const Time finished = now_();
  store_.Append(RunRecord{.Job = job.ID,
                          .Slot = slot,
                          .Started = started,
                          .Finished = finished,
                          .OK = st.has_value(),
                          .Error = st ? "" : st.error().message(),
                          .Missed = missed});
  if (!st) {
    logger::Warn("[CRON] job run failed", "job", job.ID, "slot", FormatRFC3339(slot), "error",
                 st.error());
    return;
  }
  logger::Info("[CRON] job run complete", "job", job.ID, "slot", FormatRFC3339(slot), "duration_ms",
               Millis(finished - started), "missed_earlier", missed);
}

void Scheduler::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (uint64_t id : ended_) {
      auto it = runs_.find(id);
      if (it == runs_.end()) continue;
      done.push_back(std::move(it->second));
      runs_.erase(it);
    }
    ended_.clear();
  }
  for (std::thread& t : done) t.join();
}

void Scheduler::Wait() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (runs_.empty()) return;
      for (auto& [id, t] : runs_) all.push_back(std::move(t));
      runs_.clear();
      ended_.clear();
    }
    for (std::thread& t : all) t.join();
  }
}

Summary Scheduler::StartupSummary() const {
  Summary s;
  for (const Job& job : jobs_) {
    if (job.IsEnabled()) s.jobs.push_back(job.ID + "(" + job.Describe() + ")");
  }
  std::vector<RunRecord> last = store_.Recent(1);
  if (!last.empty()) {
    s.last_run = last[0].Job + "@" + FormatRFC3339(last[0].Slot);
    if (!last[0].Error.empty()) s.last_run += " 失败：" + last[0].Error;
    s.last_ok = last[0].OK;
  }
  return s;
}

}  // namespace talven::cron
