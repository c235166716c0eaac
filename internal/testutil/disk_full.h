// DiskFull: makes this process's file writes fail past a size, as a full
// disk does (a write that crosses it is cut short, the next one fails with
// EFBIG), until the object goes away. Process-wide: only for tests that
// write no other files while it is in force. Not for concurrent use.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace talven::testutil {

class DiskFull {
 public:
  // Files may grow to `max_file_bytes` at most.
  explicit DiskFull(int64_t max_file_bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = static_cast<rlim_t>(max_file_bytes);
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~DiskFull() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  DiskFull(const DiskFull&) = delete;
  DiskFull& operator=(const DiskFull&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace talven::testutil
