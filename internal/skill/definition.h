// A skill as data: its identity (Metadata), declared tools and requirements,
// and its JSON form. A skill definition is either a JSON file or a Markdown
// text turned into the same record (markdown.h).
//
// Values only; a Definition handed out by the registry is shared and must
// only be read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::skill {

extern const Error ErrSkillExists;       // "skill already exists"
extern const Error ErrNoSkillInPayload;  // "no skill definitions in payload"
extern const Error ErrInvalidPayload;    // "invalid skill payload"
extern const Error ErrNotFound;          // "skill not found"
extern const Error ErrDisabled;          // "skill disabled"

struct Metadata {
  std::string name;  // never empty
  std::string description;
  std::string version;
  std::string author;                            // left out of JSON when empty
  std::optional<std::vector<std::string>> tags;  // null in JSON when absent
};

struct ToolDef {
  std::string name;
  std::string description;
  std::optional<json::Map> parameters;  // a free JSON object
};

// MCP servers and secrets a skill needs of the running system.
struct Requires {
  std::vector<std::string> mcp;
  std::vector<std::string> secrets;
  bool Empty() const { return mcp.empty() && secrets.empty(); }
};

struct Definition {
  Metadata meta;
  std::string content;
  std::optional<std::vector<ToolDef>> tools;
  std::optional<std::map<std::string, std::string>> parameters;
  std::vector<std::string> references;   // resource paths with "/", such as scripts/run.sh
  std::string source;                    // "skill_md" for skills made from Markdown
  std::optional<Requires> requirements;  // "requires" in JSON

  // Not part of the JSON form:
  std::string file_path;      // the JSON file, or the SKILL.md of a folder skill
  std::string resource_root;  // folder skills only: the skill's folder
  std::string raw;            // the bytes installation writes as the skill's file

  const std::string& name() const { return meta.name; }

  // Absolute paths of the resource files, for the agent to read. Nothing when
  // there are no references or no place to anchor them; references that
  // would leave the resource root are left out.
  std::vector<std::string> AssetPaths() const;
};

// The JSON form, keys in their fixed order, indented by two blanks.
std::string EncodeDefinition(const Definition& def);

// Reads a JSON definition: keys match without regard to letter case, unknown
// keys are ignored, a value of the wrong type fails the parse, and the name
// must not be empty. `source` becomes the file path and names the input in
// errors; the bytes are kept as the raw form.
Result<Definition> ParseDefinition(std::string_view data, std::string_view source);

}  // namespace talven::skill
