// The application log file of the daemon (SetupAppLogging).
#include <cstdio>

#include "cmd/talven/daemon/daemon.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/writer.h"

namespace talven::cmd {

// The queue closes before the file because it was built on that file and writes into it. A
// default-constructed AppLogFile has neither, so closing it returns OK.
Status AppLogFile::Close() {
  if (queue) queue->Close();
  return file ? file->Close() : OK();
}

AppLogFile SetupAppLogging(const std::string& data_dir, int level) {
  // A manager of its own: the assembly reads the file again.
  auto mgr = config::Manager::New(data_dir);
  if (!mgr) {
    std::fputs(
        fmt::format("[logger] 读配置失败，日志只写 stderr：{}\n", mgr.error().message()).c_str(),
        stderr);
    return {};
  }
  config::LoggingSettings s = (*mgr)->Get().LoggingSettings();
  // An empty dir setting turns file logging off. Like the other early returns, this leaves before
  // logger::Init, so level is not applied here.
  if (s.dir.empty()) return {};
  std::string dir = path::IsAbs(s.dir) ? s.dir : path::Join(data_dir, s.dir);
  auto w = logger::NewRotatingWriter(logger::RotateOptions{
      .dir = dir, .base = "talven", .max_bytes = s.max_bytes, .keep = s.keep});
  if (!w) {
    logger::Error("[logger] 日志落盘失败，回落只写 stderr", "dir", dir, "error", w.error());
    return {};
  }
  auto queue = std::make_shared<logger::BatchingWriter>(*w);
  std::shared_ptr<logger::Writer> sink = queue;
  if (s.also_stderr) {
    sink = std::make_shared<logger::MultiWriter>(
        std::vector<std::shared_ptr<logger::Writer>>{logger::Stderr(), queue});
  }
  logger::Init(level, sink);
  // The shift turns bytes into whole MiB and rounds down: 10485760 is logged as 10, and anything
  // under 1048576 as 0.
  logger::Info("[logger] 应用日志已落盘并启用内置轮转", "path", path::Join(dir, "talven.log"),
               "max_file_mb", s.max_bytes >> 20, "keep", s.keep, "also_stderr", s.also_stderr);
  return {queue, *w};
}

}  // namespace talven::cmd
