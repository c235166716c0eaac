// The recurring background work of the executable that reads memory: the
// semantic index refresh loop and the memory extractor loop, each a
// loop::LoopTask, and one pass of each.
#pragma once

#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/times.h"
#include "pkg/loop/loop_task.h"

namespace talven::config {
class Manager;
}
namespace talven::memory {
class Extractor;
class VectorIndex;
}  // namespace talven::memory
namespace talven::agent {
class Runtime;
}

namespace talven::cmd {

inline constexpr Duration kSemanticRefreshInterval = std::chrono::minutes(15);
// Longer extractor periods are cut to this (nothing would run anyway).
inline constexpr int64_t kMaxExtractorIntervalMinutes = 10 * 365 * 24 * 60;

// What the two memory loops read.
struct MemoryLoopDeps {
  config::Manager* cfg_mgr = nullptr;
  agent::Runtime* agent = nullptr;  // the "agent busy" test
};

// One semantic pass: skipped while long-term memory is off, silent while the
// index is not ready, skipped while any run is active, else StartRefresh.
void SemanticPass(const MemoryLoopDeps& deps, memory::VectorIndex& idx);

// Starts the semantic loop (first pass after timing.first, then every
// 15 minutes unless timing.period says otherwise) and logs its start record;
// null and nothing logged without an index.
std::unique_ptr<loop::LoopTask> StartSemanticIndexLoop(const Context& ctx, MemoryLoopDeps deps,
                                                       memory::VectorIndex* idx,
                                                       loop::LoopTiming timing = {});

// One extractor pass with ctx (the switches read from the live document).
void RunExtractPass(const Context& ctx, const MemoryLoopDeps& deps, memory::Extractor& ex);

// Starts the extractor loop: its period is the start-up snapshot's
// extractor.interval_minutes unless timing.period is set; logs its start
// record. Null without an extractor.
std::unique_ptr<loop::LoopTask> StartMemoryExtractorScheduler(const Context& ctx,
                                                              MemoryLoopDeps deps,
                                                              memory::Extractor* ex,
                                                              loop::LoopTiming timing = {});

}  // namespace talven::cmd
