// Test helper for the long-term memory stores: a clock a test moves. Tests
// only.
#pragma once

#include <mutex>

#include "pkg/base/times.h"

namespace talven::memory::lttest {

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
