// The episode each finished run leaves in episodic memory.
#include <fmt/format.h>

#include "internal/agent/run_driver.h"
#include "internal/memory/episodic.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Counted in runes, and applied both to each tool result and to the error text added to the task
// description.
constexpr size_t kEpisodeTextMax = 200;

// Gives nullopt both for a null plan and for a plan whose steps name no tool, so a chain that is
// present has at least one entry.
std::optional<std::vector<memory::ToolCallRecord>> ToolChain(const Plan* plan) {
  if (plan == nullptr) return std::nullopt;
  std::vector<memory::ToolCallRecord> chain;
  // Every step that names a tool, whatever became of it.
  for (const Step& s : plan->Steps) {
    if (s.Tool.empty()) continue;
    chain.push_back(memory::ToolCallRecord{
        .Tool = s.Tool,
        .Params = HasArgs(s) ? json::Marshal(s.Args) : "",
        .Result = text::CutRunes(s.Result, kEpisodeTextMax),
    });
  }
  if (chain.empty()) return std::nullopt;
  return chain;
}

}  // namespace

// Only runErr makes the episode a failure. Failed steps alone add the partial_failure tag and
// leave the status at success, and a stopReason without an error adds just its tag.
void RunDriver::recordEpisode(std::string_view sessionID, std::string_view taskDesc,
                              const Plan* plan, int failedSteps, Duration duration,
                              const std::optional<Error>& runErr, std::string_view stopReason) {
  memory::EpisodicMemory* episodic = deps().episodic;
  if (episodic == nullptr) return;

  std::vector<std::string> tags{"agent", "session:" + std::string(sessionID)};
  if (failedSteps > 0) tags.emplace_back("partial_failure");
  memory::Episode ep;
  ep.TaskDesc = std::string(taskDesc);
  ep.Status = "success";
  if (runErr) {
    tags.emplace_back("error");
    // A stop that ended the run arrives as an error, so it carries both the error tag and its
    // reason.
    if (auto stop = AsStopError(*runErr)) tags.push_back("stopped:" + stop->Reason);
    ep.Status = "failure";
    ep.TaskDesc += " | 失败: " + text::CutRunes(runErr->message(), kEpisodeTextMax);
  } else if (!stopReason.empty()) {
    // Stopped during evaluation: the answer stands, the stop is still told.
    tags.push_back("stopped:" + std::string(stopReason));
  }
  // The ID is made from the clock, not from the ID of the run.
  ep.ID = fmt::format("run-{}", UnixNanos(Now()));
  ep.ToolChain = ToolChain(plan);
  ep.Duration = duration;
  ep.Tags = std::move(tags);
  // A failed write is only logged, since the run is already over and its outcome must not depend
  // on this record.
  if (auto st = episodic->Record(std::move(ep)); !st) {
    logger::Warn("[AGENT] record episode failed", "error", st.error());
  }
}

}  // namespace talven::agent
