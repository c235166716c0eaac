/*
 * Connects the evolution engine to the runtime's services and, when configured, runs its cycles on
 * a timer. wireEvolution builds the reflector first because the engine is given a raw pointer to
 * it. startEvolutionAutoCycle hands the loop to its caller; the pass uses the engine through a raw
 * pointer, so the loop must stop before the engine goes away.
 */
#include "cmd/talven/evolution_wiring.h"

#include <algorithm>

#include "cmd/talven/daemon.h"
#include "internal/evolution/engine.h"
#include "internal/reflector/reflector.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

namespace {

constexpr int kMinClusterSize = 3;
constexpr Duration kMaxPatternAge = std::chrono::hours(7 * 24);

}  // namespace

void wireEvolution(DaemonApp& app) {
  RuntimeBundle& rt = *app.rt;
  app.reflector = reflector::NewReflector(
      rt.EpisodicView.get(),
      reflector::Config{.MinClusterSize = kMinClusterSize, .MaxPatternAge = kMaxPatternAge});
  app.evoEngine = evolution::NewEngineWithReflector(
      rt.ModelRouter.get(), rt.Agent.get(), rt.Kernel.get(), app.reflector.get(), rt.Policy.get());
  bool required = app.cfg.Evolution.RequireApproval;
  app.evoEngine->SetRequireApproval(required);
  logger::Info("[KERNEL] evolution approval gate", "require_approval", required);
  // Stays 0 in the log record when there is no episodic memory.
  int64_t episodes = 0;
  if (rt.Memory && rt.Memory->Episodic) episodes = rt.Memory->Episodic->Count();
  logger::Info("[KERNEL] reflector wired to episodic memory", "episodes", episodes);
}

std::unique_ptr<LoopTask> startEvolutionAutoCycle(const Context& ctx,
                                                  const config::EvolutionConfig& cfg,
                                                  evolution::Engine* engine, LoopTiming timing) {
  // Null means no loop: no engine, automatic evolution off, or an interval of zero or less.
  if (engine == nullptr || !cfg.AutoEvolve || cfg.CycleIntervalH <= 0) return nullptr;
  int64_t hours = std::min(cfg.CycleIntervalH, maxCycleIntervalHours);
  // The configured hours, cut to the maximum, count only when the caller set no period. A period
  // of 6 hours with a first delay of zero puts the first pass at hour 6.
  if (timing.period <= Duration(0)) timing.period = std::chrono::hours(hours);
  // No cycle at start: the first comes one full period later.
  if (timing.first <= Duration(0)) timing.first = timing.period;
  auto task = std::make_unique<LoopTask>(ctx, timing, [engine](const Context& c) {
    // A failed cycle is only logged; the loop waits for its next turn.
    if (auto st = engine->RunCycle(c); !st) {
      logger::Warn("[KERNEL] evolution cycle failed", "error", st.error());
    }
  });
  logger::Info("[KERNEL] evolution auto-cycle enabled", "interval_hours", cfg.CycleIntervalH);
  return task;
}

}  // namespace talven::cmd
