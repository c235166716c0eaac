// The build gate: the tree's build command as a child process in the base
// directory, its standard output and error on one pipe, under a deadline.
#include "internal/evolution/engine.h"
#include "internal/fsutil/fsutil.h"
#include "internal/policy/engine.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"
#include "pkg/process/process.h"

namespace talven::evolution {

namespace {

// The end of the build's output kept for the error text.
constexpr size_t kMaxBuildOutput = 16 << 10;
// How long output left open by a finished build's leftovers is still read.
constexpr Duration kOutputLinger = milliseconds(200);

struct CombinedRun {
  Status err;  // start failure or the context's end
  process::ExitStatus status;
  std::string output;  // the last kMaxBuildOutput bytes
};

// Runs the program to its end with both output streams on one pipe, read by
// the process package's reader (all the build wrote before it ended is
// read, however late its reader runs). The process group is killed when ctx
// ends.
CombinedRun RunCombined(const Context& ctx, process::Options opts) {
  CombinedRun r;
  auto pipe = process::OpenOutputPipe();
  if (!pipe) {
    r.err = Fail(pipe.error());
    return r;
  }
  opts.stdin_io = process::Stdio::Null();
  opts.stdout_io = process::Stdio::Fd(pipe->write.fd());
  opts.stderr_io = process::Stdio::Fd(pipe->write.fd());
  opts.setup.set_process_group = true;
  auto started = process::Process::Start(opts);
  (void)pipe->write.Close();
  if (!started) {
    r.err = Fail(started.error());
    return r;
  }
  process::Process& p = **started;
  Registration reg = ctx.OnCancel([&p] { p.KillTree(); });
  auto captured = process::Capture(p, std::move(pipe->read), kMaxBuildOutput, kOutputLinger,
                                   process::Keep::kLast);
  auto st = p.Wait();
  reg.Reset();
  if (captured) {
    r.output = captured->truncated ? std::string(text::kEllipsis) + captured->data
                                   : std::move(captured->data);
  }
  if (ctx.Done()) {
    r.err = Fail(ctx.Err());
  } else if (!captured) {
    r.err = Fail(captured.error());
  } else if (!st) {
    r.err = Fail(st.error());
  } else {
    r.status = *st;
  }
  return r;
}

// The cache entry that makes a tree embed the placeholder page instead of
// building the console.
constexpr std::string_view kPlaceholderOption = "TALVEN_CONSOLE_PLACEHOLDER:";
constexpr int64_t kMaxCacheBytes = 8 << 20;

// CMake's false constants; every other value is true.
bool CMakeFalse(std::string_view value) {
  std::string v = text::ToUpperASCII(text::TrimSpace(value));
  for (std::string_view f : {"", "0", "OFF", "NO", "FALSE", "N", "IGNORE", "NOTFOUND"}) {
    if (v == f) return true;
  }
  return v.ends_with("-NOTFOUND");
}

// Fails when the build tree in build_dir embeds the placeholder page. A
// tree not configured yet passes here: its build fails on its own.
Status CheckBuildsConsole(const std::string& build_dir) {
  auto cache = fsutil::ReadRegularFile(path::Join(build_dir, "CMakeCache.txt"), kMaxCacheBytes);
  if (!cache && Is(cache.error(), ErrNotExist)) return OK();
  if (!cache) return Fail(cache.error().Wrap("evolution: build gate"));
  for (std::string_view line : text::Split(*cache, "\n")) {
    if (!line.starts_with(kPlaceholderOption)) continue;
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && !CMakeFalse(line.substr(eq + 1))) {
      return Fail(
          "evolution: build gate: the build tree embeds the placeholder page instead of the "
          "console, so it cannot check a console change");
    }
  }
  return OK();
}

}  // namespace

Status Engine::BuildGate(const Context& ctx, bool console) const {
  if (checker_ == nullptr) {
    return Fail("evolution: build gate denied: policy checker not configured (fail-closed)");
  }
  auto tool = search_path_.empty() ? process::LookPath(kBuildTool)
                                   : process::LookPathIn(kBuildTool, search_path_);
  if (!tool) {
    logger::Warn("evolution build gate skipped: " + std::string(kBuildTool) +
                 " toolchain not found");
    return OK();
  }
  if (!os::Stat(path::Join(base_dir_, kModuleFile))) {
    logger::Warn("evolution build gate skipped: no " + std::string(kModuleFile) + " in base dir",
                 "base_dir", base_dir_);
    return OK();
  }
  if (console) {
    if (auto st = CheckBuildsConsole(path::Join(base_dir_, kBuildDir)); !st) return st;
  }
  policy::Action a{.kind = std::string(policy::kExecSpawn),
                   .caller = {.kind = std::string(policy::kCallerEvolution)},
                   .target = *tool,
                   .args = kBuildArgs,
                   .risk = policy::kRiskHigh};
  policy::Decision d = checker_->Check(ctx, a);
  if (!d.allowed) {
    return Fail(Errorf("evolution: build gate denied by policy: {} (rule: {})", d.reason, d.rule));
  }
  process::Options o;
  o.path = *tool;
  o.args = kBuildArgs;
  o.env = process::Environ();
  o.dir = base_dir_;
  auto [run_ctx, cancel] = Context::WithTimeout(ctx, build_timeout_);
  CombinedRun run = RunCombined(run_ctx, std::move(o));
  cancel();
  std::string prefix = std::string(kBuildTool) + " " + kBuildArgs[0];
  std::string out(text::TrimSpace(run.output));
  if (!run.err) {
    return Fail(Wrapf(run.err.error(), "{}: {}: {}", prefix, run.err.error().message(), out));
  }
  if (!run.status.Success()) {
    return Fail(Errorf("{}: {}: {}", prefix, run.status.String(), out));
  }
  return OK();
}

}  // namespace talven::evolution
