#include "internal/cron/scheduler.h"

#include "pkg/base/exception.h"
#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"

namespace talven::cron {

namespace {

std::string Tag(const Job& job, Time slot) { return job.id + "@" + FormatRFC3339(slot); }

}  // namespace

Scheduler::Scheduler(std::vector<Job> jobs, Options opts)
    : jobs_(std::move(jobs)),
      store_(*opts.store),
      runner_(*opts.runner),
      runs_at_once_(opts.max_concurrent > 0 ? opts.max_concurrent : 1),
      turns_(opts.turns),
      tick_(opts.tick > Duration(0) ? opts.tick : kDefaultTick),
      now_(opts.now ? std::move(opts.now) : NowFunc(&Now)) {}

Scheduler::~Scheduler() { Wait(); }

Outcome Scheduler::RunOnce(const Context& ctx) {
  Reap();
  Outcome out;
  const Time now = now_();
  for (const Job& job : jobs_) {
    if (!job.IsEnabled()) continue;
    Time anchor = store_.Anchor(job.id);
    if (IsZero(anchor)) {
      anchor = store_.SetAnchor(job.id, now);
      logger::Info("[CRON] job registered (first sighting, no immediate run)", "job", job.id,
                   "schedule", job.Describe(), "anchor", anchor);
      continue;
    }
    DueSlot due = job.LatestDue(store_.Claimed(job.id), now, anchor, kSlotScanCap);
    if (!due.due) continue;
    std::string tag = Tag(job, due.slot);
    if (std::optional<Time> running = RunningSlot(job.id)) {
      // Claimed, so the slot is recorded once and the next run is the next
      // slot's; the run in flight keeps the job's one place.
      out.skipped_running.push_back(tag);
      store_.Claim(job.id, due.slot);
      RecordSkip(job, due, now, kSkippedRunning);
      logger::Warn("[CRON] job skipped: still running", "job", job.id, "slot",
                   FormatRFC3339(due.slot), "running_slot", FormatRFC3339(*running));
      continue;
    }
    std::optional<RunPlaces> places = TakePlaces(job, due.slot);
    if (!places) {
      // Not claimed: a later pass finds it, or a newer slot, due again. It
      // is on record once, however many passes find it busy.
      out.skipped_busy.push_back(tag);
      if (NoteBusy(job.id, due.slot)) RecordSkip(job, due, now, kSkippedBusy);
      continue;
    }
    // The claim is written before the run starts: a slot runs at most once.
    // It notes the run as started, so one cut short by a crash is recorded.
    store_.ClaimRun(job.id, due.slot, now);
    out.fired.push_back(std::move(tag));
    out.missed += due.missed;
    if (due.missed > 0 || due.truncated) {
      logger::Info("[CRON] catching up missed slot", "job", job.id, "slot", FormatRFC3339(due.slot),
                   "missed_earlier", due.missed, "truncated_scan", due.truncated);
    }
    Start(ctx, job, due.slot, due.missed, std::move(*places));
  }
  return out;
}

std::optional<Scheduler::RunPlaces> Scheduler::TakePlaces(const Job& job, Time slot) {
  RunPlaces places;
  places.run = runs_at_once_.TryTake();
  if (!places.run) {
    logger::Warn("[CRON] job skipped: concurrent limit reached", "job", job.id, "slot",
                 FormatRFC3339(slot), "in_flight", runs_at_once_.taken_count(), "max",
                 runs_at_once_.place_count());
    return std::nullopt;
  }
  std::optional<Admission::Place> turn = Admission::TryTakeFrom(turns_);
  if (!turn) {
    logger::Warn("[CRON] job skipped: too many agent turns at once", "job", job.id, "slot",
                 FormatRFC3339(slot), "limit", turns_->place_count());
    return std::nullopt;
  }
  places.turn = std::move(*turn);
  return places;
}

void Scheduler::RecordSkip(const Job& job, const DueSlot& due, Time now, std::string_view why) {
  store_.Append(RunRecord{.job = job.id,
                          .slot = due.slot,
                          .started = now,
                          .missed = due.missed,
                          .skipped = std::string(why)});
}

bool Scheduler::NoteBusy(const std::string& job, Time slot) {
  MutexLock g(mu_);
  auto [it, added] = busy_noted_.try_emplace(job, slot);
  if (!added && it->second == slot) return false;
  it->second = slot;
  return true;
}

std::optional<Time> Scheduler::RunningSlot(const std::string& job) {
  MutexLock g(mu_);
  auto it = running_jobs_.find(job);
  if (it == running_jobs_.end()) return std::nullopt;
  return it->second;
}

void Scheduler::Start(const Context& ctx, const Job& job, Time slot, int64_t missed,
                      RunPlaces places) {
  MutexLock g(mu_);
  uint64_t id = next_run_++;
  running_jobs_[job.id] = slot;
  places_.emplace(id, std::move(places));
  auto t = StartThread("cron run", [this, ctx, job, slot, missed, id] {
    RunJob(ctx, job, slot, missed);
    MutexLock done(mu_);
    running_jobs_.erase(job.id);
    places_.erase(id);
    ended_.push_back(id);
  });
  if (t) {
    runs_.emplace(id, std::move(*t));
    return;
  }
  // The slot stays claimed (at most once) and its failure is on record; the
  // job and its places are free for the next slot.
  running_jobs_.erase(job.id);
  places_.erase(id);
  g.Unlock();
  const Time at = now_();
  store_.Append(RunRecord{.job = job.id,
                          .slot = slot,
                          .started = at,
                          .finished = at,
                          .ok = false,
                          .error = t.error().message(),
                          .missed = missed});
  logger::Error("[CRON] job run not started", "job", job.id, "slot", FormatRFC3339(slot), "error",
                t.error());
}

void Scheduler::RunJob(const Context& ctx, const Job& job, Time slot, int64_t missed) {
  const Time started = now_();
  Status st;
  try {
    st = runner_.RunJob(ctx, job, slot);
  } catch (...) {
    st = Fail(CurrentExceptionText());
  }
  const Time finished = now_();
  store_.Append(RunRecord{.job = job.id,
                          .slot = slot,
                          .started = started,
                          .finished = finished,
                          .ok = st.has_value(),
                          .error = st ? "" : st.error().message(),
                          .missed = missed});
  if (!st) {
    logger::Warn("[CRON] job run failed", "job", job.id, "slot", FormatRFC3339(slot), "error",
                 st.error());
    return;
  }
  logger::Info("[CRON] job run complete", "job", job.id, "slot", FormatRFC3339(slot), "duration_ms",
               Millis(finished - started), "missed_earlier", missed);
}

void Scheduler::Reap() {
  std::vector<std::thread> done;
  {
    MutexLock g(mu_);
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
      MutexLock g(mu_);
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
    if (job.IsEnabled()) s.jobs.push_back(job.id + "(" + job.Describe() + ")");
  }
  std::vector<RunRecord> last = store_.Recent(1);
  if (!last.empty()) {
    s.last_run = last[0].job + "@" + FormatRFC3339(last[0].slot);
    if (!last[0].error.empty()) s.last_run += " 失败：" + last[0].error;
    s.last_ok = last[0].ok;
  }
  return s;
}

}  // namespace talven::cron
