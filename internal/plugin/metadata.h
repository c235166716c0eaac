// A plug-in's self-description: the JSON of its custom section "metadata",
// read from the module's bytes by a section walker of our own (the engine
// does not keep custom sections). Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::plugin {

struct Metadata {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> entrypoints;       // descriptive: calls are not limited to them
  std::vector<std::string> permissions;       // descriptive: not enforced
  std::map<std::string, std::string> config;  // written only when not empty
};

// {"name", "version", "description", "entrypoints", "permissions", "config"}.
json::Object ToJSON(const Metadata& m);

struct CustomSection {
  std::string name;
  std::string_view data;  // points into the module's bytes
};

// The custom sections of a binary module in order; an error when the
// section layout is broken.
Result<std::vector<CustomSection>> CustomSections(std::string_view module);

// The first "metadata" section that decodes as Metadata; {"unknown",
// "0.0.0"} when there is none.
Metadata ExtractMetadata(std::string_view module);

// Decodes one Metadata object (keys matched without regard to case; a
// member of the wrong type fails the whole object).
Result<Metadata> DecodeMetadata(std::string_view json_text);

}  // namespace talven::plugin
