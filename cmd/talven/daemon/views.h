// Defaulted views of the configuration sections that the config package keeps
// as raw JSON because their owners live above it (agent budget and context
// compression). A section that its owner refuses is logged and replaced by
// the defaults. Pure functions of a configuration copy.
#pragma once

#include "internal/agent/context/compress.h"
#include "internal/agent/run/budget.h"
#include "internal/config/config.h"

namespace talven::cmd {

// The run budget of the `agent` section; the defaults when absent or refused
// ("invalid agent budget config, falling back to defaults" {error}).
agent::RunBudget AgentBudget(const config::Config& cfg);

// The compression settings of the `compress` section; the defaults when
// absent or refused ("invalid compress config, falling back to defaults").
agent::CompressLimits AgentCompress(const config::Config& cfg);

}  // namespace talven::cmd
