// LogCapture: a log sink that keeps every record written to it, so a test can
// read what was logged (as text, as lines, or as parsed JSON records) and
// count the records with a given "msg". ScopedLogCapture installs one as the
// process-wide logger for its lifetime. Discard is a sink that drops all it
// gets, for benchmarks that want records formatted but not kept.
//
// LogCapture is safe from any thread; ScopedLogCapture is meant for one test.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/logger/logger.h"

namespace talven::testutil {

class LogCapture : public logger::Writer, public std::enable_shared_from_this<LogCapture> {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Result<size_t> Write(std::string_view data) override;

  // Everything written so far.
  std::string Text() const;
  // One entry per record, without its line end.
  std::vector<std::string> Lines() const;
  // Every record that is a JSON object, in order.
  std::vector<json::Map> Records() const;
  // The records whose "msg" is exactly msg.
  std::vector<json::Map> With(std::string_view msg) const;
  int Count(std::string_view msg) const;
  // Waits (woken by each write) until at least n records with this "msg"
  // were written; false after the timeout.
  bool WaitCount(std::string_view msg, int n, Duration timeout = std::chrono::seconds(20)) const;

  // A JSON logger writing here. It shares ownership when the capture is held
  // by a shared_ptr; otherwise the capture must outlive it.
  std::shared_ptr<logger::Logger> Logger(int level = logger::kDebug);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

// Installs a capture as the process-wide logger; the destructor puts the
// default (standard output at info) back.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(int level = logger::kDebug);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
};

class Discard : public logger::Writer {
 public:
  Result<size_t> Write(std::string_view data) override { return data.size(); }
};

}  // namespace talven::testutil
