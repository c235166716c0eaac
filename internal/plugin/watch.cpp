/*
 * Turns the kernel's notices about one folder into a bounded queue of events. New opens two
 * descriptors and starts a thread on ReadLoop, which polls both and hands each batch it reads to
 * Deliver, which pushes the events. Close stops that thread through a cancelled context and a
 * wake-up descriptor, joins it, then closes the queue. After an error event the thread ends, but
 * the queue stays open until Close.
 */
#include "internal/plugin/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/os.h"
#include "pkg/base/thread.h"

namespace talven::plugin {

namespace {

// IN_ONLYDIR makes the watch fail on a path that is not a folder.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::New(const std::string& dir) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("create", "inotify", errno));
  if (inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    Error e = ErrnoError("watch", dir, errno);
    close(fd);
    return Fail(e);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = ErrnoError("create", "eventfd", errno);
    close(fd);
    return Fail(e);
  }
  std::unique_ptr<FolderWatcher> w(new FolderWatcher(dir, fd, wake));
  // By now w owns both descriptors, so a failed start closes them through the destructor.
  if (auto st = w->Start(); !st) return Fail(st.error());
  return w;
}

FolderWatcher::FolderWatcher(std::string dir, int inotify_fd, int wake_fd)
    : dir_(std::move(dir)), fd_(inotify_fd), wake_fd_(wake_fd) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

Status FolderWatcher::Start() {
  auto t = StartThread("plugin folder watch", [this] { ReadLoop(); });
  if (!t) return Fail(t.error());
  reader_ = std::move(*t);
  return OK();
}

FolderWatcher::~FolderWatcher() {
  Close();
  close(fd_);
  close(wake_fd_);
}

// Both signals are needed: the cancelled context releases a Push waiting on a full queue, the
// eventfd wakes a poll that has no time-out. Without either one, join could wait forever.
void FolderWatcher::Close() {
  stop_();
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  events_.Close();
}

void FolderWatcher::ReadLoop() {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      events_.Push(stop_ctx_, {FolderEvent::kError, "", ErrnoError("poll", dir_, errno).message()});
      return;
    }
    if (stop_ctx_.Done() || (fds[1].revents & POLLIN)) return;
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      events_.Push(stop_ctx_, {FolderEvent::kError, "", ErrnoError("read", dir_, errno).message()});
      return;
    }
    if (!Deliver(buf, n)) return;
  }
}

// False when the watcher must end (stopped, or the folder itself is gone).
bool FolderWatcher::Deliver(const char* buf, ssize_t n) {
  for (ssize_t off = 0; off < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    FolderEvent out;
    // An overflow record carries no name, so it must be tested before the branch that skips
    // records with len 0.
    if (ev->mask & IN_Q_OVERFLOW) {
      out.kind = FolderEvent::kRescan;
    } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      events_.Push(stop_ctx_, {FolderEvent::kError, "", "watched folder " + dir_ + " is gone"});
      return false;
    } else if (ev->len == 0 || (ev->mask & IN_ISDIR)) {
      continue;
    } else {
      // A rename within the folder gives kRemoved for the old name, then kWritten for the new one.
      out.kind = (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) ? FolderEvent::kWritten
                                                             : FolderEvent::kRemoved;
      out.path = path::Join(dir_, ev->name);
    }
    if (!events_.Push(stop_ctx_, std::move(out))) return false;
  }
  return true;
}

}  // namespace talven::plugin
