// The one process-wide set of counters and gauges, and its exposition in the
// Prometheus text format 0.0.4 (sample lines only, every name "talven_...").
// Four series are fed through hooks (policy denials and rewrites, audit records
// written and dropped); every other series is declared and served as 0.
// Safe from any thread: one read-write lock guards every field.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/base/times.h"

namespace talven::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void RecordPolicyDeny(const std::string& kind);
  void RecordPolicyTransform(const std::string& rule);
  void RecordAuditWritten();
  void RecordAuditDropped();

  // The whole exposition body. It is formatted under the shared lock and
  // returned, so writing it to a slow reader never stalls a recording.
  std::string Exposition() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, int64_t> HTTPRequestsTotal;
  std::map<std::string, Duration> HTTPRequestDuration;
  int64_t AgentTasksTotal = 0;
  int64_t AgentTasksSuccess = 0;
  int64_t AgentTasksFailed = 0;
  Duration AgentTaskDuration{0};
  int64_t MemoryWorkingSize = 0;
  int64_t MemoryEpisodicSize = 0;
  int64_t MemorySemanticSize = 0;
  int64_t SkillsLoaded = 0;
  int64_t SkillsExecuted = 0;
  int64_t SkillsFailed = 0;
  int64_t PluginsLoaded = 0;
  int64_t PluginsExecuted = 0;
  int64_t PluginsFailed = 0;
  int64_t MCPServersActive = 0;
  int64_t MCPCallsTotal = 0;
  int64_t MCPCallsFailed = 0;
  int64_t EvolutionCycles = 0;
  int64_t EvolutionProposals = 0;
  int64_t EvolutionDeployed = 0;
  int64_t NetworkPeers = 0;
  double NetworkTrustScore = 0;
  int64_t NetworkBroadcasts = 0;
  std::map<std::string, int64_t> PolicyDenyTotal;
  std::map<std::string, int64_t> PolicyTransformTotal;
  int64_t AuditWrittenTotal = 0;
  int64_t AuditDroppedTotal = 0;
};

// The process-wide instance; the same on every call.
Metrics& Get();

// The six-decimal form of a float, cut (not rounded): 2.675 -> "2.674999".
std::string ftoa(double v);
// Escapes a label value as the exposition format requires (\\, \", \n).
std::string EscapeLabel(std::string_view v);

}  // namespace talven::metrics
