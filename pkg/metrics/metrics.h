// The one process-wide set of counters and gauges, and its exposition in the
// Prometheus text format 0.0.4 (sample lines only, every name "talven_...").
// Four series are fed through hooks (policy denials and rewrites, audit records
// written and dropped); every other series is declared and served as 0.
// Safe from any thread: one read-write lock guards every field.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/mutex.h"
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
  mutable SharedMutex mu_;
  std::map<std::string, int64_t> http_requests_total_ GUARDED_BY(mu_);
  std::map<std::string, Duration> http_request_duration_ GUARDED_BY(mu_);
  int64_t agent_tasks_total_ GUARDED_BY(mu_) = 0;
  int64_t agent_tasks_success_ GUARDED_BY(mu_) = 0;
  int64_t agent_tasks_failed_ GUARDED_BY(mu_) = 0;
  Duration agent_task_duration_ GUARDED_BY(mu_){0};
  int64_t memory_working_size_ GUARDED_BY(mu_) = 0;
  int64_t memory_episodic_size_ GUARDED_BY(mu_) = 0;
  int64_t memory_semantic_size_ GUARDED_BY(mu_) = 0;
  int64_t skills_loaded_ GUARDED_BY(mu_) = 0;
  int64_t skills_executed_ GUARDED_BY(mu_) = 0;
  int64_t skills_failed_ GUARDED_BY(mu_) = 0;
  int64_t plugins_loaded_ GUARDED_BY(mu_) = 0;
  int64_t plugins_executed_ GUARDED_BY(mu_) = 0;
  int64_t plugins_failed_ GUARDED_BY(mu_) = 0;
  int64_t mcp_servers_active_ GUARDED_BY(mu_) = 0;
  int64_t mcp_calls_total_ GUARDED_BY(mu_) = 0;
  int64_t mcp_calls_failed_ GUARDED_BY(mu_) = 0;
  int64_t evolution_cycles_ GUARDED_BY(mu_) = 0;
  int64_t evolution_proposals_ GUARDED_BY(mu_) = 0;
  int64_t evolution_deployed_ GUARDED_BY(mu_) = 0;
  int64_t network_peers_ GUARDED_BY(mu_) = 0;
  double network_trust_score_ GUARDED_BY(mu_) = 0;
  int64_t network_broadcasts_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> policy_deny_total_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> policy_transform_total_ GUARDED_BY(mu_);
  int64_t audit_written_total_ GUARDED_BY(mu_) = 0;
  int64_t audit_dropped_total_ GUARDED_BY(mu_) = 0;
};

// The process-wide instance; the same on every call.
Metrics& Get();

// The six-decimal form of a float, cut (not rounded): 2.675 -> "2.674999".
std::string Ftoa(double v);
// Escapes a label value as the exposition format requires (\\, \", \n).
std::string EscapeLabel(std::string_view v);

}  // namespace talven::metrics
