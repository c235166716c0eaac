/*
 * Connects the evolution engine to the runtime bundle at assembly and later runs its cycles on a
 * timer. WireEvolution must come first, since the cycle task works on the engine it stores in the
 * graph. A failed recovery or cycle is logged and does not stop the daemon.
 */
#include "cmd/talven/daemon/evolution_wiring.h"

#include <algorithm>

#include "cmd/talven/daemon/daemon.h"
#include "internal/evolution/engine.h"
#include "internal/reflector/reflector.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

namespace {

constexpr int kMinClusterSize = 3;
constexpr Duration kMaxPatternAge = std::chrono::hours(7 * 24);

}  // namespace

void WireEvolution(DaemonApp& app) {
  RuntimeBundle& rt = *app.rt;
  // Made before the engine, which takes its raw pointer; DaemonApp declares the two in the same
  // order, so the engine is destroyed first.
  app.reflector = reflector::NewReflector(
      rt.episodic_view.get(),
      reflector::Config{.min_cluster_size = kMinClusterSize, .max_pattern_age = kMaxPatternAge});
  app.evo_engine = evolution::NewEngineWithReflector(
      rt.model_router.get(), rt.agent.get(), rt.kernel.get(), app.reflector.get(), rt.policy.get());
  bool required = app.cfg.evolution.require_approval;
  app.evo_engine->SetRequireApproval(required);
  logger::Info("[KERNEL] evolution approval gate", "require_approval", required);
  // A deploy cut by a crash is undone before anything else can deploy.
  if (auto st = app.evo_engine->RecoverInterruptedDeploy(); !st) {
    logger::Error("[KERNEL] evolution deploy recovery failed", "error", st.error());
  }
  // Stays 0 in the log line when the bundle has no episodic memory.
  int64_t episodes = 0;
  if (rt.memory && rt.memory->episodic) episodes = rt.memory->episodic->Count();
  logger::Info("[KERNEL] reflector wired to episodic memory", "episodes", episodes);
}

std::unique_ptr<loop::LoopTask> StartEvolutionAutoCycle(const Context& ctx,
                                                        const config::EvolutionConfig& cfg,
                                                        evolution::Engine* engine,
                                                        loop::LoopTiming timing) {
  if (engine == nullptr || !cfg.auto_evolve || cfg.cycle_interval_h <= 0) return nullptr;
  // The cap is 87,600 hours, so a setting of 200,000 becomes 87,600 while 24 stays 24. It applies
  // only if the caller gave no period of its own.
  int64_t hours = std::min(cfg.cycle_interval_h, kMaxCycleIntervalHours);
  if (timing.period <= Duration(0)) timing.period = std::chrono::hours(hours);
  // No cycle at start: the first comes one full period later.
  if (timing.first <= Duration(0)) timing.first = timing.period;
  // The task holds the bare engine pointer, so it must be stopped before the engine is destroyed;
  // Close does that through app.tasks.
  auto task = std::make_unique<loop::LoopTask>(ctx, timing, [engine](const Context& c) {
    if (auto st = engine->RunCycle(c); !st) {
      logger::Warn("[KERNEL] evolution cycle failed", "error", st.error());
    }
  });
  logger::Info("[KERNEL] evolution auto-cycle enabled", "interval_hours", cfg.cycle_interval_h);
  return task;
}

}  // namespace talven::cmd
