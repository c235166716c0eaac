#include "pkg/logger/writer.h"

#include <limits.h>

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace talven::logger {

Result<size_t> FdWriter::Write(std::string_view data) {
  std::shared_lock<std::shared_mutex> shared(mu_, std::defer_lock);
  std::unique_lock<std::shared_mutex> alone(mu_, std::defer_lock);
  if (data.size() <= PIPE_BUF) {
    shared.lock();
  } else {
    alone.lock();
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", fd_ == 1 ? "/dev/stdout" : "/dev/stderr", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::shared_ptr<Writer> Stdout() {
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
