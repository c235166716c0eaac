#include "internal/evolution/syntax.h"

#include <sys/resource.h>

#include <cstdlib>

#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/process/process.h"

namespace talven::evolution {

namespace {

// The compiler's output is read up to this much.
constexpr size_t kMaxDiagnosticBytes = 1 << 20;

// "file:12:3" -> "file"; a location without a line stays as it is.
std::string_view FileOfLocation(std::string_view loc) {
  for (int i = 0; i < 2; ++i) {
    size_t colon = loc.rfind(':');
    if (colon == std::string_view::npos) break;
    std::string_view tail = loc.substr(colon + 1);
    if (tail.empty() || tail.find_first_not_of("0123456789") != std::string_view::npos) break;
    loc = loc.substr(0, colon);
  }
  return loc;
}

// One error line, as reported: kept whole when located in the patch, else
// reduced to the name of the file it is in.
std::optional<std::string> ErrorOf(std::string_view line, std::string_view file) {
  size_t at = std::string_view::npos;
  for (std::string_view marker : {": error: ", ": fatal error: "}) {
    at = std::min(at, line.find(marker));
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view where = FileOfLocation(line.substr(0, at));
  if (where == file) return std::string(line);
  return "error in included file " + path::Base(where);
}

// A temporary folder removed with everything in it when it goes away.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    if (!path.empty()) (void)os::RemoveAll(path);
  }
};

Result<std::string> MakeScratch() {
  std::string base = os::Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = path::Join(base, "talven-syntax-XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError("mkdtemp", tmpl, errno));
  return tmpl;
}

}  // namespace

std::string SummarizeDiagnostics(std::string_view diagnostics, std::string_view file) {
  std::string first;
  int count = 0;
  for (const std::string& line : text::Split(diagnostics, "\n")) {
    auto err = ErrorOf(line, file);
    if (!err) continue;
    if (count++ == 0) first = std::move(*err);
  }
  if (count == 0) return "";
  if (count == 2) return first + " (and 1 more error)";
  if (count > 2) return fmt::format("{} (and {} more errors)", first, count - 1);
  return first;
}

std::string CheckCppSyntax(const Context& ctx, std::string_view patch, std::string_view extension,
                           const SyntaxCheck& opts) {
  auto compiler = process::LookPath(opts.compiler);
  if (!compiler) return "check failed: " + compiler.error().message();
  auto dir = MakeScratch();
  if (!dir) return "check failed: " + dir.error().message();
  ScratchDir scratch{*dir};
  std::string file = "patch" + std::string(extension);
  if (auto st = os::WriteFile(path::Join(*dir, file), patch, 0600); !st) {
    return "check failed: " + st.error().message();
  }
  process::Options o;
  o.path = *compiler;
  // No caret lines: they would quote lines of included files.
  o.args = {"-std=c++2b",
            "-fsyntax-only",
            "-fno-diagnostics-show-caret",
            "-fdiagnostics-color=never",
            "-I" + opts.tree_root,
            file};
  o.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + *dir};
  o.dir = *dir;
  o.setup.limits.push_back({RLIMIT_AS, kSyntaxCheckMemoryBytes, kSyntaxCheckMemoryBytes});
  auto [run_ctx, cancel] = Context::WithTimeout(ctx, opts.timeout);
  auto out = process::Run(run_ctx, std::move(o), {}, kMaxDiagnosticBytes);
  cancel();
  if (!out) return "check failed: " + out.error().message();
  if (out->status.Success()) return "";
  std::string summary = SummarizeDiagnostics(out->err + "\n" + out->out, file);
  if (summary.empty()) return "check failed: " + out->status.String();
  return summary;
}

}  // namespace talven::evolution
