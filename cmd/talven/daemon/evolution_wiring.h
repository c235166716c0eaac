// Self-evolution in the daemon: the failure reflector over episodic memory,
// the evolution engine with its approval gate, and the auto-cycle task.
#pragma once

#include <memory>

#include "cmd/talven/daemon/loops.h"
#include "internal/config/config.h"
#include "pkg/base/context.h"

namespace talven::evolution {
class Engine;
}

namespace talven::cmd {

struct DaemonApp;

// Longer cycle periods are cut to this (nothing would run anyway).
inline constexpr int64_t kMaxCycleIntervalHours = 10 * 365 * 24;

// Builds the reflector (episodes of the last 7 days, groups of 3) and the
// engine over the runtime bundle, sets its approval gate from the start-up
// snapshot and logs both. Never fails.
void WireEvolution(DaemonApp& app);

// Starts the auto-cycle when auto_evolve is set and the period is positive:
// RunCycle one full period after the start, then once every period; a failed
// cycle is logged. Null (nothing logged) otherwise. timing.first/period
// replace the configured period (tests).
std::unique_ptr<loop::LoopTask> StartEvolutionAutoCycle(
    const Context& ctx, const config::EvolutionConfig& cfg, evolution::Engine* engine,
    loop::LoopTiming timing = {.first = Duration(0)});

}  // namespace talven::cmd
