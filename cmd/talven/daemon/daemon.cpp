// The `daemon` sub-command: options, logger, the data-directory lock, the
// application log file, then StartDaemon; the lock and the log file are
// released when it returns, whichever way.
#include <cstdio>

#include <fmt/format.h>

#include "cmd/talven/build_info.h"
#include "cmd/talven/daemon/daemon.h"
#include "cmd/talven/daemon/data_lock.h"
#include "cmd/talven/entry.h"
#include "internal/fsutil/fsutil.h"
#include "internal/sandbox/sandbox.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/os.h"
#include "pkg/base/times.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"
#include "pkg/process/process.h"

namespace talven::cmd {

int ParseLogLevel(const std::string& word) {
  if (word == "debug") return logger::kDebug;
  if (word == "warn") return logger::kWarn;
  if (word == "error") return logger::kError;
  return logger::kInfo;
}

int ParseDaemonOptions(const std::vector<std::string>& args, DaemonOptions* opts) {
  flags::FlagSet fs("daemon");
  fs.String("data", opts->data_dir, "data directory");
  fs.String("skills", opts->skills_dir, "skills directory");
  fs.String("plugins", opts->plugins_dir, "plugins directory");
  fs.Int("port", opts->port, "override listen port");
  fs.String("log-level", opts->log_level, "log level: debug|info|warn|error");
  fs.DurationFlag("drain-timeout", opts->drain_timeout,
                  "grace period for in-flight runs on shutdown (0 = stop immediately)");
  fs.Int("max-websockets", opts->max_websockets,
         "WebSocket connections open at once at most (more are refused with 503)");
  if (int st = fs.ParseCommandLine(args); st >= 0) return st;
  opts->data_dir = fs.GetString("data");
  opts->skills_dir = fs.GetString("skills");
  opts->plugins_dir = fs.GetString("plugins");
  opts->port = fs.GetInt("port");
  opts->log_level = fs.GetString("log-level");
  opts->drain_timeout = fs.GetDuration("drain-timeout");
  opts->max_websockets = fs.GetInt("max-websockets");
  if (opts->max_websockets <= 0 || opts->max_websockets > 1'000'000) {
    std::fprintf(stderr, "invalid value \"%lld\" for flag -max-websockets: out of range\n%s",
                 static_cast<long long>(opts->max_websockets), fs.Usage().c_str());
    return 2;
  }
  return -1;
}

namespace {

void PrintLockHint() {
  std::fputs(
      "\n"
      "提示：同一个数据目录只能有一个 talven daemon。\n"
      "  换一个数据目录：talven daemon -data <另一个目录>\n"
      "  或先停掉正在使用它的 daemon：前台运行的按 Ctrl+C；作为服务运行的用 systemctl --user stop "
      "talven（系统级服务用 sudo systemctl stop talven）。\n",
      stderr);
}

// Each held stream costs a client socket and a provider connection: the
// usual soft limit of 1,024 runs out at a few hundred.
void LogFileLimit(const Result<process::FileLimit>& limit) {
  if (!limit) {
    logger::Warn("[KERNEL] open file limit unchanged", "error", limit.error());
  } else if (limit->now != limit->before) {
    logger::Info("[KERNEL] open file limit raised", "from", limit->before, "to", limit->now);
  } else if (limit->now < 4096) {
    logger::Warn("[KERNEL] open file limit is low", "limit", limit->now, "hard", limit->hard);
  }
}

// Marks a data folder whose older files were made private, with a line for
// whoever finds it.
constexpr char kPrivateModesMark[] = "private_modes.txt";

// What older versions left open to other users is taken to the owner alone,
// once per data folder: what the daemon writes is private from the start, and
// a walk of every file at every start delays each start by the folder's size.
// The user's files in the workspace are shut off by its folder.
void MakeDataFolderPrivateOnce(const std::string& data_dir) {
  const std::string mark = path::Join(data_dir, kPrivateModesMark);
  if (os::Lstat(mark)) return;
  fsutil::Tightened done = fsutil::MakePrivateTree(data_dir, {"workspace"});
  if (done.changed > 0) {
    logger::Info("[KERNEL] data files made private to their owner", "count", done.changed);
  }
  if (done.linked > 0) {
    logger::Warn("[KERNEL] data files with other names left as they are", "count", done.linked,
                 "first", done.first_linked);
  }
  std::string note = fmt::format(
      "The files and folders of this data folder were made private to their owner at {}.\n"
      "The daemon does this once per data folder; remove this file to have it done again.\n",
      FormatRFC3339(Now()));
  if (auto st = fsutil::WriteFileAtomic(mark, note, fsutil::kPrivateFileMode); !st) {
    logger::Warn("[KERNEL] data folder mark not written, the next start looks again", "path", mark,
                 "error", st.error());
  }
}

}  // namespace

int RunDaemon(const std::vector<std::string>& args) {
  // Before any thread exists: every thread inherits the blocked mask and only
  // the watcher reads the signals.
  BlockStopSignals();
  DaemonOptions opts;
  if (int status = ParseDaemonOptions(args, &opts); status >= 0) return status;
  const int level = ParseLogLevel(opts.log_level);
  logger::Init(level, logger::Stderr());

  auto lock = fsutil::AcquireDirLock(opts.data_dir);
  if (!lock) {
    logger::Error("[KERNEL] refusing to start", "error", lock.error());
    // Only another instance is helped by stopping it; a bad path is not.
    if (Is(lock.error(), fsutil::ErrDirLocked)) PrintLockHint();
    return 1;
  }
  // While the daemon is still small: the guard keeps a copy of its memory.
  sandbox::StartGuard();
  AppLogFile log_file = SetupAppLogging(opts.data_dir, level);
  logger::Info("[KERNEL] talven daemon starting", "version", kVersion, "build_time", kBuildTime);
  LogFileLimit(process::RaiseFileLimit());
  MakeDataFolderPrivateOnce(opts.data_dir);
  RemoveInterruptedWrites(**lock, opts.data_dir);
  if (int n = workspace::RemoveStaleUploads(path::Join(opts.data_dir, "workspace")); n > 0) {
    logger::Info("[KERNEL] removed temporary files of interrupted uploads", "count", n);
  }

  Status result;
  if (auto watcher = SignalWatcher::Start(); !watcher) {
    result = Fail(watcher.error().Wrap("signals"));
  } else {
    result = StartDaemon(opts, **watcher);
  }
  if (!result) logger::Error("[KERNEL] fatal", "error", result.error());
  if (log_file) {
    logger::Init(level, logger::Stderr());
    (void)log_file.Close();
  }
  (void)(*lock)->Release();
  return result ? 0 : 1;
}

}  // namespace talven::cmd
