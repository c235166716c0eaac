// RotatingWriter: the size-rotated log file. The current file is <base>.log in
// dir; when it reaches max_bytes it is renamed to <base>-<unix ns>.log and a new
// one is started; only the newest keep archives are kept. Problems met while
// rotating never fail the write that triggered them: they are printed on
// standard error and returned by Close. Safe from any thread: records are
// appended side by side (O_APPEND keeps each write(2) whole), and only
// opening, rotating and closing the file hold the writer alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/os.h"
#include "pkg/logger/writer.h"

namespace talven::logger {

inline constexpr int64_t kDefaultRotateMaxBytes = 64LL * 1024 * 1024;
inline constexpr int kDefaultRotateKeep = 5;
inline constexpr int kMaxKeep = 50;

struct RotateOptions {
  std::string dir;        // required
  std::string base;       // blank means "talven"
  int64_t max_bytes = 0;  // 0 or below: kDefaultRotateMaxBytes
  int keep = 0;           // 0 or below: kDefaultRotateKeep; at most kMaxKeep
};

class RotatingWriter : public Writer {
 public:
  static Result<std::shared_ptr<RotatingWriter>> New(RotateOptions opts);
  // Same, with the rename step and the problem reporter replaced (tests).
  static Result<std::shared_ptr<RotatingWriter>> New(
      RotateOptions opts, std::function<Status(const std::string&, const std::string&)> rename,
      std::function<void(const std::string&)> note_err);

  Result<size_t> Write(std::string_view data) override;
  // Returns the most recent problem of the writer's whole life, if any.
  Status Close();
  std::string Path() const;
  const RotateOptions& options() const { return opts_; }

 private:
  RotatingWriter() = default;
  // The write after the shared path could not take it (no file yet, a
  // failed write): under the lock alone, once the caller let go of its
  // shared hold.
  Result<size_t> WriteAlone(std::string_view data, const talven::Error* failed = nullptr)
      EXCLUDES(mu_);
  bool ReopenLocked() REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);
  void PruneLocked() REQUIRES(mu_);
  void SetErr(const talven::Error& problem) REQUIRES(mu_);
  std::string CurrentPath() const;

  // Shared by appends; held alone to open, rotate or close the file and to
  // note a problem.
  mutable SharedMutex mu_;
  RotateOptions opts_;  // set before the writer is shared
  os::File f_ GUARDED_BY(mu_);
  std::atomic<int64_t> size_{0};  // added to by shared appends
  std::optional<talven::Error> last_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<Status(const std::string&, const std::string&)> rename_;
  std::function<void(const std::string&)> note_err_;
};

inline Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(RotateOptions opts) {
  return RotatingWriter::New(std::move(opts));
}

}  // namespace talven::logger
