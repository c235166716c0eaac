// The content index's watch on the workspace's folders: one inotify
// descriptor, a watch per folder (at most max_watches, the user's budget
// being shared by every program), and the folder each watch stands for.
// Folder events come back as changes by path: a file's content or times
// changed, a folder came in; removals and renames show as a path to look at
// again. Events of hidden files are left out; those of hidden folders are
// not (their files are indexed).
//
// Owned by the content index, which serialises every call; not safe for
// concurrent use on its own. ReadPart is static and reads without it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talven::workspace {

// What the events of one path said: its content or times changed, or it is
// a folder that came in (whose files no watch has seen).
struct Change {
  bool content = false;
  bool fresh_dir = false;
};
using Changes = std::map<std::string, Change>;

class FolderWatch {
 public:
  explicit FolderWatch(size_t max_watches);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // A new descriptor without watches, for a walk that watches every folder
  // again; the old one and its queue are dropped.
  void Restart();
  // Past the cap or the kernel's limit changes can no longer all be
  // followed: every watch is given back to the user's budget, and none is
  // taken until the next Restart.
  void GiveUp();
  // Folder events are followed (a descriptor is open).
  bool is_watching() const { return fd_ >= 0; }

  // Watches the folder dir (at abs); gives up when one more is past the
  // cap or the kernel refuses for want of room.
  void Watch(const std::string& dir, const std::string& abs);
  bool Watches(const std::string& dir) const { return dir_wd_.contains(dir); }
  // Stops watching rel and every folder below it.
  void Unwatch(const std::string& rel);

  // Reads at most max_bytes of events (max_bytes of at least one event's
  // largest size) and takes them into changes; true when more may be
  // queued. The queue's length is never asked for: to tell it, the kernel
  // counts every queued event under its lock, which for a full queue takes
  // a millisecond.
  bool Read(size_t max_bytes, Changes* changes, bool* overflow);
  // Reads the whole queue and takes its events into changes.
  void ReadAll(Changes* changes, bool* overflow);

  // A copy of the descriptor for ReadPart, which reads it without the
  // owner's lock (a Restart meanwhile closes only the original); -1 when
  // there is none.
  int Dup() const;
  struct Part {
    std::string bytes;  // whole events
    bool more = false;  // events are still queued
    bool failed = false;
  };
  // Reads up to 16 KiB of events from fd, then closes it.
  static Part ReadPart(int fd);

  // Takes events as read from the queue into changes. *overflow: the queue
  // lost events, or the root itself went, so only a full walk can tell what
  // changed; then none of them is taken. A cut event at the end is not
  // taken.
  void Take(std::string_view bytes, Changes* changes, bool* overflow);

 private:
  void Close();

  const size_t max_watches_;
  int fd_ = -1;
  std::unordered_map<int, std::string> wd_dir_;
  std::map<std::string, int> dir_wd_;
};

}  // namespace talven::workspace
