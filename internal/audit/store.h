// The audit store: an append-only, hash-chained log of governance decisions
// and outward actions, kept as JSON lines in "audit.jsonl" of one folder,
// rotated by size into "audit-<unix nanoseconds>.jsonl" archives of which a
// fixed number is kept.
//
// Appending never waits: events go through a bounded queue to the store's one
// writer thread, and an event that does not fit is counted as dropped. The
// writer alone numbers, seals and writes records, so the chain has one head.
// Query, Verify, Export and Stats read the files without a lock while the
// writer appends and rotates; a half-written last line reads as invalid.
//
// Owned by the daemon; every method is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/record.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/os.h"
#include "pkg/base/queue.h"
#include "pkg/base/times.h"

namespace talven::audit {

inline constexpr int64_t kDefaultMaxFileBytes = 8 << 20;
inline constexpr int kDefaultMaxFiles = 5;
inline constexpr int kDefaultQueueSize = 1024;
inline constexpr int kDefaultQueryLimit = 200;
inline constexpr int kMaxQueryLimit = 1000;
inline constexpr size_t kMaxLineBytes = 1 << 20;
// Each event field is cut to this many bytes (at a character boundary, "…"
// marking the cut), so that even a record whose every byte must be escaped
// stays far below kMaxLineBytes and can always be read back.
inline constexpr size_t kMaxFieldBytes = 16 << 10;

// Told of every record written and every event dropped; called on the writer
// thread and on appending threads, so it must be quick and thread-safe.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void AuditDropped() = 0;
  virtual void AuditWritten() = 0;
};

struct Options {
  std::string dir;             // required
  int64_t max_file_bytes = 0;  // rotation size; 0 or below: 8 MiB
  int max_files = 0;           // archives kept; 0 or below: 5
  int queue_size = 0;          // 0 or below: 1024
  std::shared_ptr<Observer> observer;
  NowFunc now;  // record times and archive names; the system clock when empty
};

struct Stats {
  int64_t files = 0;  // data files
  int64_t bytes = 0;  // their total size
  uint64_t written = 0;
  uint64_t dropped = 0;
  uint64_t seq = 0;  // the last number taken
  json::Object ToJSON() const;
};

struct Filter {
  std::string kind;    // exact; "" = any
  std::string reason;  // exact; "" = any
  Time since{};        // inclusive; zero = unbounded
  Time until{};        // inclusive; zero = unbounded
  int limit = 0;       // 0 or below: 200; above 1000: 1000
  int offset = 0;      // newest matches skipped; negative: 0
};

struct ChainStatus {
  bool ok = false;
  int64_t checked = 0;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  bool truncated = false;
  uint64_t broken_at = 0;
  std::string detail;
  json::Object ToJSON() const;  // zero, false and empty members left out
};

struct ExportResult {
  int64_t bytes = 0;  // copied, also when the copy failed
  Status status;
};

class Store {
 public:
  // Creates the folder (owner only), recovers the chain head from the files,
  // opens "audit.jsonl" (owner only) and starts the writer.
  static Result<std::unique_ptr<Store>> Open(Options opts);
  ~Store();  // Close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Hands the event to the writer without waiting; drops it (counted) when
  // the queue is full; ignores it once closed.
  void Append(Event ev);
  // Stops intake, writes every queued event, flushes and closes the file.
  // Later calls return OK and do nothing.
  Status Close();

  audit::Stats Stats() const;
  // Matching records, newest first.
  Result<std::vector<Record>> Query(Filter f) const;
  // Walks the chain over every data file, oldest first.
  Result<ChainStatus> Verify() const;
  // Every data file, oldest first, byte for byte.
  ExportResult Export(const std::function<Status(std::string_view)>& write) const;
  const std::string& Dir() const { return opts_.dir; }

 private:
  explicit Store(Options opts);
  void Loop();
  void WriteOne(const Event& ev);
  bool OpenCurrent();
  void Rotate();
  void Prune();
  void Dropped();

  Options opts_;
  std::string current_path_;
  mutable SharedMutex mu_;  // closed_ against Append
  bool closed_ GUARDED_BY(mu_) = false;
  BoundedQueue<Event> queue_;
  std::thread writer_;

  // Writer thread only while running; Close after the writer has ended.
  os::File file_;
  int64_t size_ = 0;           // bytes of whole records in the current file
  bool dirty_ = false;         // a write failed part-way: cut back to size_ first
  bool need_newline_ = false;  // the file ends inside a line
  std::string last_hash_;

  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace talven::audit
