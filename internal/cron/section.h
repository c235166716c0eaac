// The `cron` section of config.json as the scheduler reads it: the switch,
// the concurrency and the job list. The configuration document keeps the
// section as raw JSON (type-checked on load); this is its view. A pure
// function of a configuration copy.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/config/config.h"
#include "internal/cron/job.h"

namespace talven::cron {

struct CronSection {
  std::optional<bool> enabled;  // absent: off
  int64_t max_concurrent = 0;   // 0 or less: one job at a time
  std::vector<Job> jobs;

  // True only when enabled is present and true.
  bool EnabledValue() const { return enabled.value_or(false); }
};

// The section as stored; empty when absent. Keys match without regard to
// letter case; mistyped members stay empty.
CronSection CronConfig(const config::Config& cfg);

}  // namespace talven::cron
