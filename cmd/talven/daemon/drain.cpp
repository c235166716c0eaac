/*
 * Gives active agent runs a limited time to end by themselves and then stops the rest. The
 * caller's thread polls the runtime through RunDrainer, and the outcome tells whether the runs
 * ended alone or which ones were forced. With no active run it returns at once and logs nothing.
 */
#include "cmd/talven/daemon/drain.h"

#include <algorithm>
#include <thread>

#include "pkg/logger/logger.h"

namespace talven::cmd {

DrainOutcome DrainActiveRuns(RunDrainer& d, Duration timeout, Duration poll) {
  DrainOutcome out;
  auto start = std::chrono::steady_clock::now();
  out.peak = d.ActiveRunIDs().size();
  if (out.peak == 0) return out;
  if (timeout <= Duration(0)) {
    out.timed_out = true;
    out.forced = d.StopAllRuns();
    logger::Info("[KERNEL] drain disabled, stopping active runs", "count", out.forced.size());
    return out;
  }
  if (poll <= Duration(0)) poll = kDrainPollInterval;
  logger::Info("[KERNEL] draining active runs before shutdown", "count", out.peak, "timeout",
               FormatDuration(timeout));
  auto deadline = start + timeout;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Checked before the deadline, so runs that end during the last sleep count as drained, not as
    // timed out.
    if (d.ActiveRunIDs().empty()) {
      out.waited = std::chrono::duration_cast<Duration>(now - start);
      logger::Info("[KERNEL] drain complete", "waited",
                   FormatDuration(std::chrono::round<std::chrono::milliseconds>(out.waited)),
                   "peak", out.peak);
      return out;
    }
    if (now >= deadline) {
      out.timed_out = true;
      out.waited = std::chrono::duration_cast<Duration>(now - start);
      out.forced = d.StopAllRuns();
      logger::Info("[KERNEL] drain timeout, forcing stop", "timeout", FormatDuration(timeout),
                   "forced", out.forced.size());
      return out;
    }
    // The sleep is cut to the time left: with a poll of 500 ms and 200 ms to go, it lasts 200 ms.
    std::this_thread::sleep_for(
        std::min<Duration>(poll, std::chrono::duration_cast<Duration>(deadline - now)));
  }
}

}  // namespace talven::cmd
