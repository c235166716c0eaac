/*
 * Renders the policy types as short text and as JSON objects. The text forms build on
 * SandboxRequirement::Describe, and the JSON form of a decision nests that of its sandbox
 * requirement. Optional fields are left out of the JSON when empty, so a reader has to take a
 * missing key as an empty value.
 */
#include "internal/policy/types.h"

#include "pkg/base/base64.h"

namespace talven::policy {

namespace {

std::string Amount(int64_t v, const char* unit) {
  return v > 0 ? fmt::format("{}{}", v, unit) : "n/a";
}

}  // namespace

std::string RiskString(int risk) {
  switch (risk) {
    case kRiskLow:
      return "low";
    case kRiskMedium:
      return "medium";
    case kRiskHigh:
      return "high";
    default:
      return "unknown";
  }
}

// Limits of 4096, 64 and 0 in mode "required" give "sandbox=required(mem=4096MB procs=64
// cpu=n/a)".
std::string SandboxRequirement::Describe() const {
  if (!Enabled()) return "sandbox=off";
  return fmt::format("sandbox={}(mem={} procs={} cpu={})", mode, Amount(limits.memory_mb, "MB"),
                     Amount(limits.max_processes, ""), Amount(limits.cpu_seconds, "s"));
}

// An absent requirement counts as off, unlike an absent config section, which Requirement reads as
// "required".
bool Enabled(const std::optional<SandboxRequirement>& req) { return req && req->Enabled(); }

std::string Describe(const std::optional<SandboxRequirement>& req) {
  return req ? req->Describe() : "sandbox=off";
}

json::Object ToJSON(const SandboxRequirement& r) {
  json::Object limits;
  // Limits are written even when 0, the value for no limit.
  limits["MemoryMB"] = r.limits.memory_mb;
  limits["MaxProcesses"] = r.limits.max_processes;
  limits["CPUSeconds"] = r.limits.cpu_seconds;
  json::Object o;
  o["mode"] = r.mode;
  o["limits"] = std::move(limits);
  return o;
}

json::Object ToJSON(const Action& a) {
  json::Object caller;
  caller["kind"] = a.caller.kind;
  if (!a.caller.id.empty()) caller["id"] = a.caller.id;
  json::Object o;
  o["kind"] = a.kind;
  o["caller"] = std::move(caller);
  o["target"] = a.target;
  if (!a.args.empty()) o["args"] = a.args;
  o["risk"] = a.risk;
  // Base64 lets a payload of arbitrary bytes fit in a JSON string.
  if (!a.payload.empty()) o["payload"] = base64::Encode(a.payload);
  return o;
}

json::Object ToJSON(const Decision& d) {
  json::Object o;
  o["allowed"] = d.allowed;
  if (!d.reason.empty()) o["reason"] = d.reason;
  if (!d.rule.empty()) o["rule"] = d.rule;
  if (d.sandbox) o["sandbox"] = ToJSON(*d.sandbox);
  if (!d.payload.empty()) o["payload"] = base64::Encode(d.payload);
  if (!d.transform_rules.empty()) o["transform_rules"] = d.transform_rules;
  return o;
}

}  // namespace talven::policy
