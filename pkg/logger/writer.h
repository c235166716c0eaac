// Byte sinks for log records: standard output and error, a fan-out writer, and
// the rotating log file (rotating_writer.h). Each Write is one record. Sinks
// are called from any thread at once (the logger holds no lock around them)
// and must keep records whole: write each in one call, and lock only what
// the kernel does not already keep whole, so logging threads do not queue
// behind each other's system calls.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace talven::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; returns the bytes written.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Writes to a file descriptor the writer does not own (1 or 2). A record of
// at most PIPE_BUF bytes is one write(2), which the kernel keeps whole on a
// pipe, file or terminal, so such records are written side by side; a longer
// one is written alone.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
  // Guards no member: short records hold it shared, long ones alone, so a
  // long record's several write(2)s are not interleaved with others.
  SharedMutex mu_;
};

std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// Writes each record to every sink in order, stopping at the first that fails.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> sinks) : sinks_(std::move(sinks)) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  std::vector<std::shared_ptr<Writer>> sinks_;
};

}  // namespace talven::logger
