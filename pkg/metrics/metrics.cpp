#include "pkg/metrics/metrics.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace talven::metrics {

Metrics& Get() {
  static Metrics* global = new Metrics();
  return *global;
}

void Metrics::RecordPolicyDeny(const std::string& kind) {
  std::unique_lock<std::shared_mutex> g(mu_);
  ++PolicyDenyTotal[kind];
}

void Metrics::RecordPolicyTransform(const std::string& rule) {
  std::unique_lock<std::shared_mutex> g(mu_);
  ++PolicyTransformTotal[rule];
}

void Metrics::RecordAuditWritten() {
  std::unique_lock<std::shared_mutex> g(mu_);
  ++AuditWrittenTotal;
}

void Metrics::RecordAuditDropped() {
  std::unique_lock<std::shared_mutex> g(mu_);
  ++AuditDroppedTotal;
}

std::string ftoa(double v) {
  if (v == 0) return "0.000000";
  double m = std::fabs(v);
  auto i = static_cast<int64_t>(m);
  auto frac = static_cast<int64_t>((m - static_cast<double>(i)) * 1000000.0);
  return fmt::format("{}{}.{:06d}", v < 0 ? "-" : "", i, frac);
}

std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Metrics::Exposition() const {
  std::string out;
  out.reserve(2048);
  auto plain = [&out](std::string_view name, int64_t v) { out += fmt::format("{} {}\n", name, v); };
  auto plain_f = [&out](std::string_view name, double v) {
    out += fmt::format("{} {}\n", name, ftoa(v));
  };
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const auto& [ep, n] : HTTPRequestsTotal) {
    out += fmt::format("talven_http_requests_total{{endpoint=\"{}\"}} {}\n", EscapeLabel(ep), n);
  }
  for (const auto& [ep, d] : HTTPRequestDuration) {
    out += fmt::format("talven_http_request_duration_seconds{{endpoint=\"{}\"}} {}\n",
                       EscapeLabel(ep), ftoa(Seconds(d)));
  }
  plain("talven_agent_tasks_total", AgentTasksTotal);
  plain("talven_agent_tasks_success_total", AgentTasksSuccess);
  plain("talven_agent_tasks_failed_total", AgentTasksFailed);
  plain_f("talven_agent_task_duration_seconds", Seconds(AgentTaskDuration));
  plain("talven_memory_working_size", MemoryWorkingSize);
  plain("talven_memory_episodic_size", MemoryEpisodicSize);
  plain("talven_memory_semantic_size", MemorySemanticSize);
  plain("talven_skills_loaded", SkillsLoaded);
  plain("talven_skills_executed_total", SkillsExecuted);
  plain("talven_skills_failed_total", SkillsFailed);
  plain("talven_plugins_loaded", PluginsLoaded);
  plain("talven_plugins_executed_total", PluginsExecuted);
  plain("talven_plugins_failed_total", PluginsFailed);
  plain("talven_mcp_servers_active", MCPServersActive);
  plain("talven_mcp_calls_total", MCPCallsTotal);
  plain("talven_mcp_calls_failed_total", MCPCallsFailed);
  plain("talven_evolution_cycles_total", EvolutionCycles);
  plain("talven_evolution_proposals_total", EvolutionProposals);
  plain("talven_evolution_deployed_total", EvolutionDeployed);
  plain("talven_network_peers", NetworkPeers);
  plain_f("talven_network_trust_score", NetworkTrustScore);
  plain("talven_network_broadcasts_total", NetworkBroadcasts);
  for (const auto& [kind, n] : PolicyDenyTotal) {
    out += fmt::format("talven_policy_deny_total{{kind=\"{}\"}} {}\n", EscapeLabel(kind), n);
  }
  for (const auto& [rule, n] : PolicyTransformTotal) {
    out += fmt::format("talven_policy_transform_total{{rule=\"{}\"}} {}\n", EscapeLabel(rule), n);
  }
  plain("talven_audit_written_total", AuditWrittenTotal);
  plain("talven_audit_dropped_total", AuditDroppedTotal);
  return out;
}

}  // namespace talven::metrics
