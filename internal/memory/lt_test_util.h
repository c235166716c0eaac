// Test helpers for the long-term memory stores: a logger whose records a test
// can count, and a clock a test moves. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory::lttest {

class LogCapture : public logger::Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return data.size();
  }
  // Records whose "msg" is exactly msg.
  int Count(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::string needle = "\"msg\":";
    json::AppendQuoted(&needle, msg);
    int n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::shared_ptr<logger::Logger> Logger() {
    return std::make_shared<logger::Logger>(logger::kDebug, shared_from_this_());
  }

 private:
  std::shared_ptr<logger::Writer> shared_from_this_() {
    return std::shared_ptr<logger::Writer>(std::shared_ptr<logger::Writer>{}, this);
  }
  mutable std::mutex mu_;
  std::string text_;
};

// A clock the test sets and advances; safe from any thread.
class FakeClock {
 public:
  explicit FakeClock(Time start = LocalDate(2024, 5, 1, 12)) : now_(start) {}
  Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  NowFunc Func() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace talven::memory::lttest
