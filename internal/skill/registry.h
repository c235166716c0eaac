// The skill registry: the one in-memory catalogue of installed skills, built
// from the skills folder at start-up, with the enable state kept in
// "skills_state.json". Shared by the agent runtime, the gateway and the
// terminal client; only Install and Remove change the installed set later.
//
// Safe for concurrent use: one mutex guards everything and every public
// operation holds it for its whole duration, file input and output included
// (Install parses its payload before taking it). Nothing here logs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/definition.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace talven::skill {

// The character budget of skill lines that the planner is given.
inline constexpr int kDefaultPromptBudget = 1500;

inline constexpr int64_t kMaxSkillPayloadSize = 20 << 20;
inline constexpr int64_t kMaxSkillMembers = 512;
inline constexpr int64_t kMaxSkillMemberSize = 2 << 20;
inline constexpr int64_t kMaxSkillAssetBytes = 64 << 20;
// Resource files listed for one folder skill.
inline constexpr size_t kMaxDirAssetRefs = 512;

// A file or folder of the skills folder that could not be used.
struct ScanProblem {
  std::string path;
  Error err;
};

// The listing row of a skill.
struct Info {
  Metadata meta;
  bool enabled = false;
  std::string path;  // the definition file
  std::vector<std::string> references;
  std::string source;
  int script_count = 0;           // references under "scripts/"
  bool instruction_only = false;  // ships scripts, of which only the text is usable
};

class Registry;
struct ParsedPackage;  // a parsed upload (install.cpp)

// Creates the skills folder when missing and scans it. Unusable files become
// Problems, not errors.
Result<std::unique_ptr<Registry>> NewRegistry(const std::string& skills_dir);
// NewRegistry, then SetStateFile.
Result<std::unique_ptr<Registry>> NewRegistryWithState(const std::string& skills_dir,
                                                       const std::string& state_path);

class Registry {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Reads the disabled names from path (a missing file disables nothing) and
  // keeps path for later writes.
  Status SetStateFile(const std::string& path);

  std::vector<Metadata> List() const;
  // Sorted by name.
  std::vector<skill::Info> ListInfo() const;
  std::optional<skill::Info> Info(std::string_view name) const;
  // The definition for the agent; refuses disabled skills.
  Result<std::shared_ptr<const Definition>> Load(std::string_view name);
  // The definition whatever the enable state.
  Result<std::shared_ptr<const Definition>> ReadDefinition(std::string_view name);
  std::vector<ScanProblem> Problems() const;
  Status SetEnabled(std::string_view name, bool enabled);

  // The skill block of the planner prompt: enabled skills, the most relevant
  // to `query` first, lines within `budget` characters (0 or less: no budget).
  std::string PromptList(std::string_view query, int budget) const;

  // Installs an upload (a ZIP package, a Markdown text or one JSON definition)
  // all or nothing; returns the installed names, sorted.
  Result<std::vector<std::string>> Install(std::string_view payload);
  Status Remove(std::string_view name);
  // The folder that holds the resource files of an installed package skill.
  std::string AssetDir(std::string_view name) const;

 private:
  struct Entry {
    Metadata meta;
    std::string file_path;
    std::string dir;  // folder skills only
    std::vector<std::string> references;
    std::string source;
  };

  friend Result<std::unique_ptr<Registry>> NewRegistry(const std::string& skills_dir);
  explicit Registry(std::string skills_dir) : skills_dir_(std::move(skills_dir)) {}

  Status Scan() REQUIRES(mu_);
  void ScanSkillDir(const std::string& dir, const std::string& name) REQUIRES(mu_);
  void AddEntry(const Definition& def, std::string dir) REQUIRES(mu_);
  Result<std::shared_ptr<const Definition>> LoadDefLocked(std::string_view name) REQUIRES(mu_);
  Status PersistLocked() REQUIRES(mu_);
  skill::Info InfoLocked(const Entry& e) const REQUIRES(mu_);
  Status InstallDefsLocked(ParsedPackage& pkg) REQUIRES(mu_);
  void RollbackLocked(const ParsedPackage& pkg, const std::vector<std::string>& written)
      REQUIRES(mu_);
  Status RemoveDefinitionFilesLocked(std::string_view name, const Entry& e) REQUIRES(mu_);
  // AssetDir, only for names that pass the name rule; "" otherwise.
  std::string SafeAssetDir(std::string_view name) const;

  const std::string skills_dir_;
  mutable Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const Definition>, std::less<>> cache_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> disabled_ GUARDED_BY(mu_);
  std::string state_path_ GUARDED_BY(mu_);
  std::vector<ScanProblem> problems_ GUARDED_BY(mu_);
};

}  // namespace talven::skill
