/*
 * Counts events in memory and renders all the series as text on request. Recording calls take the
 * lock exclusively for one increment, while Exposition holds it shared for the whole formatting,
 * so one body is a consistent snapshot. Labels are stored raw and escaped only when rendered;
 * floating-point values go through Ftoa, so their form does not depend on a locale or on fmt's
 * defaults.
 */
#include "pkg/metrics/metrics.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace talven::metrics {

// The set is allocated once and never deleted, so code that records during static destruction
// still finds it alive. Initialisation of the local static is thread-safe.
Metrics& Get() {
  static Metrics* global = new Metrics();
  return *global;
}

// The map entry starts at 0 when a kind is first seen, so a labelled series exists only after its
// first event. Each distinct kind keeps an entry for the life of the set.
void Metrics::RecordPolicyDeny(const std::string& kind) {
  MutexLock g(mu_);
  ++policy_deny_total_[kind];
}

void Metrics::RecordPolicyTransform(const std::string& rule) {
  MutexLock g(mu_);
  ++policy_transform_total_[rule];
}

void Metrics::RecordAuditWritten() {
  MutexLock g(mu_);
  ++audit_written_total_;
}

void Metrics::RecordAuditDropped() {
  MutexLock g(mu_);
  ++audit_dropped_total_;
}

// Splits the magnitude into whole and fractional integers and puts the sign in front, since a
// whole part of 0 could not carry it: -0.5 gives 0 and 500000, hence "-0.500000". The value must
// be finite and its whole part must fit int64_t, or the casts are undefined.
std::string Ftoa(double v) {
  if (v == 0) return "0.000000";
  double m = std::fabs(v);
  auto i = static_cast<int64_t>(m);
  auto frac = static_cast<int64_t>((m - static_cast<double>(i)) * 1000000.0);
  return fmt::format("{}{}.{:06d}", v < 0 ? "-" : "", i, frac);
}

// Works in one pass over the input, so a backslash it adds is never escaped again.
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
    out += fmt::format("{} {}\n", name, Ftoa(v));
  };
  // Held until the return, so no recording can fall between two lines of the same body.
  ReaderLock g(mu_);
  // An empty map yields no line at all, and a filled one yields its labels in sorted order. The
  // doubled braces are fmt's form of a literal brace.
  for (const auto& [ep, n] : http_requests_total_) {
    out += fmt::format("talven_http_requests_total{{endpoint=\"{}\"}} {}\n", EscapeLabel(ep), n);
  }
  for (const auto& [ep, d] : http_request_duration_) {
    out += fmt::format("talven_http_request_duration_seconds{{endpoint=\"{}\"}} {}\n",
                       EscapeLabel(ep), Ftoa(Seconds(d)));
  }
  plain("talven_agent_tasks_total", agent_tasks_total_);
  plain("talven_agent_tasks_success_total", agent_tasks_success_);
  plain("talven_agent_tasks_failed_total", agent_tasks_failed_);
  plain_f("talven_agent_task_duration_seconds", Seconds(agent_task_duration_));
  plain("talven_memory_working_size", memory_working_size_);
  plain("talven_memory_episodic_size", memory_episodic_size_);
  plain("talven_memory_semantic_size", memory_semantic_size_);
  plain("talven_skills_loaded", skills_loaded_);
  plain("talven_skills_executed_total", skills_executed_);
  plain("talven_skills_failed_total", skills_failed_);
  plain("talven_plugins_loaded", plugins_loaded_);
  plain("talven_plugins_executed_total", plugins_executed_);
  plain("talven_plugins_failed_total", plugins_failed_);
  plain("talven_mcp_servers_active", mcp_servers_active_);
  plain("talven_mcp_calls_total", mcp_calls_total_);
  plain("talven_mcp_calls_failed_total", mcp_calls_failed_);
  plain("talven_evolution_cycles_total", evolution_cycles_);
  plain("talven_evolution_proposals_total", evolution_proposals_);
  plain("talven_evolution_deployed_total", evolution_deployed_);
  plain("talven_network_peers", network_peers_);
  plain_f("talven_network_trust_score", network_trust_score_);
  plain("talven_network_broadcasts_total", network_broadcasts_);
  for (const auto& [kind, n] : policy_deny_total_) {
    out += fmt::format("talven_policy_deny_total{{kind=\"{}\"}} {}\n", EscapeLabel(kind), n);
  }
  for (const auto& [rule, n] : policy_transform_total_) {
    out += fmt::format("talven_policy_transform_total{{rule=\"{}\"}} {}\n", EscapeLabel(rule), n);
  }
  plain("talven_audit_written_total", audit_written_total_);
  plain("talven_audit_dropped_total", audit_dropped_total_);
  return out;
}

}  // namespace talven::metrics
