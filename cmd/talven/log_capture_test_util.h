// Captures the process-wide logger's records for one test and restores
// standard output afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::cmd::testing {

class LogCapture : public logger::Writer {
 public:
  LogCapture() = default;
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    text_.append(d);
    return d.size();
  }
  std::vector<json::Map> Records() {
    std::lock_guard lock(mu_);
    std::vector<json::Map> out;
    for (const std::string& line : text::Split(text_, "\n")) {
      auto j = json::Parse(line);
      if (j) out.push_back(std::move(*j));
    }
    return out;
  }
  // The records with this message.
  std::vector<json::Map> With(std::string_view msg) {
    std::vector<json::Map> out;
    for (json::Map& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(std::move(r));
    }
    return out;
  }
  size_t Count() { return Records().size(); }

 private:
  std::mutex mu_;
  std::string text_;
};

// Installs a capture as the process-wide logger for its lifetime.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(int level = logger::kDebug) { logger::Init(level, log); }
  ~ScopedLogCapture() { logger::Init(logger::kInfo, nullptr); }
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
};

}  // namespace talven::cmd::testing
