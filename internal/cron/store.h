// The cron state store: per job id the anchor (when the job was first seen),
// the last claimed slot and the run in progress, plus the newest 200 run
// records, in "cron/state.json" of the data directory. Every change rewrites the whole file
// atomically at once; a failed write is logged and the state holds in memory,
// so the next change writes it all again.
//
// Made only by OpenStore; owned by whoever runs the scheduler. Safe from any
// thread: one mutex guards the state and is held through each file write, so
// writes never interleave and each holds the complete state.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::cron {

inline constexpr size_t kRecentCap = 200;
// The error of a run that a stop or crash cut short, recorded at the next open.
inline constexpr std::string_view kInterruptedError = "interrupted";

// RunRecord.skipped of a slot that fell due while its job's previous run
// went on, and of one skipped at the concurrency limit (or with every agent
// turn place taken).
inline constexpr std::string_view kSkippedRunning = "still running";
inline constexpr std::string_view kSkippedBusy = "busy";

// One run of a job, or one slot skipped at the concurrency limit or while
// the job still ran.
struct RunRecord {
  std::string job;
  Time slot{};
  Time started{};   // for a skip: the time of the pass
  Time finished{};  // zero for a skip (written as 0001-01-01T00:00:00Z)
  bool ok = false;
  std::string error;
  int64_t missed = 0;
  std::string skipped;  // kSkippedBusy or kSkippedRunning

  // {"job","slot","started","finished","ok"?,"error"?,"missed"?,"skipped"?}
  json::Object ToJSON() const;
  static Result<RunRecord> FromJSON(const json::Map& v);
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The stored times; the zero time when none.
  Time Anchor(const std::string& job) const;
  Time Claimed(const std::string& job) const;
  // Stores t unless the job has an anchor; returns the anchor in force.
  Time SetAnchor(const std::string& job, Time t);
  // Forward only: a slot not later than the stored claim changes nothing.
  void Claim(const std::string& job, Time slot);
  // Claim, and in the same write a note that the slot's run started at
  // `started`. The run's own record (Append) removes the note; a note still
  // there at the next OpenStore is recorded then as an interrupted run.
  void ClaimRun(const std::string& job, Time slot, Time started);
  // Keeps the newest 200 records.
  void Append(RunRecord rec);
  // Newest first; limit 0 or less (or above the count) gives all.
  std::vector<RunRecord> Recent(int limit) const;
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& data_dir);
  explicit Store(std::string path) : path_(std::move(path)) {}
  Status LoadLocked() REQUIRES(mu_);
  // Records the runs noted as started and never finished, then forgets them.
  void RecordInterruptedLocked() REQUIRES(mu_);
  Status SaveLocked() const REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;
  int64_t version_ GUARDED_BY(mu_) = 1;
  std::map<std::string, Time> anchors_ GUARDED_BY(mu_);
  std::map<std::string, Time> claimed_ GUARDED_BY(mu_);
  std::vector<RunRecord> running_
      GUARDED_BY(mu_);  // runs started and not yet recorded: job, slot, started
  std::deque<RunRecord> recent_ GUARDED_BY(mu_);  // oldest first
};

// Creates "cron" in data_dir (owner only) and loads "state.json" from it. A missing
// file is a fresh state; a file that does not decode is moved aside to
// "state.json.broken" and the state starts fresh; any other read failure, or
// a failed move, is returned. An entry whose time is RFC 3339 but beyond the
// years a Time holds (such as 9999-12-31T23:59:59Z) is dropped with a
// warning and the rest kept. Runs noted as started and never finished are
// appended as failed records with the error "interrupted" (their slots stay
// claimed: they do not run again). Only the holder of the data directory's
// lock may open the store.
Result<std::unique_ptr<Store>> OpenStore(const std::string& data_dir);

}  // namespace talven::cron
