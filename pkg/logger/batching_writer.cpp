#include "pkg/logger/batching_writer.h"

#include "pkg/base/thread.h"

namespace talven::logger {

BatchingWriter::BatchingWriter(std::shared_ptr<Writer> sink, size_t max_queued_bytes)
    : sink_(std::move(sink)), max_queued_bytes_(max_queued_bytes) {
  auto t = StartThread("log writer", [this] { Run(); });
  // Without its thread every record goes to the sink at once, in order.
  if (t) thread_ = std::move(*t);
}

BatchingWriter::~BatchingWriter() { Close(); }

Result<size_t> BatchingWriter::Write(std::string_view data) {
  MutexLock lock(mu_);
  if (closed_) return Fail("logger: write after close");
  if (!thread_.joinable()) {
    auto n = sink_->Write(data);
    queued_total_ += data.size();
    written_total_ += data.size();
    return n;
  }
  // Waits for room unless the queue is empty: a record larger than the
  // queue still goes in, alone. A close meanwhile lets it finish: the
  // writer thread stays until every waiting record is in and written.
  while (!queued_.empty() && queued_.size() + data.size() > max_queued_bytes_) {
    ++blocked_;
    ++waiters_;
    room_.Wait(mu_);
    --waiters_;
    --blocked_;
  }
  queued_.append(data);
  queued_total_ += data.size();
  // A wake-up only when the writer thread sleeps: while it is busy it takes
  // this record with the next batch anyway.
  const bool wake = writer_idle_;
  writer_idle_ = false;
  lock.Unlock();
  if (wake) work_.NotifyOne();
  return data.size();
}

void BatchingWriter::Run() {
  std::string batch;
  MutexLock lock(mu_);
  for (;;) {
    while (queued_.empty() && (!closed_ || blocked_ > 0)) {
      writer_idle_ = true;
      work_.Wait(mu_);
    }
    writer_idle_ = false;
    if (queued_.empty()) return;  // closed and drained
    // The two buffers trade places, so neither is allocated again.
    batch.swap(queued_);
    queued_.clear();
    if (blocked_ > 0) room_.NotifyAll();
    lock.Unlock();
    (void)sink_->Write(batch);
    lock.Lock();
    written_total_ += batch.size();
    batch.clear();
    if (waiters_ > 0) room_.NotifyAll();
  }
}

void BatchingWriter::Flush() {
  MutexLock lock(mu_);
  const uint64_t target = queued_total_;
  while (written_total_ < target) {
    ++waiters_;
    room_.Wait(mu_);
    --waiters_;
  }
}

void BatchingWriter::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    writer_idle_ = false;
  }
  work_.NotifyOne();
  if (thread_.joinable()) thread_.join();
}

}  // namespace talven::logger
