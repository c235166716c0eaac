/*
 * Runs two periodic memory jobs, each as a starter that puts a pass function on a loop::LoopTask.
 * Every pass fetches the configuration anew, so a switch changed at run time counts from the next
 * pass, and it gives way while the agent has active runs. The semantic pass only starts a refresh,
 * whereas the extractor pass calls Run and handles its result itself. The starters hand the task
 * to the caller, which must end it before the objects behind the raw pointers go away.
 */
#include "cmd/talven/daemon/loops.h"

#include <algorithm>
#include <utility>

#include "internal/agent/runtime.h"
#include "internal/config/manager.h"
#include "internal/memory/extractor.h"
#include "internal/memory/vectors/vector_index.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

// ---- semantic loop ----

void SemanticPass(const MemoryLoopDeps& deps, memory::VectorIndex& idx) {
  config::Config cfg = deps.cfg_mgr->Get();
  if (!cfg.LongTermMemoryEnabled()) {
    logger::Info("[KERNEL] semantic index refresh skipped: long-term memory disabled");
    return;
  }
  if (!idx.Ready()) return;
  // Without an agent there is no busy test and the pass goes on.
  if (deps.agent != nullptr) {
    if (size_t n = deps.agent->ActiveRunIDs().size(); n > 0) {
      logger::Info("[KERNEL] semantic index refresh skipped: agent busy", "active_runs", n);
      return;
    }
  }
  if (auto st = idx.StartRefresh(); !st) {
    // A busy index is an expected outcome, so the pass ends without a warning; the next period
    // tries again.
    if (Is(st.error(), memory::ErrSemanticBusy)) return;
    logger::Warn("[KERNEL] semantic index refresh not started", "error", st.error());
    return;
  }
  logger::Info("[KERNEL] semantic index refresh started", "model", cfg.SemanticConfig().model);
}

std::unique_ptr<loop::LoopTask> StartSemanticIndexLoop(const Context& ctx, MemoryLoopDeps deps,
                                                       memory::VectorIndex* idx,
                                                       loop::LoopTiming timing) {
  if (idx == nullptr) return nullptr;
  if (timing.period <= Duration(0)) timing.period = kSemanticRefreshInterval;
  // The lambda copies deps but keeps only pointers to the manager, agent and index, so all three
  // must outlive the task.
  auto task = std::make_unique<loop::LoopTask>(
      ctx, timing, [deps, idx](const Context&) { SemanticPass(deps, *idx); });
  memory::SemanticStatus st = idx->Status();
  // The cast to minutes truncates: a period of 90 seconds is logged as 1.
  logger::Info("[KERNEL] semantic index scheduler started", "enabled", st.enabled, "ready",
               st.ready, "provider", st.provider, "model", st.model, "indexed", st.indexed,
               "interval_minutes",
               std::chrono::duration_cast<std::chrono::minutes>(timing.period).count());
  return task;
}

// ---- extractor loop ----

void RunExtractPass(const Context& ctx, const MemoryLoopDeps& deps, memory::Extractor& ex) {
  config::Config cfg = deps.cfg_mgr->Get();
  // Only an explicit false stops the pass here; an unset long_term_memory goes on to the
  // extractor's own switch.
  if (cfg.long_term_memory.has_value() && !*cfg.long_term_memory) {
    logger::Info("[KERNEL] memory extractor skipped: long-term memory disabled");
    return;
  }
  if (!cfg.ExtractorConfig().enabled) {
    logger::Info("[KERNEL] memory extractor skipped: extractor disabled");
    return;
  }
  if (deps.agent != nullptr) {
    if (size_t n = deps.agent->ActiveRunIDs().size(); n > 0) {
      logger::Info("[KERNEL] memory extractor skipped: agent busy", "active_runs", n);
      return;
    }
  }
  memory::ExtractResult r;
  if (auto st = ex.Run(ctx, &r); !st) {
    logger::Warn("[KERNEL] memory extractor run failed", "error", st.error());
    return;
  }
  // A run that covered no episodes leaves no record, which keeps idle periods out of the log.
  if (r.episodes <= 0) return;
  logger::Info("[KERNEL] memory extractor run complete", "episodes", r.episodes, "notes",
               r.notes.size(), "skipped", r.skipped, "dropped", r.dropped);
}

std::unique_ptr<loop::LoopTask> StartMemoryExtractorScheduler(const Context& ctx,
                                                              MemoryLoopDeps deps,
                                                              memory::Extractor* ex,
                                                              loop::LoopTiming timing) {
  if (ex == nullptr) return nullptr;
  config::Config snapshot = deps.cfg_mgr->Get();
  memory::ExtractorConfig view = snapshot.ExtractorConfig();
  // The cap is 10 * 365 * 24 * 60 = 5256000 minutes, applied before the conversion to Duration. A
  // setting of 6000000 becomes 5256000, while 30 stays 30. A positive timing.period bypasses both.
  int64_t minutes = std::min(view.interval_minutes, kMaxExtractorIntervalMinutes);
  if (timing.period <= Duration(0)) timing.period = std::chrono::minutes(minutes);
  auto task = std::make_unique<loop::LoopTask>(
      ctx, timing, [deps, ex](const Context& c) { RunExtractPass(c, deps, *ex); });
  logger::Info("[KERNEL] memory extractor scheduler started", "enabled",
               view.enabled && snapshot.LongTermMemoryEnabled(), "interval_minutes",
               view.interval_minutes, "max_notes_per_run", view.max_notes_per_run, "lookback_hours",
               view.lookback_hours);
  return task;
}

}  // namespace talven::cmd
