#include "internal/testutil/log_capture.h"

#include "pkg/base/context.h"
#include "pkg/base/text.h"

namespace talven::testutil {

Result<size_t> LogCapture::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    text_.append(data);
  }
  cv_.notify_all();
  return data.size();
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines = text::Split(Text(), "\n");
  // Every record ends with a line end, so the last piece is empty.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<json::Map> LogCapture::Records() const {
  std::vector<json::Map> out;
  for (const std::string& line : Lines()) {
    auto j = json::Parse(line);
    if (j && j->is_object()) out.push_back(std::move(*j));
  }
  return out;
}

std::vector<json::Map> LogCapture::With(std::string_view msg) const {
  std::vector<json::Map> out;
  for (json::Map& r : Records()) {
    if (r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

int LogCapture::Count(std::string_view msg) const { return static_cast<int>(With(msg).size()); }

bool LogCapture::WaitCount(std::string_view msg, int n, Duration timeout) const {
  // Records are counted on a copy of the text, outside the lock; a write
  // after `seen` was taken ends the wait at once.
  SteadyTime until = SteadyClock::now() + timeout;
  for (;;) {
    size_t seen;
    {
      std::lock_guard lock(mu_);
      seen = text_.size();
    }
    if (Count(msg) >= n) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return text_.size() != seen; })) {
      lock.unlock();
      return Count(msg) >= n;
    }
  }
}

std::shared_ptr<logger::Logger> LogCapture::Logger(int level) {
  std::shared_ptr<logger::Writer> sink = weak_from_this().lock();
  // Not owned by a shared_ptr: an alias that owns nothing.
  if (!sink) sink = std::shared_ptr<logger::Writer>(std::shared_ptr<logger::Writer>{}, this);
  return std::make_shared<logger::Logger>(level, std::move(sink));
}

ScopedLogCapture::ScopedLogCapture(int level) { logger::Init(level, log); }

ScopedLogCapture::~ScopedLogCapture() { logger::Init(logger::kInfo, nullptr); }

}  // namespace talven::testutil
