// The request and verdict records of the policy engine: what an acting
// component is about to do (Action) and whether it may (Decision), with the
// words they are built from. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/sandbox.h"
#include "pkg/base/json.h"

namespace talven::policy {

// ActionKind
inline constexpr std::string_view kToolCall = "tool_call";
inline constexpr std::string_view kSkillCall = "skill_call";
inline constexpr std::string_view kPluginCall = "plugin_call";
inline constexpr std::string_view kNetworkFetch = "network_fetch";
inline constexpr std::string_view kExecSpawn = "exec_spawn";
inline constexpr std::string_view kFileRead = "file_read";
inline constexpr std::string_view kFileWrite = "file_write";

// CallerKind (the plug-in runtime asks with an empty one)
inline constexpr std::string_view kCallerAgent = "agent";
inline constexpr std::string_view kCallerStrategy = "strategy";
inline constexpr std::string_view kCallerMCP = "mcp";
inline constexpr std::string_view kCallerEvolution = "evolution";

// RiskLevel
inline constexpr int kRiskLow = 0;
inline constexpr int kRiskMedium = 1;
inline constexpr int kRiskHigh = 2;
// "low", "medium", "high"; "unknown" for any other level.
std::string RiskString(int risk);

// DenyReason
inline constexpr std::string_view kCallerForbidden = "caller_forbidden";
inline constexpr std::string_view kNotInAllowlist = "not_in_allowlist";
inline constexpr std::string_view kPathProtected = "path_protected";
inline constexpr std::string_view kMalformedTarget = "malformed_target";
inline constexpr std::string_view kArgsMismatch = "args_mismatch";
inline constexpr std::string_view kSandboxUnavailable = "sandbox_unavailable";
inline constexpr std::string_view kEngineError = "engine_error";

// Source: where the rules came from.
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceFileMissing = "file_missing";
inline constexpr std::string_view kSourceDegradedDefault = "degraded_default";
inline bool Degraded(std::string_view source) { return source == kSourceDegradedDefault; }

// Sandbox modes.
inline constexpr std::string_view kModeOff = "off";
inline constexpr std::string_view kModeRequired = "required";
inline constexpr std::string_view kModeStrict = "strict";

struct Caller {
  std::string kind;
  std::string id;  // e.g. the MCP server's name
};

struct Action {
  std::string kind;
  Caller caller;
  std::string target;             // name, host, absolute program path or file path
  std::vector<std::string> args;  // program arguments of an exec_spawn
  int risk = kRiskLow;            // the asker's own rating; no rule reads it
  std::string payload;            // what rewrite rules may rewrite (tool arguments as JSON)
};

// The containment an allowed program start must run under.
struct SandboxRequirement {
  std::string mode;  // "off", "required" or "strict"
  sandbox::Limits limits;

  // Mode other than "off": callers open a domain (strict: demanding every limit).
  bool Enabled() const { return mode != kModeOff; }
  // "sandbox=off", or "sandbox=required(mem=4096MB procs=64 cpu=600s)".
  std::string Describe() const;
};
bool Enabled(const std::optional<SandboxRequirement>& req);
std::string Describe(const std::optional<SandboxRequirement>& req);

struct Decision {
  bool allowed = false;
  std::string reason;                         // a DenyReason; empty when allowed
  std::string rule;                           // the rule that decided
  std::optional<SandboxRequirement> sandbox;  // allowed exec_spawn only
  // The rewritten payload, meaningful when transform_rules is not empty (it
  // may then be empty: the rewrite removed every byte).
  std::string payload;
  std::vector<std::string> transform_rules;  // "transform[<i>]" of the rules that fired
};

// JSON forms, keys as the records name them; bytes are written in base64.
json::Object ToJSON(const Action& a);
json::Object ToJSON(const Decision& d);
json::Object ToJSON(const SandboxRequirement& r);

}  // namespace talven::policy
