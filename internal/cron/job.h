// Scheduled prompts: one configured job (an agent prompt run at a fixed
// interval or once a day at a local time), its validation and preparation, and
// the computation of its due times (slots). Everything here is stateless; the
// scheduler keeps each job's anchor and last claim (scheduler.h, store.h).
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::cron {

// The two schedule kinds; a job that was not prepared has an empty kind.
inline constexpr std::string_view kKindInterval = "interval";
inline constexpr std::string_view kKindDaily = "daily";

// The shortest interval a job may have.
inline constexpr Duration kMinEvery = std::chrono::minutes(1);

// What LatestDue finds.
struct DueSlot {
  bool due = false;        // any slot is due
  Time slot{};             // the latest due slot (the cap-th when truncated)
  int64_t missed = 0;      // due slots before it
  bool truncated = false;  // the scan stopped at the cap
};

// One entry of cron.jobs.
struct Job {
  std::string id;               // required, no white space
  std::string name;             // carried only
  std::string prompt;           // required
  std::string every;            // interval as a duration text ("30m")
  std::string daily_at;         // local time of day ("09:00")
  std::string model;            // asked for; the daemon does not honour it
  std::optional<bool> enabled;  // absent: enabled

  // Set by preparation.
  std::string kind;
  Duration interval{0};  // parsed every
  Duration at{0};        // offset of the time of day from midnight

  bool IsEnabled() const { return enabled.value_or(true); }

  // The due slots strictly after `after` and not after `until`, at most cap,
  // ascending. Interval slots keep the anchor's phase; daily slots fall at
  // local midnight plus `at`. A slot past the largest time point is never due.
  std::vector<Time> SlotsAfter(Time after, Time until, Time anchor, int cap) const;
  // The last of SlotsAfter and how many came before it.
  DueSlot LatestDue(Time after, Time until, Time anchor, int cap) const;
  // "每天 09:00（本地）", "每 1h30m0s", or "（未解析）" before preparation.
  std::string Describe() const;

  // {"id","name"?,"prompt","every"?,"daily_at"?,"model"?,"enabled"?}
  json::Object ToJSON() const;
  // Reads a configured entry leniently: keys without regard to letter case,
  // mistyped members left empty.
  static Job FromJSON(const json::Object& v);
};

// The job with kind, every and at set, or the first validation error.
Result<Job> PrepareOne(const Job& job);
// Every job prepared in order (disabled ones too), or the first bad job or
// repeated id.
Result<std::vector<Job>> Prepare(const std::vector<Job>& jobs);

}  // namespace talven::cron
