// The records of self-evolution (a change proposal, its validation verdict,
// one entry of the engine's history) and the fixed values of the source tree
// the engine changes. Plain values; safe to copy between threads.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::evolution {

// ---- the source tree the engine evolves ----

// File endings of the tree's source files (compared with the lower-cased
// target): these are syntax-checked and gated by a build.
inline constexpr std::array<std::string_view, 4> kSourceExtensions = {".cpp", ".cc", ".h", ".hpp"};
// The language tag: prefix of syntax regressions, info string of code fences.
inline constexpr std::string_view kLanguageTag = "cpp";
// Its presence in the base directory marks a buildable tree.
inline constexpr std::string_view kModuleFile = "CMakeLists.txt";
// The build program (looked up on the search path) and its exact arguments.
inline constexpr std::string_view kBuildTool = "cmake";
// The build tree the gate builds (relative to the base directory); its
// compile_commands.json also gives the syntax check its flags.
inline constexpr std::string_view kBuildDir = "build";
inline const std::vector<std::string> kBuildArgs = {"--build", std::string(kBuildDir)};

// The source extension target ends with (any letter case), or "".
std::string_view SourceExtension(std::string_view target);
// True for files the build or its tools execute or obey (target relative to
// the base, with "/"): CMakeLists.txt and *.cmake in any folder, makefiles,
// everything under scripts/ and .ci/, and the console's build inputs
// (package.json, lock files, .npmrc, tsconfig*.json, *.config.{js,ts,...}) in
// any folder. A change to one runs outside policy and sandbox at the next
// build, so it always waits for an operator.
bool IsBuildDescription(std::string_view target);
// True for a target (relative to the base, with "/") inside a tree of
// installed tools: any "node_modules" folder (Node resolves packages from
// every one above a script) and the console's Node runtime in ".tools/". The
// build runs what is there and nothing checks it, so evolution never writes
// there.
bool IsInstalledToolTree(std::string_view rel);
// True for a file of the console's tree ("web/"): its build (npm, Vite, tsc)
// reads it.
bool IsConsoleInput(std::string_view rel);
// True for a target the build may read, whose change stays only when the
// build gate passes: everything but what only the running daemon reads
// (skills/, data/) and documents (*.md) outside the console.
bool NeedsBuildGate(std::string_view rel);

// ---- records ----

// Phase
inline constexpr std::string_view kPhaseSense = "sense";
inline constexpr std::string_view kPhaseReflect = "reflect";
inline constexpr std::string_view kPhasePropose = "propose";
inline constexpr std::string_view kPhaseValidate = "validate";
inline constexpr std::string_view kPhaseDeploy = "deploy";

// Status of a proposal ("" for a failure patch not yet queued or deployed).
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusApprovedPending = "approved_pending";
inline constexpr std::string_view kStatusDeployed = "deployed";
// Approved after its target changed: never deployed, out of the queue.
inline constexpr std::string_view kStatusStale = "stale";

// One proposed change of one file; every field is always written in JSON.
struct ChangeProposal {
  std::string id;
  Time timestamp;
  std::string description;
  std::string target_file;  // relative to the base directory, or absolute
  std::string change_type;  // "modify", "add" or "delete"
  std::string patch;        // the whole new content; ignored for "delete"
  std::string reason;
  std::string status;
  // The target as it was validated: the lower-case hex SHA-256 of its bytes,
  // "" when it did not exist. A deploy refuses a target that no longer
  // matches. Set by the engine once the proposal passed validation (null
  // until then, and in proposals made by hand, which deploy unchecked).
  std::optional<std::string> target_sha256;

  json::Object ToJSON() const;
  // Reads the model's JSON object; fails on anything else or a member of the
  // wrong type.
  static Result<ChangeProposal> FromJSON(std::string_view text);
};

// The static verdict on one proposal.
struct ValidationResult {
  std::string proposal_id;
  bool compiled = false;
  bool tests_passed = false;
  std::vector<std::string> regressions;  // left out of JSON when empty
  double score = 0;
  // What the target's SHA-256 was when it was checked ("" for no file); not
  // in JSON: the proposal carries it once it passed.
  std::string target_sha256;

  bool Passed() const { return compiled && tests_passed; }
  json::Object ToJSON() const;
};

// The patch generator's parsed answer for one failure pattern (patch.h).
struct PatchResponse {
  std::string pattern_id;
  std::string description;
  std::string patch_type;  // as the model wrote it
  std::string target_file;
  std::string code_change;  // the complete new content of the target file
  std::string explanation;
  double confidence = 0;
  Time generated_at;
};

// One entry of the engine's history. Proposal is shared with the queue while
// the engine holds it; copies handed out own a copy of the proposal.
struct EvolutionRecord {
  std::string id;
  Time timestamp;
  std::string phase;
  std::shared_ptr<ChangeProposal> proposal;      // left out when absent
  std::shared_ptr<ValidationResult> validation;  // left out when absent
  bool success = false;
  std::string error;  // left out when empty

  json::Object ToJSON() const;
};

}  // namespace talven::evolution
