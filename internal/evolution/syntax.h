// The syntax check of a C++ source patch: the compiler itself in syntax-only
// mode on the patch written as "patch" + extension in a temporary folder,
// under a deadline, a memory limit and a minimal environment. It parses with
// the include paths, defines, language standard and forced includes of the
// build tree the change is gated on (its compile_commands.json), so a file
// that builds there also passes here; without that file the tree's root
// (and the build's generated headers) are the include path.
//
// Only diagnostics located in the patch keep their text: an error inside an
// included file is reported by the file's name alone, so a patch cannot read
// a protected file back through the compiler's messages. Stateless; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/times.h"

namespace talven::evolution {

// Memory the compiler may use.
inline constexpr uint64_t kSyntaxCheckMemoryBytes = uint64_t{2} << 30;

// Largest compile_commands.json read.
inline constexpr int64_t kMaxCompileCommandsBytes = int64_t{64} << 20;

struct SyntaxCheck {
  std::string tree_root;  // always an include path (after `flags`)
  // Parsing flags of the build ("-I/abs", "-DX=1", "-std=c++23",
  // "-include", "/abs/pch.hxx" ...), from BuildFlagsFor.
  std::vector<std::string> flags;
  // The folder the target lives in: quoted includes relative to it resolve
  // as they would beside the real file.
  std::string target_dir;
  Duration timeout = std::chrono::seconds(60);
  std::string compiler = "c++";  // looked up on the search path
};

// The parsing flags the build in build_dir uses for `target` (an absolute
// path in the tree): those of its own compile command, else of a file in
// its folder (a test file's for a test file), else of the nearest folder
// above it, else of any file of the build. Only include paths (made
// absolute), defines, undefines, the standard and forced includes are kept;
// nothing that would run a program or change where output goes. Without a
// readable compile_commands.json: the build's "generated" folder when there
// is one. Never fails: an unreadable database gives the fallback.
// (-pthread and -fsanitize= are kept too: they only define macros here.)
std::vector<std::string> BuildFlagsFor(const std::string& build_dir, const std::string& target);

// Splits a compile command as a POSIX shell would (blanks, single and double
// quotes, backslash escapes); no expansion of any kind.
std::vector<std::string> SplitCommand(std::string_view command);

// "" when the patch parses; else the message: the first error with the count
// of the others ("patch.cpp:1:7: error: ... (and 2 more errors)"), or why the
// check could not run ("check failed: ...").
std::string CheckCppSyntax(const Context& ctx, std::string_view patch, std::string_view extension,
                           const SyntaxCheck& opts);

// The message of a compiler's diagnostics for the file `file` (exposed for
// tests); "" when they hold no error.
std::string SummarizeDiagnostics(std::string_view diagnostics, std::string_view file);

}  // namespace talven::evolution
