// FolderWatcher: the changes of one folder (not its sub-folders) as a queue
// of events, read from inotify by a thread of its own.
//
// Only finished files are reported: a file closed after writing or moved in
// loads, a file deleted or moved out unloads. Creation and each write of a
// file being copied are not reported, so a half-written file is never seen.
// When the kernel's own queue overflows, one rescan event stands for what
// was lost. The queue holds 50 events; while it is full the reader waits.
//
// Safe from any thread; Close stops the reader (joined) and closes the queue.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/queue.h"

namespace talven::plugin {

inline constexpr size_t kWatchQueueSize = 50;

struct FolderEvent {
  enum Kind { kWritten, kRemoved, kRescan, kError };
  Kind kind = kWritten;
  std::string path;   // the file (kWritten, kRemoved)
  std::string error;  // kError
};

class FolderWatcher {
 public:
  // inotify_init1 fails: "create: ..."; watching the folder fails: "watch: ...".
  static Result<std::unique_ptr<FolderWatcher>> New(const std::string& dir);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  BoundedQueue<FolderEvent>& Events() { return events_; }
  // Safe twice.
  void Close();

 private:
  FolderWatcher(std::string dir, int inotify_fd, int wake_fd);
  Status Start();
  void ReadLoop();
  bool Deliver(const char* buf, ssize_t n);

  const std::string dir_;
  const int fd_;
  const int wake_fd_;
  BoundedQueue<FolderEvent> events_{kWatchQueueSize};
  Context stop_ctx_;
  CancelFunc stop_;
  std::thread reader_;
};

}  // namespace talven::plugin
