#include "internal/workspace/folder_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/workspace/listing.h"

namespace talven::workspace {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// What the walker reads of the queue at a time: some 500 events, taken in
// under the index's lock in well under a millisecond.
constexpr size_t kPartBytes = 16 << 10;
// The largest event: its header and a name of NAME_MAX bytes with its NUL.
constexpr size_t kMaxEventBytes = sizeof(struct inotify_event) + NAME_MAX + 1;

struct Got {
  bool more = false;    // another event may be waiting
  bool failed = false;  // an error other than an empty queue
};

// Appends to *out the whole events one read of at most max bytes gives. A
// read leaves out only an event that does not fit the room left, so the
// queue is known to be empty when at least one largest event's room was.
Got ReadEvents(int fd, size_t max, std::string* out) {
  const size_t at = out->size();
  out->resize(at + max);
  ssize_t n;
  do {
    n = ::read(fd, out->data() + at, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    out->resize(at);
    return {.failed = errno != EAGAIN};
  }
  out->resize(at + static_cast<size_t>(n));
  return {.more = static_cast<size_t>(n) + kMaxEventBytes > max};
}

}  // namespace

FolderWatch::FolderWatch(size_t max_watches) : max_watches_(max_watches) {}

FolderWatch::~FolderWatch() { Close(); }

void FolderWatch::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  wd_dir_.clear();
  dir_wd_.clear();
}

void FolderWatch::Restart() {
  Close();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void FolderWatch::GiveUp() { Close(); }

void FolderWatch::Watch(const std::string& dir, const std::string& abs) {
  if (fd_ < 0) return;
  if (wd_dir_.size() >= max_watches_) return GiveUp();
  int wd = ::inotify_add_watch(fd_, abs.c_str(), kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) GiveUp();
    return;
  }
  // The same folder seen under a new name (moved) keeps its descriptor.
  if (auto old = wd_dir_.find(wd); old != wd_dir_.end() && old->second != dir) {
    dir_wd_.erase(old->second);
  }
  wd_dir_[wd] = dir;
  dir_wd_[dir] = wd;
}

void FolderWatch::Unwatch(const std::string& rel) {
  for (auto it = dir_wd_.lower_bound(rel); it != dir_wd_.end();) {
    if (it->first != rel && !it->first.starts_with(rel + "/")) {
      if (it->first > rel + "0") break;  // "0" follows "/": past everything below
      ++it;
      continue;
    }
    if (fd_ >= 0) ::inotify_rm_watch(fd_, it->second);
    wd_dir_.erase(it->second);
    it = dir_wd_.erase(it);
  }
}

bool FolderWatch::Read(size_t max_bytes, Changes* changes, bool* overflow) {
  if (fd_ < 0) return false;
  std::string bytes;
  const Got got = ReadEvents(fd_, max_bytes, &bytes);
  if (got.failed) *overflow = true;
  Take(bytes, changes, overflow);
  return got.more;
}

void FolderWatch::ReadAll(Changes* changes, bool* overflow) {
  if (fd_ < 0) return;
  std::string bytes;
  for (Got got{.more = true}; got.more;) {
    got = ReadEvents(fd_, kPartBytes, &bytes);
    if (got.failed) *overflow = true;
  }
  Take(bytes, changes, overflow);
}

int FolderWatch::Dup() const { return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

FolderWatch::Part FolderWatch::ReadPart(int fd) {
  Part part;
  if (fd < 0) {
    part.failed = true;
    return part;
  }
  const Got got = ReadEvents(fd, kPartBytes, &part.bytes);
  part.more = got.more;
  part.failed = got.failed;
  ::close(fd);
  return part;
}

void FolderWatch::Take(std::string_view bytes, Changes* changes, bool* overflow) {
  // A read gives whole events; a cut one at the end is not taken.
  struct Event {
    int wd;
    uint32_t mask;
    std::string_view name;
  };
  std::vector<Event> events;
  for (size_t off = 0; off + sizeof(struct inotify_event) <= bytes.size();) {
    struct inotify_event ev;
    std::memcpy(&ev, bytes.data() + off, sizeof ev);
    const size_t name_at = off + sizeof ev;
    off = name_at + ev.len;
    if (off > bytes.size()) break;
    // The name is padded with zero bytes to its length.
    std::string_view name = bytes.substr(name_at, ev.len);
    name = name.substr(0, name.find('\0'));
    if ((ev.mask & IN_Q_OVERFLOW) != 0) *overflow = true;
    events.push_back({ev.wd, ev.mask, name});
  }
  // After an overflow (its mark comes last) none of them counts.
  if (*overflow) return;
  for (const Event& ev : events) {
    const std::string_view name = ev.name;
    auto it = wd_dir_.find(ev.wd);
    if (it == wd_dir_.end()) continue;
    if ((ev.mask & IN_IGNORED) != 0) {
      if (auto d = dir_wd_.find(it->second); d != dir_wd_.end() && d->second == ev.wd) {
        dir_wd_.erase(d);
      }
      wd_dir_.erase(it);
      continue;
    }
    if (name.empty()) {
      // The folder itself went; its parent reports that, except for the root.
      if (it->second.empty() && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        *overflow = true;
        return;
      }
      continue;
    }
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (name.starts_with(".") && !is_dir) continue;
    Change& c = (*changes)[JoinRel(it->second, std::string(name))];
    c.content |= (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0;
    c.fresh_dir |= is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  }
}

}  // namespace talven::workspace
