// BatchingWriter: records handed to one thread of its own that appends them
// to a sink in batches. The kernel appends to one file one write at a time,
// so threads logging to the same file queue behind each other's system
// calls; here a logging thread only copies its record into a queue. A batch
// is the queued records joined in queue order and written with one call, so
// every record stays whole and the records of each thread keep their order.
//
// Nothing is dropped: the queue holds at most max_queued_bytes (a record
// larger than that still goes in alone), and a thread that finds it full
// waits for room. Flush returns once every record queued before it is with
// the sink; Close writes what is queued (and what waits for room) and stops
// the thread; it does not close the sink.
// A record the sink fails to take is the sink's to report (a rotating file
// notes it and returns it from its Close). Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/mutex.h"
#include "pkg/logger/writer.h"

namespace talven::logger {

inline constexpr size_t kDefaultMaxQueuedBytes = 4 << 20;

class BatchingWriter : public Writer {
 public:
  explicit BatchingWriter(std::shared_ptr<Writer> sink,
                          size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  ~BatchingWriter() override;
  BatchingWriter(const BatchingWriter&) = delete;
  BatchingWriter& operator=(const BatchingWriter&) = delete;

  // Queues the record; "logger: write after close" once closed.
  Result<size_t> Write(std::string_view data) override;
  void Flush();
  void Close();

 private:
  void Run();

  std::shared_ptr<Writer> sink_;
  const size_t max_queued_bytes_;
  Mutex mu_;
  CondVar work_;                                // the writer thread waits here for records
  CondVar room_;                                // logging threads wait here for room or a flush
  std::string queued_ GUARDED_BY(mu_);          // the records not yet taken, joined
  uint64_t queued_total_ GUARDED_BY(mu_) = 0;   // bytes ever queued
  uint64_t written_total_ GUARDED_BY(mu_) = 0;  // bytes ever handed to the sink
  bool writer_idle_ GUARDED_BY(mu_) = false;    // the writer thread waits on work_
  int waiters_ GUARDED_BY(mu_) = 0;             // threads waiting on room_ (for room or a flush)
  int blocked_ GUARDED_BY(mu_) = 0;             // of those, the ones holding a record
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // set by the constructor, joined by Close
};

}  // namespace talven::logger
