// The bounded drain of active agent runs at shutdown: wait for them to end on
// their own until a deadline, then stop the rest. Runs on the daemon's main
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/base/times.h"

namespace talven::cmd {

// What the drain needs of the agent runtime.
class RunDrainer {
 public:
  virtual ~RunDrainer() = default;
  virtual std::vector<std::string> ActiveRunIDs() = 0;
  virtual std::vector<std::string> StopAllRuns() = 0;
};

struct DrainOutcome {
  Duration waited{0};
  size_t peak = 0;
  std::vector<std::string> forced;
  bool timed_out = false;
};

inline constexpr Duration kDrainPollInterval = std::chrono::milliseconds(500);

// timeout <= 0 stops every active run at once; otherwise polls every `poll`
// until no run is active or the deadline passes, then stops the rest.
DrainOutcome DrainActiveRuns(RunDrainer& d, Duration timeout, Duration poll);

}  // namespace talven::cmd
