// The `daemon` sub-command: options, logger, the data-directory lock, the
// application log file, then StartDaemon; the lock and the log file are
// released when it returns, whichever way.
#include <cstdio>

#include "cmd/talven/build_info.h"
#include "cmd/talven/daemon.h"
#include "cmd/talven/entry.h"
#include "cmd/talven/flags.h"
#include "internal/fsutil/fsutil.h"
#include "internal/sandbox/sandbox.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

int ParseLogLevel(const std::string& word) {
  if (word == "debug") return logger::kDebug;
  if (word == "warn") return logger::kWarn;
  if (word == "error") return logger::kError;
  return logger::kInfo;
}

int ParseDaemonOptions(const std::vector<std::string>& args, DaemonOptions* opts) {
  FlagSet fs("daemon");
  fs.String("data", opts->data_dir, "data directory");
  fs.String("skills", opts->skills_dir, "skills directory");
  fs.String("plugins", opts->plugins_dir, "plugins directory");
  fs.Int("port", opts->port, "override listen port");
  fs.String("log-level", opts->log_level, "log level: debug|info|warn|error");
  fs.DurationFlag("drain-timeout", opts->drain_timeout,
                  "grace period for in-flight runs on shutdown (0 = stop immediately)");
  if (int st = fs.ParseCommandLine(args); st >= 0) return st;
  opts->data_dir = fs.GetString("data");
  opts->skills_dir = fs.GetString("skills");
  opts->plugins_dir = fs.GetString("plugins");
  opts->port = fs.GetInt("port");
  opts->log_level = fs.GetString("log-level");
  opts->drain_timeout = fs.GetDuration("drain-timeout");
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
  // Holding the lock, no other writer is mid-write: what is left is stale.
  if (int n = fsutil::RemoveStaleTemps(opts.data_dir, {"workspace"}); n > 0) {
    logger::Info("[KERNEL] removed temporary files of interrupted writes", "count", n);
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
