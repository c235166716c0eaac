// The rules of the policy engine: the records of "policy.json", its loading
// and the default rules. Plain values; safe to copy between threads.
//
// "policy.json" is written by hand: keys match field names without regard to
// letter case, unknown keys are ignored, a null leaves a field as it is, and a
// value of the wrong type is an error (the file is then not used).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::policy {

// "allow" and "deny": exact names.
struct ListConfig {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct FilesConfig {
  std::vector<std::string> protected_paths;  // "protected": prefixes that may not be written
  std::vector<std::string> read_protected;   // "read_protected": prefixes that may not be read
};

// "exec"."sandbox": every key optional; limits 0 = default, -1 = none.
struct SandboxConfig {
  std::string mode;  // "off", "required" (also when blank) or "strict"
  int64_t memory_mb = 0;
  int64_t max_processes = 0;
  int64_t cpu_seconds = 0;
};

struct ExecConfig {
  // Absolute program path, compared exactly as written, to its argument
  // patterns ("*" stands for any one argument).
  std::map<std::string, std::vector<std::string>> allow;
  // Further argument pattern lists of a program admitted more than once at
  // run time (RegisterExec): two MCP servers may run one program ("npx")
  // with different arguments. Never read from the file.
  std::map<std::string, std::vector<std::vector<std::string>>> more_args;
  std::vector<std::string> env_allow;  // environment names for children
  std::optional<SandboxConfig> sandbox;
};

// One payload rewrite rule.
struct TransformRule {
  std::string kind;         // the action kind (exact)
  std::string target;       // "" = any; "x*" = prefix x; else exact
  std::string pattern;      // RE2 syntax, matched against the payload bytes
  std::string replacement;  // template with $1, ${name}, $$; "" = "[REDACTED]"
};

struct Config {
  int64_t version = 0;
  ExecConfig exec;
  ListConfig tools, skills, plugins, net;
  FilesConfig files;
  // A caller kind listed here may only ask for the action kinds in its list.
  std::map<std::string, std::vector<std::string>> callers;
  std::vector<TransformRule> transform;
};

// Version 1; no program may start; sandbox "required" with 4096 MB, 64
// processes and 600 CPU seconds; "strategy" may ask only for tool_call and
// plugin_call; nothing else constrained.
Config DefaultConfig();

// Reads "policy.json". A missing file gives DefaultConfig() and the source
// "file_missing"; an unreadable, unparsable or invalid one an error and the
// source "degraded_default" (the caller then runs on DefaultConfig()); else the
// file's rules and "file". `source` is always set.
Result<Config> LoadWithSource(const std::string& path, std::string* source);

// Decodes the text of a policy file (no version check, no defaults).
Result<Config> ParseConfig(std::string_view text);

}  // namespace talven::policy
