/*
 * Sends records to file descriptors through a loop that finishes partial writes, with the record's
 * length deciding whether the lock is shared or held alone, and passes records on to several
 * sinks.
 */
#include "pkg/logger/writer.h"

#include <limits.h>

#include <unistd.h>

#include <cerrno>

namespace talven::logger {

namespace {

Result<size_t> WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", fd == 1 ? "/dev/stdout" : "/dev/stderr", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

Result<size_t> FdWriter::Write(std::string_view data) {
  if (data.size() <= PIPE_BUF) {
    ReaderLock shared(mu_);
    return WriteAll(fd_, data);
  }
  MutexLock alone(mu_);
  return WriteAll(fd_, data);
}

std::shared_ptr<Writer> Stdout() {
  // One instance per descriptor, so all callers of Stdout share the lock that keeps long records
  // whole.
  static const auto kWriter = std::make_shared<FdWriter>(1);
  return kWriter;
}

std::shared_ptr<Writer> Stderr() {
  static const auto kWriter = std::make_shared<FdWriter>(2);
  return kWriter;
}

Result<size_t> MultiWriter::Write(std::string_view data) {
  for (const auto& s : sinks_) {
    auto r = s->Write(data);
    if (!r) return r;
  }
  return data.size();
}

}  // namespace talven::logger
