// The usage ledger: tokens, model calls, runs, failed runs and run time per
// local calendar day, split by model and by hour. The agent runtime records
// each finished run; the gateway reads snapshots and the CSV export. The whole
// ledger lives in memory and is rewritten to "stats/usage.json" after every
// run. The optional daily budget only warns. Safe from any thread: the
// tallies have a lock of their own, the writes of the file another, and no
// lock is held while a save waits to try again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::stats {

inline constexpr int kMaxKeepDays = 90;
inline constexpr int kMaxQueryDays = 90;
inline constexpr const char* kCSVHeader =
    "day,prompt,completion,total,calls,runs,failed,duration_ms";

// One finished run, as the agent runtime reports it.
struct RunEvent {
  Time now;  // when the run started; zero means the ledger clock's now
  talven::Duration duration{0};
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t total = 0;  // taken as given, not recomputed
  int64_t calls = 0;
  std::string model;  // empty: no per-model tallies
  bool failed = false;
};

struct ModelUsage {
  int64_t runs = 0;
  int64_t tokens = 0;
  int64_t calls = 0;
  json::Object ToJSON() const;
  // Accepts the object form or, from older files, a bare integer (runs).
  static ModelUsage FromJSON(const json::Map& v);
};

struct DayUsage {
  std::string day;  // local "YYYY-MM-DD"
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t total = 0;
  int64_t calls = 0;
  int64_t runs = 0;
  int64_t failed = 0;
  int64_t duration_ms = 0;
  std::map<std::string, ModelUsage> models;
  std::array<int64_t, 24> hours{};
  std::map<std::string, std::array<int64_t, 24>> hour_models;

  json::Object ToJSON() const;
  static DayUsage FromJSON(const json::Map& v);
};

struct BudgetStatus {
  int64_t limit = 0;
  int64_t used = 0;
  bool exceeded = false;
};

struct Snapshot {
  DayUsage today;
  DayUsage yesterday;
  std::vector<DayUsage> days;  // oldest first, ending with today
  BudgetStatus budget;
  Time updated_at;
  json::Object ToJSON() const;
};

// The "stats" section of config.json.
struct BudgetConfig {
  int64_t daily_tokens = 0;
  int64_t Limit() const { return daily_tokens > 0 ? daily_tokens : 0; }
};

struct LedgerOptions {
  NowFunc clock;                        // default: the system clock
  std::shared_ptr<logger::Logger> log;  // default: the process-wide logger
};

class Ledger {
 public:
  // Creates "stats" under data_dir (owner only) and loads "usage.json". A damaged file
  // is set aside with ".broken" appended and the ledger starts empty.
  static Result<std::unique_ptr<Ledger>> Open(const std::string& data_dir, LedgerOptions opts = {});
  // Saves once more when the last save failed.
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Adds one run and saves. A failed save keeps the tallies in memory (the
  // next run's save writes them) and is logged once per streak of failures.
  // A save waits out a passing shortage of descriptors for a few seconds;
  // reads go on meanwhile.
  void RecordRun(const RunEvent& ev);
  void SetDailyBudget(int64_t limit);
  // Copies of today, yesterday and the last `days` days (0 or less: 7, at
  // most kMaxQueryDays), oldest first, with the budget status. A day without
  // tallies reads as empty; reading changes nothing.
  stats::Snapshot Read(int days) const;
  std::string ExportCSV(int days) const;
  const std::string& path() const { return path_; }

 private:
  Ledger(std::string path, LedgerOptions opts);
  Status Load() REQUIRES(mu_);
  // The day of t, made when missing; null when it is older than every kept
  // day (it would be trimmed at once).
  DayUsage* DayLocked(Time t) REQUIRES(mu_);
  void TrimLocked() REQUIRES(mu_);
  // Adds the run to its day; false when its day is not kept.
  bool AddLocked(const RunEvent& ev) REQUIRES(mu_);
  void CheckBudgetLocked(const DayUsage& day) REQUIRES(mu_);
  // The copy of the day with this key, or empty tallies under it.
  DayUsage CopyOfLocked(const std::string& key) const REQUIRES_SHARED(mu_);
  std::string EncodeLocked() const REQUIRES_SHARED(mu_);
  // Saves, trying again through a passing shortage, unless a later save
  // already wrote change `change`.
  void Save(uint64_t change) EXCLUDES(mu_, save_mu_);
  Status SaveOnce(uint64_t change) EXCLUDES(mu_, save_mu_);
  Time Clock() const { return opts_.clock ? opts_.clock() : talven::Now(); }
  std::shared_ptr<logger::Logger> Log() const { return opts_.log ? opts_.log : logger::Get(); }

  const std::string path_;
  const LedgerOptions opts_;
  // Taken after save_mu_ when both are held.
  mutable SharedMutex mu_;
  std::map<std::string, DayUsage> days_ GUARDED_BY(mu_);
  int64_t budget_ GUARDED_BY(mu_) = 0;
  std::string warned_day_ GUARDED_BY(mu_);
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // runs added
  // Orders the file's writes; held for one write, never across a wait.
  Mutex save_mu_;
  uint64_t saved_ GUARDED_BY(save_mu_) = 0;  // changes in the file
  bool save_failing_ GUARDED_BY(save_mu_) = false;
};

// What the gateway shows without a ledger: empty tallies, updated now.
stats::Snapshot EmptySnapshot();
std::string CSVOf(const stats::Snapshot& snap);

// The local date key of t ("YYYY-MM-DD").
std::string DayKey(Time t);

}  // namespace talven::stats
