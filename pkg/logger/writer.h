// Byte sinks for log records: standard output and error, a fan-out writer, and
// the rotating log file (rotating_writer.h). Each Write is one record; sinks
// must write it in one call so records never interleave.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace talven::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; returns the bytes written.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Writes to a file descriptor the writer does not own (1 or 2).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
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
