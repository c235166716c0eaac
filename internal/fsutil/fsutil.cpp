#include "internal/fsutil/fsutil.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "pkg/base/os.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"
#include "pkg/base/times.h"

namespace talven::fsutil {

const Error ErrDirLocked = Error::Sentinel("数据目录已被另一个实例占用");
const Error ErrNotRegular = Error::Sentinel("not a regular file");

namespace {

constexpr char kLockName[] = "talven.lock";
constexpr size_t kHolderReadMax = 256;

constexpr std::string_view kTempPrefix = ".tmp-";

Result<os::File> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name =
        path::Join(dir, fmt::format("{}{}", kTempPrefix, rand::Uint64() % 10000000000ULL));
    auto f = os::File::Open(name, O_RDWR | O_CREAT | O_EXCL, kPrivateFileMode);
    if (f || !Is(f.error(), ErrExist)) return f;
  }
  return Fail("create temp file in " + dir + ": too many collisions");
}

std::string ReadHolder(const std::string& lock_path) {
  auto f = os::File::Open(lock_path, O_RDONLY);
  if (!f) return "无法读取（见 " + lock_path + "）";
  auto bytes = f->Read(kHolderReadMax);
  if (!bytes) return "无法读取（见 " + lock_path + "）";
  std::string_view t = text::TrimSpace(*bytes);
  if (t.empty()) return "未知（见 " + lock_path + "）";
  return std::string(t);
}

// True when fd still refers to the file at path (a releasing holder may have
// unlinked it between our open and our lock).
bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ".tmp-" and up to ten digits: the names CreateTemp makes.
bool IsOurTemp(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  std::string_view digits = name.substr(kTempPrefix.size());
  if (digits.empty() || digits.size() > 10) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The mode of a folder made for a file of mode perm: the owner's, and
// readable and searchable by whoever may read the file, no one else.
mode_t FolderModeFor(mode_t perm) { return kPrivateDirMode | (perm & 044) | ((perm & 044) >> 2); }

// Clears the group and other bits of path when it has any; true when changed.
bool Tighten(const std::string& path, mode_t mode) {
  if ((mode & 077) == 0) return false;
  return static_cast<bool>(os::Chmod(path, mode & ~static_cast<mode_t>(077) & 07777));
}

}  // namespace

Status MakeDataDir(const std::string& dir) {
  if (auto s = os::MkdirAll(dir, kPrivateDirMode); !s) return s;
  if (auto info = os::Stat(dir); info) (void)Tighten(dir, info->mode);
  return OK();
}

namespace {

// Tightens one entry below the root. A file with other names (a hard link,
// perhaps outside the data folder) is left as it is: its mode is the other
// name's too.
void TightenEntry(const std::string& p, Tightened* out) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    if (out->linked++ == 0) out->first_linked = p;
    return;
  }
  if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && Tighten(p, st.st_mode)) ++out->changed;
}

void TightenTree(const std::string& root, const std::vector<std::string>& skip, Tightened* out) {
  // The root may be a link (a data folder on another disk); links below it
  // are left alone.
  auto info = os::Stat(root);
  if (!info || !info->is_dir()) return;
  if (Tighten(root, info->mode)) ++out->changed;
  auto entries = os::ReadDir(root);
  if (!entries) return;
  for (const os::DirEntry& e : *entries) {
    if (e.is_symlink) continue;
    std::string p = path::Join(root, e.name);
    if (e.is_dir && std::find(skip.begin(), skip.end(), e.name) == skip.end()) {
      TightenTree(p, {}, out);
    } else {
      TightenEntry(p, out);
    }
  }
}

}  // namespace

Tightened MakePrivateTree(const std::string& root, const std::vector<std::string>& skip) {
  Tightened out;
  TightenTree(root, skip, &out);
  return out;
}

