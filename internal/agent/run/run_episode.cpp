// The episode each finished run leaves in episodic memory.
#include <fmt/format.h>

#include "internal/agent/run/run.h"
#include "internal/memory/episodic/episodic.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Builds the episode of a finished run and hands it to episodic memory, when there is one. The
// status follows the run's error alone; failed steps and a stop without an error show only in the
// tags. This limit bounds both the step results and the error text.
constexpr size_t kEpisodeTextMax = 200;

std::optional<std::vector<memory::ToolCallRecord>> ToolChain(const Plan* plan) {
  if (plan == nullptr) return std::nullopt;
  std::vector<memory::ToolCallRecord> chain;
  // Every step that names a tool, whatever became of it.
  for (const Step& s : plan->steps) {
    if (s.tool.empty()) continue;
    chain.push_back(memory::ToolCallRecord{
        .tool = s.tool,
        .params = HasArgs(s) ? json::Marshal(s.args) : "",
        .result = text::CutRunes(s.result, kEpisodeTextMax),
    });
  }
  // None and not an empty list, so a plan without tool steps looks the same as no plan.
  if (chain.empty()) return std::nullopt;
  return chain;
}

}  // namespace

void RecordEpisode(const RuntimeDeps& deps, std::string_view session_id, std::string_view task_desc,
                   const Plan* plan, int failed_steps, Duration duration,
                   const std::optional<Error>& run_err, std::string_view stop_reason) {
  memory::EpisodicMemory* episodic = deps.episodic;
  if (episodic == nullptr) return;

  std::vector<std::string> tags{"agent", "session:" + std::string(session_id)};
  if (failed_steps > 0) tags.emplace_back("partial_failure");
  memory::Episode ep;
  ep.task_desc = std::string(task_desc);
  ep.status = "success";
  if (run_err) {
    tags.emplace_back("error");
    // A stop that came as an error gets both tags, "error" and "stopped:"; the branch below is
    // then not taken, so the stop is tagged once.
    if (auto stop = AsStopError(*run_err)) tags.push_back("stopped:" + stop->reason);
    ep.status = "failure";
    ep.task_desc += " | 失败: " + text::CutRunes(run_err->message(), kEpisodeTextMax);
  } else if (!stop_reason.empty()) {
    // Stopped during evaluation: the answer stands, the stop is still told.
    tags.push_back("stopped:" + std::string(stop_reason));
  }
  // Taken from the clock in nanoseconds, so it is not the id of the run itself.
  ep.id = fmt::format("run-{}", UnixNanos(Now()));
  ep.tool_chain = ToolChain(plan);
  ep.duration = duration;
  ep.tags = std::move(tags);
  if (auto st = episodic->Record(std::move(ep)); !st) {
    logger::Warn("[AGENT] record episode failed", "error", st.error());
  }
}

}  // namespace talven::agent
