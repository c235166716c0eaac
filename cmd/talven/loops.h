// The recurring background work of the executable: a generic loop task (one
// pass after a first delay, then one every period counted from its start),
// the semantic index refresh loop and the memory extractor loop, and one pass
// of each.
//
// A LoopTask owns its thread. Stop (or the destructor) cancels the loop's
// context, which also cancels a pass under way, and joins the thread, so the
// owner can close the stores a pass touches right after. Passes of one loop
// never overlap; different loops run side by side. Stop is safe from any
// thread other than the loop's own.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/times.h"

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

inline constexpr Duration kFirstPassDelay = std::chrono::seconds(60);
inline constexpr Duration kSemanticRefreshInterval = std::chrono::minutes(15);
// Longer extractor periods are cut to this (nothing would run anyway).
inline constexpr int64_t kMaxExtractorIntervalMinutes = 10 * 365 * 24 * 60;

struct LoopTiming {
  Duration first = kFirstPassDelay;  // the one-shot pass
  Duration period{0};                // then every period from the start
};

class LoopTask {
 public:
  using Pass = std::function<void(const Context&)>;
  // Starts the thread at once; the loop ends with parent or with Stop.
  // after_stop, when given, runs once in Stop after the loop's thread has
  // ended (to join work the passes started).
  LoopTask(const Context& parent, LoopTiming timing, Pass pass,
           std::function<void()> after_stop = nullptr);
  ~LoopTask();
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  // Cancels the loop (and a pass under way) and waits for its thread. Safe
  // twice.
  void Stop();

 private:
  void Run(Context ctx, LoopTiming timing);

  Pass pass_;
  std::function<void()> after_stop_;
  CancelFunc cancel_;
  std::thread thread_;
};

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
std::unique_ptr<LoopTask> StartSemanticIndexLoop(const Context& ctx, MemoryLoopDeps deps,
                                                 memory::VectorIndex* idx, LoopTiming timing = {});

// One extractor pass with ctx (the switches read from the live document).
void RunExtractPass(const Context& ctx, const MemoryLoopDeps& deps, memory::Extractor& ex);

// Starts the extractor loop: its period is the start-up snapshot's
// extractor.interval_minutes unless timing.period is set; logs its start
// record. Null without an extractor.
std::unique_ptr<LoopTask> StartMemoryExtractorScheduler(const Context& ctx, MemoryLoopDeps deps,
                                                        memory::Extractor* ex,
                                                        LoopTiming timing = {});

}  // namespace talven::cmd
