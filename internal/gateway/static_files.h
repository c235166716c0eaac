// The web console's files, embedded in the executable at build time
// (embed_static.cmake writes the table from the console's build folder).
// Read-only data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace talven::gateway::embedded {

struct File {
  std::string_view name;  // relative path with "/" ("index.html", "assets/app.js")
  std::string_view data;
};

// Every embedded file, sorted by name.
std::span<const File> Files();

}  // namespace talven::gateway::embedded
