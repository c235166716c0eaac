// File primitives: the one way whole files that must survive a crash are
// written (WriteFileAtomic), files created without ever replacing another
// (WriteTemp, then MoveNoReplace), the one way a scan of a folder the user can
// write opens a file (OpenRegular, ReadRegularFile: a pipe or device planted
// there can neither block nor feed the reader), the exclusive lock that lets
// one daemon or one in-process terminal client own a data directory
// (AcquireDirLock), and the rule that what a data directory holds is its
// owner's alone (kPrivateFileMode, kPrivateDirMode, MakeDataDir,
// MakePrivateTree). Stateless apart from the DirLock object, which one task
// owns.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/os.h"

namespace talven::fsutil {

// "数据目录已被另一个实例占用": the data directory is held by another instance.
extern const Error ErrDirLocked;
// "not a regular file": a pipe, socket, device or folder where a file was expected.
extern const Error ErrNotRegular;

// The modes of everything created in a data directory: its owner's alone, as
// it holds keys, conversations, documents and usage. Every store under the
// data directory creates its files and folders with these; there is no
// process-wide umask, since files written elsewhere (the agent's, the
// deployed changes of self-evolution) keep their ordinary modes.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// Creates the data directory with its parents (kPrivateDirMode), or takes an
// existing one to its owner alone (its group and other bits cleared). A
// folder the caller cannot change (not its own) is used as it is.
Status MakeDataDir(const std::string& dir);

// What MakePrivateTree did.
struct Tightened {
  int changed = 0;           // folders and files whose group and other bits it cleared
  int linked = 0;            // files with more than one name, left as they were
  std::string first_linked;  // the first of those
};

// Clears the group and other bits of root and of every folder and regular
// file below it (symbolic links are neither followed nor changed), except
// below the sub-folders of root named in `skip`, which are only tightened
// themselves (the user's own files). A file with more than one name (a hard
// link, which may be outside root) keeps its mode, which is the other
// name's too. Failures are passed over. It walks the whole tree: the daemon
// runs it once per data folder, for what older versions left open.
Tightened MakePrivateTree(const std::string& root, const std::vector<std::string>& skip);

// Opens path read-only when it is a regular file, following symbolic links
// unless `flags` holds O_NOFOLLOW (other open flags may be added too). Anything
// else is refused with "open <path>: not a regular file" (wrapping
// ErrNotRegular) without waiting: the type is looked at before the open, and
// the open itself does not block, so a pipe with no writer cannot hold the
// caller, and the type is checked again on the opened descriptor. Errors of
// the file system read as os::File::Open's do (ErrNotExist for a missing file).
Result<os::File> OpenRegular(const std::string& path, int flags = 0);

// The content of the regular file at path, as os::ReadFileLimit reads it
// (limit < 0: no limit), opened by OpenRegular.
Result<std::string> ReadRegularFile(const std::string& path, int64_t limit = -1);

// Replaces the whole file at path with data and permission bits perm. A reader
// sees the old content or the new, never a part; the folder is created when
// missing (no more open than the file: 0700 for a file of 0600) and synced
// after the rename. No temporary file is left behind on any
// failure, and the old content stays intact.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

// A whole file written piece by piece and put in place at once, as
// WriteFileAtomic does with one piece: the pieces go to a hidden temporary
// file beside path (the folder is created when missing); Commit syncs it,
// sets perm, renames it over path and syncs the folder. A writer dropped
// before Commit, or whose Commit failed, removes its temporary file and
// leaves the old content intact. The descriptor stays open (read-write)
// until the writer ends, so what was written can be mapped after Commit.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& path, mode_t perm);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Write(std::string_view data);
  // Overwrites bytes already written (a header filled in at the end).
  Status WriteAt(int64_t offset, std::string_view data);
  Status Commit();
  int fd() const { return file_.fd(); }

 private:
  AtomicFile(std::string path, os::File tmp, mode_t perm)
      : path_(std::move(path)), file_(std::move(tmp)), perm_(perm) {}
  std::string path_;
  os::File file_;
  mode_t perm_;
  bool committed_ = false;
};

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
  // The lock file was there when the lock was taken: its last holder ended
  // without releasing it (killed, or the machine stopped) and may have left
  // interrupted writes behind (RemoveStaleTemps).
  bool found_left() const { return found_left_; }

 private:
  friend Result<std::unique_ptr<DirLock>> AcquireDirLock(const std::string& dir);
  DirLock(std::string path, int fd, bool found_left)
      : path_(std::move(path)), fd_(fd), held_(true), found_left_(found_left) {}
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
  bool found_left_ = false;
};

// Takes the lock of dir, made the data directory first (MakeDataDir); the
// lock file is its owner's alone. When another process holds it, fails with
// ErrDirLocked wrapped with the absolute folder and the holder line.
Result<std::unique_ptr<DirLock>> AcquireDirLock(const std::string& dir);

}  // namespace talven::fsutil
