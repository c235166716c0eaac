/*
 * Classifies target paths for the evolution engine and converts its proposals, verdicts and
 * records to JSON, with proposals also read back. The path checks look only at the text of a path
 * relative to the tree, and most of them clean it first so that different spellings get the same
 * answer. A record's JSON nests that of its proposal and validation when it has them.
 */
#include "internal/evolution/types.h"

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::evolution {

namespace {

// The path cleaned, without a leading "./".
std::string CleanRel(std::string_view rel) {
  // The prefix tests below rely on this form: "./web/app.ts" would not match "web/" as it stands.
  std::string out = path::Clean(rel);
  while (out.starts_with("./")) out.erase(0, 2);
  return out;
}

}  // namespace

std::string_view SourceExtension(std::string_view target) {
  std::string lower = text::ToLowerASCII(target);
  for (std::string_view ext : kSourceExtensions) {
    // Returns the table's own entry, not a piece of the local lower-case copy, which would dangle
    // after the return.
    if (lower.ends_with(ext)) return ext;
  }
  return "";
}

// Compares in lower case, so "CMakeLists.txt" matches its entry. The folders count only at the top
// of the tree, while the file names count in any folder.
bool IsBuildDescription(std::string_view target) {
  std::string rel = text::ToLowerASCII(CleanRel(target));
  if (rel.starts_with("scripts/") || rel.starts_with(".ci/") || rel == "scripts" || rel == ".ci") {
    return true;
  }
  std::string base = path::Base(rel);
  static constexpr std::string_view kNames[] = {
      "cmakelists.txt", "makefile",          "gnumakefile",         "package.json",
      ".npmrc",         "package-lock.json", "npm-shrinkwrap.json", "yarn.lock",
      "pnpm-lock.yaml", ".yarnrc",           ".yarnrc.yml",         "bun.lockb"};
  for (std::string_view n : kNames) {
    if (base == n) return true;
  }
  if (base.ends_with(".cmake") || base.ends_with(".mk")) return true;
  // Covers variants too, such as "tsconfig.build.json".
  if (base.starts_with("tsconfig") && base.ends_with(".json")) return true;
  // vite.config.ts, vitest.config.mts, postcss.config.cjs ...
  static constexpr std::string_view kScriptEnds[] = {".js", ".cjs", ".mjs", ".ts", ".cts", ".mts"};
  for (std::string_view e : kScriptEnds) {
    // Needs the dot on both sides: "vite.config.ts" matches, a plain "config.ts" does not.
    if (base.ends_with(e) && text::Contains(base, ".config.")) return true;
  }
  return false;
}

bool IsInstalledToolTree(std::string_view rel) {
  std::string clean = CleanRel(rel);
  if (clean == ".tools" || clean.starts_with(".tools/")) return true;
  // Compares whole segments at any depth, so "web/node_modules/x/index.js" matches but
  // "old_node_modules/x" does not.
  for (const std::string& seg : text::Split(clean, "/")) {
    if (seg == "node_modules") return true;
  }
  return false;
}

bool IsConsoleInput(std::string_view rel) { return CleanRel(rel).starts_with("web/"); }

bool NeedsBuildGate(std::string_view rel) {
  std::string clean = CleanRel(rel);
  // These folders are exempt whatever the file type, so this test must come before the others.
  if (clean.starts_with("skills/") || clean.starts_with("data/")) return false;
  // Comes before the Markdown exemption: "web/README.md" needs the gate, "docs/README.md" does
  // not.
  if (IsConsoleInput(clean)) return true;
  return !text::ToLowerASCII(clean).ends_with(".md");
}

json::Object ChangeProposal::ToJSON() const {
  json::Object o;
  o["id"] = id;
  o["timestamp"] = FormatRFC3339Nano(timestamp);
  o["description"] = description;
  o["target_file"] = target_file;
  o["change_type"] = change_type;
  o["patch"] = patch;
  o["reason"] = reason;
  o["status"] = status;
  // The key is written as null when there is no hash, unlike the optional fields of the other two
  // types, which are left out.
  o["target_sha256"] = target_sha256 ? json::Object(*target_sha256) : json::Object(nullptr);
  return o;
}

Result<ChangeProposal> ChangeProposal::FromJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  ChangeProposal p;
  // A bare null gives an empty proposal, not an error, so callers must check the fields they need.
  if (doc->is_null()) return p;
  if (!doc->is_object()) return Fail(json::MistypedValue(*doc, "a change proposal"));
  // Timestamp, status and the target's hash are the engine's to set;
  // whatever the model wrote there is not read.
  struct Field {
    std::string_view key;
    std::string* into;
  } fields[] = {{"id", &p.id},
                {"description", &p.description},
                {"target_file", &p.target_file},
                {"change_type", &p.change_type},
                {"patch", &p.patch},
                {"reason", &p.reason}};
  for (const Field& f : fields) {
    const json::Map* v = json::FindCI(*doc, f.key);
    // Missing and null fields keep their defaults, while a value of another type fails the whole
    // proposal.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Fail(json::MistypedField(*v, f.key, "string"));
    *f.into = v->get<std::string>();
  }
  return p;
}

json::Object ValidationResult::ToJSON() const {
  json::Object o;
  o["proposal_id"] = proposal_id;
  o["compiled"] = compiled;
  o["tests_passed"] = tests_passed;
  if (!regressions.empty()) o["regressions"] = regressions;
  o["score"] = score;
  return o;
}

json::Object EvolutionRecord::ToJSON() const {
  json::Object o;
  o["id"] = id;
  o["timestamp"] = FormatRFC3339Nano(timestamp);
  o["phase"] = phase;
  if (proposal) o["proposal"] = proposal->ToJSON();
  if (validation) o["validation"] = validation->ToJSON();
  o["success"] = success;
  if (!error.empty()) o["error"] = error;
  return o;
}

}  // namespace talven::evolution
