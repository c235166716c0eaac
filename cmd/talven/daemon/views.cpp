#include "cmd/talven/daemon/views.h"

#include "pkg/logger/logger.h"

namespace talven::cmd {

agent::RunBudget AgentBudget(const config::Config& cfg) {
  std::optional<agent::BudgetConfig> section;
  if (cfg.agent) {
    auto parsed = agent::BudgetConfig::FromJSON(json::ToMap(*cfg.agent));
    if (!parsed) {
      logger::Warn("invalid agent budget config, falling back to defaults", "error",
                   parsed.error());
      return agent::DefaultRunBudget();
    }
    section = *parsed;
  }
  auto budget = agent::BudgetRequirement(section);
  if (!budget) {
    logger::Warn("invalid agent budget config, falling back to defaults", "error", budget.error());
    return agent::DefaultRunBudget();
  }
  return *budget;
}

agent::CompressLimits AgentCompress(const config::Config& cfg) {
  return agent::CompressLimitsOrDefaults(cfg.compress ? &*cfg.compress : nullptr);
}

}  // namespace talven::cmd
