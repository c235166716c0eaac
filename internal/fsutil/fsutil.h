// File primitives: the one way whole files that must survive a crash are
// written (WriteFileAtomic), files created without ever replacing another
// (WriteTemp, then MoveNoReplace), and the exclusive lock that lets one daemon
// or one in-process terminal client own a data directory (AcquireDirLock).
// Stateless apart from the DirLock object, which one task owns.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace talven::fsutil {

// "数据目录已被另一个实例占用": the data directory is held by another instance.
extern const Error ErrDirLocked;

// Replaces the whole file at path with data and permission bits perm. A reader
// sees the old content or the new, never a part; the folder is created when
// missing and synced after the rename. No temporary file is left behind on any
// failure, and the old content stays intact.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

// Removes the temporary files WriteFileAtomic leaves when the process dies
// mid-write, anywhere under root except the sub-folders named in `skip`
// (the user's own files). Only the holder of root's lock may call it: another
// writer's temporary file would look the same. Returns how many were removed.
int RemoveStaleTemps(const std::string& root, const std::vector<std::string>& skip);

// Writes data to a new hidden temporary file in dir (which must exist) with
// permission bits perm, synced and closed; returns its path. The caller moves
// it into place or removes it.
Result<std::string> WriteTemp(const std::string& dir, std::string_view data, mode_t perm);

// Moves src to dst unless dst exists. Returns 0, or the errno of the failure
// (EEXIST when dst is taken; src is then left in place). Where the file system
// lacks RENAME_NOREPLACE a hard link serves, being create-exclusive too.
int MoveNoReplace(const std::string& src, const std::string& dst);

// Holds "talven.lock" of a data directory. Release (or process end) frees it.
class DirLock {
 public:
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Unlinks the lock file while still holding it, then closes it. Safe twice.
  Status Release();
  const std::string& path() const { return path_; }
  bool held() const { return held_; }

 private:
  friend Result<std::unique_ptr<DirLock>> AcquireDirLock(const std::string& dir);
  DirLock(std::string path, int fd) : path_(std::move(path)), fd_(fd), held_(true) {}
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

// Takes the lock of dir (created when missing). When another process holds it,
// fails with ErrDirLocked wrapped with the absolute folder and the holder line.
Result<std::unique_ptr<DirLock>> AcquireDirLock(const std::string& dir);

}  // namespace talven::fsutil