Result<os::File> OpenRegular(const std::string& path, int flags) {
  auto not_regular = [&] { return Fail(ErrNotRegular.Wrap(fmt::format("open {}", path))); };
  // Looking first spares a device the open itself; a failed look is left to
  // the open, whose error the callers know.
  auto seen = (flags & O_NOFOLLOW) != 0 ? os::Lstat(path) : os::Stat(path);
  if (seen && !seen->is_regular()) return not_regular();
  auto f = os::File::Open(path, O_RDONLY | O_NONBLOCK | flags);
  if (!f) return f;
  // The path may have been replaced since it was looked at.
  auto info = f->Stat();
  if (!info) return Fail(info.error());
  if (!info->is_regular()) return not_regular();
  int fl = ::fcntl(f->fd(), F_GETFL);
  if (fl >= 0) (void)::fcntl(f->fd(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t limit) {
  auto f = OpenRegular(path);
  if (!f) return Fail(f.error());
  return f->ReadAll(limit);
}

int RemoveStaleTemps(const std::string& root, const std::vector<std::string>& skip) {
  auto entries = os::ReadDir(root);
  if (!entries) return 0;
  int removed = 0;
  for (const os::DirEntry& e : *entries) {
    if (e.is_symlink) continue;
    std::string p = path::Join(root, e.name);
    if (e.is_dir) {
      if (std::find(skip.begin(), skip.end(), e.name) == skip.end()) {
        removed += RemoveStaleTemps(p, {});
      }
    } else if (IsOurTemp(e.name) && os::Remove(p)) {
      ++removed;
    }
  }
  return removed;
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t perm) {
  if (path::HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
  std::string dir = path::Dir(path);
  if (auto s = os::MkdirAll(dir, FolderModeFor(perm)); !s) return Fail(s.error());
  auto tmp = CreateTemp(dir);
  if (!tmp) return Fail(tmp.error());
  return AtomicFile(path, std::move(*tmp), perm);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      perm_(o.perm_),
      committed_(o.committed_) {}

AtomicFile::~AtomicFile() {
  if (file_.valid() && !committed_) ::unlink(file_.name().c_str());
}

Status AtomicFile::Write(std::string_view data) {
  auto w = file_.Write(data);
  return w ? OK() : Status(Fail(w.error()));
}

Status AtomicFile::WriteAt(int64_t offset, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(file_.fd(), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write", file_.name(), errno));
    done += static_cast<size_t>(n);
  }
  return OK();
}

Status AtomicFile::Commit() {
  if (committed_ || !file_.valid()) return Fail("commit " + path_ + ": already done");
  if (auto s = file_.Sync(); !s) return s;
  if (::fchmod(file_.fd(), perm_) != 0) return Fail(ErrnoError("chmod", file_.name(), errno));
  if (auto s = os::Rename(file_.name(), path_); !s) return s;
  committed_ = true;
  // The rename is durable only once the folder entry is on disk.
  return os::SyncDir(path::Dir(path_));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  auto f = AtomicFile::Create(path, perm);
  if (!f) return Fail(f.error());
  if (auto s = f->Write(data); !s) return s;
  return f->Commit();
}

Result<std::string> WriteTemp(const std::string& dir, std::string_view data, mode_t perm) {
  auto tmp = CreateTemp(dir);
  if (!tmp) return Fail(tmp.error());
  std::string name = tmp->name();
  Status st = OK();
  if (auto w = tmp->Write(data); !w) st = Fail(w.error());
  if (st) st = tmp->Sync();
  if (st) st = tmp->Close();
  if (st) st = os::Chmod(name, perm);
  if (!st) {
    ::unlink(name.c_str());
    return Fail(st.error());
  }
  return name;
}

int MoveNoReplace(const std::string& src, const std::string& dst) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(src.c_str(), dst.c_str()) != 0) return errno;
  ::unlink(src.c_str());
  return 0;
}

Result<std::unique_ptr<DirLock>> AcquireDirLock(const std::string& dir) {
  if (auto s = MakeDataDir(dir); !s) {
    return Fail(s.error().Wrap(fmt::format("创建数据目录 {}", dir)));
  }
  auto abs = path::Abs(dir);
  if (!abs) return Fail(abs.error().Wrap(fmt::format("解析数据目录 {}", dir)));
  std::string lock_path = path::Join(*abs, kLockName);
  for (int attempt = 0; attempt < 16; ++attempt) {
    // A release removes the file: one already there was left by a holder
    // that did not release it, or is held now.
    auto f = os::File::Open(lock_path, O_RDWR | O_CREAT | O_EXCL, kPrivateFileMode);
    const bool found_left = !f && Is(f.error(), ErrExist);
    if (found_left) f = os::File::Open(lock_path, O_RDWR | O_CREAT, kPrivateFileMode);
    if (!f) return Fail(f.error().Wrap(fmt::format("锁定 {}", lock_path)));
    if (::flock(f->fd(), LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      if (e == EWOULDBLOCK || e == EACCES) {
        std::string holder = ReadHolder(lock_path);
        return Fail(Wrapf(ErrDirLocked, "{}：{}（占用者：{}）", ErrDirLocked, *abs, holder));
      }
      Error err = ErrnoError("flock", lock_path, e);
      return Fail(err.Wrap(fmt::format("锁定 {}", lock_path)));
    }
    if (!SameFile(f->fd(), lock_path)) continue;  // lost a race with a release; try again
    std::string line =
        fmt::format("pid={} host={} since={}\n", ::getpid(), os::Hostname(), FormatRFC3339(Now()));
    // One a crashed holder of an older version left may be open to all.
    (void)::fchmod(f->fd(), kPrivateFileMode);
    (void)f->Truncate(0);
    (void)f->Seek(0);
    (void)f->Write(line);
    return std::unique_ptr<DirLock>(new DirLock(lock_path, f->Release(), found_left));
  }
  return Fail("锁定 " + lock_path + ": lock file keeps being replaced");
}

DirLock::~DirLock() { (void)Release(); }

Status DirLock::Release() {
  if (!held_) return OK();
  held_ = false;
  if (fd_ < 0) {
    ::unlink(path_.c_str());
    return OK();
  }
  // Unlink while the lock is still held, so no newcomer locks a file that is
  // about to disappear.
  ::unlink(path_.c_str());
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
  return OK();
}

}  // namespace talven::fsutil
