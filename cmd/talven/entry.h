// The executable's entry: dispatch on the first argument to the four
// sub-commands, and the version and help answers.
#pragma once

#include <string>
#include <vector>

namespace talven::cmd {

extern const char* const kUsage;

// Returns the process exit status. args excludes the program name.
int Main(const std::vector<std::string>& args);

// The sub-commands; each returns its exit status.
int RunDaemon(const std::vector<std::string>& args);
int RunService(const std::vector<std::string>& args);

}  // namespace talven::cmd
