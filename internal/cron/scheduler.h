// The cron scheduler: on every pass it looks at each enabled job, decides
// whether a slot is due, claims it in the state store (before the run starts,
// so a slot runs at most once, across restarts too) and runs the job through a
// Runner on a thread of its own, at most max_concurrent at once and at most
// one per job: a slot that falls due while its job's previous run goes on is
// claimed and recorded as skipped ("still running"), so a slow job never runs
// on top of itself nor takes the other jobs' places. After downtime only the
// latest due slot runs; those passed over count as missed.
//
// The owner drives the passes (RunOnce, one at a time, every Tick) and, at
// shutdown, cancels the context it handed to the passes and calls Wait, which
// joins every run it started. The store and runner must outlive the
// scheduler. RunOnce is called by one task; Wait and StartupSummary are safe
// from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/cron/job.h"
#include "internal/cron/store.h"
#include "pkg/base/admission.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::cron {

inline constexpr Duration kDefaultTick = std::chrono::seconds(30);
inline constexpr int kSlotScanCap = 500;

// Runs one job's slot; called on the run's own thread, possibly on several at
// once.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Status RunJob(const Context& ctx, const Job& job, Time slot) = 0;
};

struct Options {
  Store* store = nullptr;
  Runner* runner = nullptr;
  int64_t max_concurrent = 0;  // 0 or less: 1
  Duration tick{0};            // 0: kDefaultTick
  NowFunc now;                 // empty: the system clock
  // The daemon's agent turn places, shared with its other entries: a run
  // holds one, and a slot due when none is free is skipped as busy. Null: no
  // limit. Must outlive the scheduler.
  Admission* turns = nullptr;
};

// What one pass did. Texts are id + "@" + the slot in RFC 3339 to the second.
struct Outcome {
  std::vector<std::string> fired;
  std::vector<std::string> skipped_busy;
  std::vector<std::string> skipped_running;  // due while the job's previous run goes on
  int64_t missed = 0;                        // summed over the fired jobs
};

struct Summary {
  std::vector<std::string> jobs;  // id + "(" + description + ")" of each enabled job
  std::string last_run;           // newest record: job@slot [+ " 失败：" + error]; "" when none
  bool last_ok = false;
};

class Scheduler {
 public:
  // jobs must come from Prepare.
  Scheduler(std::vector<Job> jobs, Options opts);
  ~Scheduler();  // Wait()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // One pass at the clock's present time; ctx is handed to every run started.
  Outcome RunOnce(const Context& ctx);
  // Joins every run started so far (cancel their context first to hurry them).
  void Wait();

  cron::Summary StartupSummary() const;
  Duration Tick() const { return tick_; }
  int64_t MaxConcurrent() const { return runs_at_once_.place_count(); }

 private:
  // What a run holds from its start to the end of its work: one of the
  // scheduler's own places (max_concurrent) and, when the daemon shares its
  // turn places, one of those.
  struct RunPlaces {
    Admission::Place run;
    Admission::Place turn;
  };

  void RunJob(const Context& ctx, const Job& job, Time slot, int64_t missed);
  // Both places of a run, or none (and the refusal logged) when either is
  // taken up.
  std::optional<RunPlaces> TakePlaces(const Job& job, Time slot);
  // Records a due slot that is not run, for this reason.
  void RecordSkip(const Job& job, const DueSlot& due, Time now, std::string_view why);
  // The slot of the job's run in flight; nothing when none.
  std::optional<Time> RunningSlot(const std::string& job);
  // True the first time slot of job is found busy (it is to be recorded).
  bool NoteBusy(const std::string& job, Time slot);
  void Start(const Context& ctx, const Job& job, Time slot, int64_t missed, RunPlaces places);
  void Reap();

  const std::vector<Job> jobs_;
  Store& store_;
  Runner& runner_;
  Admission runs_at_once_;  // max_concurrent places
  Admission* const turns_;
  const Duration tick_;
  const NowFunc now_;

  Mutex mu_;
  uint64_t next_run_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> runs_ GUARDED_BY(mu_);  // started, not yet joined
  std::vector<uint64_t> ended_ GUARDED_BY(mu_);           // runs whose thread has finished its work
  std::map<std::string, Time> running_jobs_ GUARDED_BY(mu_);  // job id → slot of its run in flight
  std::map<std::string, Time> busy_noted_ GUARDED_BY(mu_);    // job id → slot on record as busy
  // The places each run holds until its work is done.
  std::map<uint64_t, RunPlaces> places_ GUARDED_BY(mu_);
};

}  // namespace talven::cron
