// Path forms for the file rules. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace talven::policy {

// The path as the file system will take it: absolute (against the working
// folder), the longest existing leading part resolved through every symbolic
// link and ".." as the kernel does, the rest cleaned lexically. So
// "<data>/workspace/../config.json" and a link inside the workspace that
// points at a protected file both come out as the protected file's path.
std::string CanonicalPath(std::string_view p);

// True when `target` is `prefix` or lies beneath it (both canonical).
bool UnderPrefix(std::string_view target, std::string_view prefix);

}  // namespace talven::policy
