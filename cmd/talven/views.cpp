/*
 * Turns the optional agent and compress sections of the configuration into the limits an agent run
 * works with. Each section is parsed first and then resolved into limits. A failure in either step
 * is logged and answered with the defaults, so callers get usable values and no error.
 */
#include "cmd/talven/views.h"

#include "pkg/logger/logger.h"

namespace talven::cmd {

agent::RunBudget AgentBudget(const config::Config& cfg) {
  std::optional<agent::BudgetConfig> section;
  if (cfg.Agent) {
    auto parsed = agent::BudgetConfig::FromJSON(json::ToMap(*cfg.Agent));
    if (!parsed) {
      logger::Warn("invalid agent budget config, falling back to defaults", "error",
                   parsed.error());
      return agent::DefaultRunBudget();
    }
    section = *parsed;
  }
  // An absent section arrives here as an empty optional, not as an error.
  auto budget = agent::BudgetRequirement(section);
  if (!budget) {
    logger::Warn("invalid agent budget config, falling back to defaults", "error", budget.error());
    return agent::DefaultRunBudget();
  }
  return *budget;
}

agent::CompressLimits AgentCompress(const config::Config& cfg) {
  std::optional<agent::CompressConfig> section;
  if (cfg.Compress) {
    auto parsed = agent::CompressConfig::FromJSON(json::ToMap(*cfg.Compress));
    if (!parsed) {
      logger::Warn("invalid compress config, falling back to defaults", "error", parsed.error());
      // One bad field discards the whole section.
      return agent::DefaultCompressLimits();
    }
    section = *parsed;
  }
  auto limits = agent::CompressRequirement(section);
  if (!limits) {
    logger::Warn("invalid compress config, falling back to defaults", "error", limits.error());
    return agent::DefaultCompressLimits();
  }
  return *limits;
}

}  // namespace talven::cmd
