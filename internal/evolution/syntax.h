// The syntax check of a C++ source patch: the compiler itself in syntax-only
// mode on the patch written as "patch" + extension in a temporary folder,
// with the tree's root as the include path, under a deadline, a memory limit
// and a minimal environment.
//
// Only diagnostics located in the patch keep their text: an error inside an
// included file is reported by the file's name alone, so a patch cannot read
// a protected file back through the compiler's messages. Stateless; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/times.h"

namespace talven::evolution {

// Memory the compiler may use.
inline constexpr uint64_t kSyntaxCheckMemoryBytes = uint64_t{2} << 30;

struct SyntaxCheck {
  std::string tree_root;  // the include path
  Duration timeout = std::chrono::seconds(60);
  std::string compiler = "c++";  // looked up on the search path
};

// "" when the patch parses; else the message: the first error with the count
// of the others ("patch.cpp:1:7: error: ... (and 2 more errors)"), or why the
// check could not run ("check failed: ...").
std::string CheckCppSyntax(const Context& ctx, std::string_view patch, std::string_view extension,
                           const SyntaxCheck& opts);

// The message of a compiler's diagnostics for the file `file` (exposed for
// tests); "" when they hold no error.
std::string SummarizeDiagnostics(std::string_view diagnostics, std::string_view file);

}  // namespace talven::evolution
