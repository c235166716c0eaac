/*
 * Checks the exposition text, label escaping and number format. The tests build their own Metrics
 * objects rather than using the process-wide one, so counts from one test cannot leak into
 * another. Get is checked only for returning the same object twice.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include "pkg/base/text.h"

namespace talven::metrics {
namespace {

// With nothing recorded the labelled maps are empty, so only the unlabelled series remain.
TEST(MetricsTest, FreshSetServesTheTwentyFourPlainLinesInOrder) {
  Metrics m;
  std::string body = m.Exposition();
  // The body ends with a newline, which is removed first so that the split does not add an empty
  // last element.
  auto lines = text::Split(text::TrimSuffix(body, "\n"), "\n");
  std::vector<std::string> want = {
      "talven_agent_tasks_total 0",
      "talven_agent_tasks_success_total 0",
      "talven_agent_tasks_failed_total 0",
      "talven_agent_task_duration_seconds 0.000000",
      "talven_memory_working_size 0",
      "talven_memory_episodic_size 0",
      "talven_memory_semantic_size 0",
      "talven_skills_loaded 0",
      "talven_skills_executed_total 0",
      "talven_skills_failed_total 0",
      "talven_plugins_loaded 0",
      "talven_plugins_executed_total 0",
      "talven_plugins_failed_total 0",
      "talven_mcp_servers_active 0",
      "talven_mcp_calls_total 0",
      "talven_mcp_calls_failed_total 0",
      "talven_evolution_cycles_total 0",
      "talven_evolution_proposals_total 0",
      "talven_evolution_deployed_total 0",
      "talven_network_peers 0",
      "talven_network_trust_score 0.000000",
      "talven_network_broadcasts_total 0",
      "talven_audit_written_total 0",
      "talven_audit_dropped_total 0",
  };
  // Comparing whole vectors pins the names, the order and the number of lines together.
  EXPECT_EQ(lines, want);
}

TEST(MetricsTest, FedSeriesAppearWithEscapedLabels) {
  Metrics m;
  m.RecordPolicyDeny("exec_spawn");
  m.RecordPolicyDeny("exec_spawn");
  m.RecordPolicyDeny("file_write");
  m.RecordPolicyTransform("transform[0]");
  // Holds all three characters that need escaping; the newline must come out as backslash and n,
  // or it would break the sample line in two.
  m.RecordPolicyDeny("odd\"kind\\\n");
  m.RecordAuditWritten();
  m.RecordAuditDropped();
  m.RecordAuditDropped();
  std::string body = m.Exposition();
  // Each expected line includes its newline, so a count of 1 cannot match the start of 10.
  for (const char* line : {"talven_policy_deny_total{kind=\"exec_spawn\"} 2\n",
                           "talven_policy_deny_total{kind=\"file_write\"} 1\n",
                           "talven_policy_deny_total{kind=\"odd\\\"kind\\\\\\n\"} 1\n",
                           "talven_policy_transform_total{rule=\"transform[0]\"} 1\n",
                           "talven_audit_written_total 1\n", "talven_audit_dropped_total 2\n"}) {
    EXPECT_NE(body.find(line), std::string::npos) << line;
  }
  // Labelled deny lines come after the plain series and before the audit pair.
  EXPECT_LT(body.find("talven_network_broadcasts_total"), body.find("talven_policy_deny_total"));
  EXPECT_LT(body.find("talven_policy_transform_total"), body.find("talven_audit_written_total"));
  EXPECT_EQ(&Get(), &Get());
}

// The double nearest to 2.675 lies just below it, so cutting gives 2.674999 where rounding would
// give 2.675000. The -0.5 case checks that the sign survives a whole part of 0.
TEST(MetricsTest, FloatsAreCutToSixDecimals) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0.000000"},         {2.675, "2.674999"}, {1.5, "1.500000"},
               {0.0000001, "0.000000"}, {-0.5, "-0.500000"}, {12.25, "12.250000"}};
  for (const auto& c : cases) EXPECT_EQ(Ftoa(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace talven::metrics
