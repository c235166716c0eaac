#include "internal/evolution/syntax.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>

#include "pkg/base/json.h"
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

// One entry of compile_commands.json: the file (absolute, cleaned) and the
// parsing flags of its command.
struct CompileEntry {
  std::string file;
  std::vector<std::string> flags;
};

// Options whose value may stand in the same word or the next one.
constexpr std::string_view kPathOptions[] = {"-I", "-isystem", "-iquote", "-idirafter", "-include"};
constexpr std::string_view kDefineOptions[] = {"-D", "-U"};

std::string AbsIn(const std::string& dir, std::string_view p) {
  return path::IsAbs(p) ? path::Clean(p) : path::Join(dir, p);
}

// The parsing flags of one command (its first word, the compiler, skipped).
std::vector<std::string> ParsingFlags(const std::vector<std::string>& words,
                                      const std::string& dir) {
  std::vector<std::string> out;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // -pthread and the sanitizers define macros (and keep the build's
    // precompiled header usable).
    if (w.starts_with("-std=") || w == "-pthread" || w.starts_with("-fsanitize=")) {
      out.push_back(w);
      continue;
    }
    bool taken = false;
    for (std::string_view opt : kPathOptions) {
      if (!w.starts_with(opt)) continue;
      std::string value = w.substr(opt.size());
      // "-include" and "-isystem" begin with "-i...": only an exact option
      // name or "-I<path>" counts.
      if (value.empty()) {
        if (i + 1 >= words.size()) break;
        value = words[++i];
      } else if (opt != "-I") {
        continue;
      }
      out.emplace_back(opt);
      out.push_back(AbsIn(dir, value));
      taken = true;
      break;
    }
    if (taken) continue;
    for (std::string_view opt : kDefineOptions) {
      if (!w.starts_with(opt)) continue;
      std::string value = w.substr(opt.size());
      if (value.empty()) {
        if (i + 1 >= words.size()) break;
        value = words[++i];
      }
      out.push_back(std::string(opt) + value);
      break;
    }
  }
  return out;
}

// Reads the build's compile commands; nothing when there are none or they do
// not read.
std::vector<CompileEntry> ReadCompileCommands(const std::string& build_dir) {
  std::vector<CompileEntry> out;
  std::string file = path::Join(build_dir, "compile_commands.json");
  auto f = os::File::Open(file, O_RDONLY | O_NONBLOCK);
  if (!f) return out;
  auto info = f->Stat();
  if (!info || !info->is_regular() || info->size > kMaxCompileCommandsBytes) return out;
  auto data = f->ReadAll(kMaxCompileCommandsBytes);
  if (!data) return out;
  auto doc = json::Parse(*data);
  if (!doc || !doc->is_array()) return out;
  std::map<std::string, std::string> real_dirs;  // folders resolved once
  for (const json::Map& e : *doc) {
    if (!e.is_object()) continue;
    std::string dir = json::GetString(e, "directory").value_or("");
    std::string src = json::GetString(e, "file").value_or("");
    if (dir.empty() || src.empty() || !path::IsAbs(dir)) continue;
    std::vector<std::string> words;
    if (auto it = e.find("arguments"); it != e.end() && it->is_array()) {
      for (const json::Map& a : *it) {
        if (a.is_string()) words.push_back(a.get<std::string>());
      }
    } else if (auto c = e.find("command"); c != e.end() && c->is_string()) {
      words = SplitCommand(c->get<std::string>());
    }
    if (words.empty()) continue;
    std::string abs = AbsIn(dir, src);
    std::string folder = path::Dir(abs);
    auto [it, fresh] = real_dirs.try_emplace(folder);
    if (fresh) it->second = os::EvalSymlinks(folder).value_or(folder);
    out.push_back({path::Join(it->second, path::Base(abs)), ParsingFlags(words, dir)});
  }
  return out;
}

// How many folders above dir the folder `above` lies; none when it is not
// one of dir's ancestors.
std::optional<size_t> LevelsUp(const std::string& dir, const std::string& above) {
  size_t up = 0;
  for (std::string d = dir; d != above; d = path::Dir(d)) {
    if (d == path::Dir(d)) return std::nullopt;  // reached the root
    ++up;
  }
  return up;
}

bool IsTestFile(std::string_view file) {
  std::string base = path::Base(file);
  return base.find("_test.") != std::string::npos;
}

}  // namespace

std::vector<std::string> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < command.size()) {
      cur += command[++i];
    } else if (c == '\'') {
      size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) end = command.size();
      cur.append(command.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        // Inside double quotes a backslash escapes only these.
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) {
          ++i;
        }
        cur += command[i];
      }
    } else {
      cur += c;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> BuildFlagsFor(const std::string& build_dir, const std::string& target) {
  std::vector<CompileEntry> entries = ReadCompileCommands(build_dir);
  if (entries.empty()) {
    std::string generated = path::Join(build_dir, "generated");
    if (os::IsDir(generated)) return {"-I", generated};
    return {};
  }
  const CompileEntry* best = nullptr;
  // Rank: 0 the file itself, 1 a file of its folder with the same kind
  // (test or not), 2 any file of its folder, then 3 + how many folders up.
  size_t best_rank = SIZE_MAX;
  const std::string dir = path::Dir(target);
  const bool test = IsTestFile(target);
  for (const CompileEntry& e : entries) {
    size_t rank;
    if (e.file == target) {
      rank = 0;
    } else {
      std::string edir = path::Dir(e.file);
      if (edir == dir) {
        rank = IsTestFile(e.file) == test ? 1 : 2;
      } else if (auto up = LevelsUp(dir, edir)) {
        rank = 2 + *up;
      } else {
        rank = SIZE_MAX - 1;
      }
    }
    if (rank < best_rank || (rank == best_rank && best != nullptr && e.file < best->file)) {
      best = &e;
      best_rank = rank;
    }
  }
  return best != nullptr ? best->flags : std::vector<std::string>{};
}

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
  // The build's own standard, when it names one, comes later and wins.
  o.args = {"-std=c++2b", "-fsyntax-only", "-fno-diagnostics-show-caret",
            "-fdiagnostics-color=never"};
  o.args.insert(o.args.end(), opts.flags.begin(), opts.flags.end());
  if (!opts.target_dir.empty()) o.args.insert(o.args.end(), {"-iquote", opts.target_dir});
  o.args.push_back("-I" + opts.tree_root);
  o.args.push_back(file);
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
