// The `daemon` sub-command: options, logger, the data-directory lock, the
// application log file, then startDaemon; the lock and the log file are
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

int parseLogLevel(const std::string& word) {
  if (word == "debug") return logger::kDebug;
  if (word == "warn") return logger::kWarn;
  if (word == "error") return logger::kError;
  return logger::kInfo;
}

int ParseDaemonOptions(const std::vector<std::string>& args, DaemonOptions* opts) {
  FlagSet fs("daemon");
  fs.String("data", opts->dataDir, "data directory");
  fs.String("skills", opts->skillsDir, "skills directory");
  fs.String("plugins", opts->pluginsDir, "plugins directory");
  fs.Int("port", opts->port, "override listen port");
  fs.String("log-level", opts->logLevel, "log level: debug|info|warn|error");
  fs.DurationFlag("drain-timeout", opts->drainTimeout,
                  "grace period for in-flight runs on shutdown (0 = stop immediately)");
  if (int st = fs.ParseCommandLine(args); st >= 0) return st;
  opts->dataDir = fs.GetString("data");
  opts->skillsDir = fs.GetString("skills");
  opts->pluginsDir = fs.GetString("plugins");
  opts->port = fs.GetInt("port");
  opts->logLevel = fs.GetString("log-level");
  opts->drainTimeout = fs.GetDuration("drain-timeout");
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
  const int level = parseLogLevel(opts.logLevel);
  logger::Init(level, logger::Stderr());

  auto lock = fsutil::AcquireDirLock(opts.dataDir);
  if (!lock) {
    logger::Error("[KERNEL] refusing to start", "error", lock.error());
    // Only another instance is helped by stopping it; a bad path is not.
    if (Is(lock.error(), fsutil::ErrDirLocked)) PrintLockHint();
    return 1;
  }
  // While the daemon is still small: the guard keeps a copy of its memory.
  sandbox::StartGuard();
  AppLogFile logFile = setupAppLogging(opts.dataDir, level);
  logger::Info("[KERNEL] talven daemon starting", "version", version, "build_time", buildTime);
  // Holding the lock, no other writer is mid-write: what is left is stale.
  if (int n = fsutil::RemoveStaleTemps(opts.dataDir, {"workspace"}); n > 0) {
    logger::Info("[KERNEL] removed temporary files of interrupted writes", "count", n);
  }

  Status result;
  if (auto watcher = SignalWatcher::Start(); !watcher) {
    result = Fail(watcher.error().Wrap("signals"));
  } else {
    result = startDaemon(opts, **watcher);
  }
  if (!result) logger::Error("[KERNEL] fatal", "error", result.error());
  if (logFile) {
    logger::Init(level, logger::Stderr());
    (void)logFile.Close();
  }
  (void)(*lock)->Release();
  return result ? 0 : 1;
}

}  // namespace talven::cmd
