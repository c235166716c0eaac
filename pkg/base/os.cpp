/*
 * Works out paths as plain text and wraps POSIX file calls so that failures come back as values
 * carrying the operation, the path and errno. The path functions never look at the disk, except
 * that Abs asks Getwd for the working folder when its input is relative. File owns one descriptor
 * and closes it when destroyed; ReadFile, WriteFile and SyncDir are built on File::Open and so
 * also meet the faults set by FailOpensForTest, while ReadDir opens its folder directly and does
 * not. Where another call could overwrite errno before it is reported, it is saved first.
 */
#include "pkg/base/os.h"

#include "pkg/base/os_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace talven::path {

// Keeps a stack of segments. ".." removes the last real name, is dropped at the root, and is kept
// at the front of a relative path: "../a/../../b" goes through [.. a], [..], [.. ..] and ends as
// "../../b".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." already on the stack stands for an unknown folder, so a second one cannot cancel it
      // and must be added.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // A relative path that cancels out, such as "a/..", leaves nothing and becomes ".".
  if (out.empty()) return ".";
  return out;
}

// An empty side is left out, so Join("", "b") is "b" and not "/b". An absolute b does not replace
// a: Join("a", "/b") is "a/b".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return Clean(s);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece handed to Clean, so "/a" gives "/"; without it the piece would be
  // empty and give ".". A trailing slash counts as a separator: "a/b/" gives "a/b".
  return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

// Searches backwards and stops at a slash, so a dot in a folder name does not count: "a.d/file"
// has no extension. A name like ".profile" is all extension.
std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  auto wd = os::Getwd();
  if (!wd) return Fail(wd.error());
  return Join(*wd, p);
}

// Drops the leading segments both paths share, then writes one ".." for each segment left in base,
// followed by the rest of target. From "/a/b" to "/a/c/d" one segment is shared, "b" becomes "..",
// and the result is "../c/d".
Result<std::string> Rel(std::string_view base_in, std::string_view target_in) {
  std::string base = Clean(base_in), target = Clean(target_in);
  if (IsAbs(base) != IsAbs(target)) {
    return Fail("Rel: can't make " + target + " relative to " + base);
  }
  if (base == target) return std::string(".");
  // "." has to count as no segments, or it would add a ".." to the result.
  if (base == ".") base.clear();
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto bp = split(base), tp = split(target);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  for (size_t k = common; k < bp.size(); ++k) {
    // Going back up out of a ".." would need the name of the folder it left, which the text does
    // not hold.
    if (bp[k] == "..") return Fail("Rel: can't make " + target + " relative to " + base);
  }
  std::string out;
  for (size_t k = common; k < bp.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < tp.size(); ++k) {
    if (!out.empty()) out += '/';
    out += tp[k];
  }
  return out.empty() ? std::string(".") : out;
}

bool IsWithin(std::string_view base_in, std::string_view target_in) {
  std::string base = Clean(base_in), target = Clean(target_in);
  if (base == target) return true;
  // The root already ends in the slash that the test below looks for after the prefix: in "/etc"
  // the character at index 1 is "e", so the root needs its own case.
  if (base == "/") return IsAbs(target);
  // The slash after the prefix keeps "/database" from counting as part of "/data".
  return target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
         target[base.size()] == '/';
}

}  // namespace talven::path

namespace talven::os {

bool FileInfo::is_dir() const { return S_ISDIR(mode); }
bool FileInfo::is_regular() const { return S_ISREG(mode); }
// Stat follows links and describes what they lead to, so of the two lookups by path only Lstat can
// make this true.
bool FileInfo::is_symlink() const { return S_ISLNK(mode); }

namespace {
FileInfo FromStat(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = path::Base(path);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mod_time = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return fi;
}
}  // namespace

// Closes the descriptor held so far and drops any error from that; call Close first where the
// error matters. The source is left with -1, so its destructor does not close the same number
// again.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
std::atomic<int> failing_opens{0};
std::atomic<int> failing_open_errno{0};
}  // namespace

void FailOpensForTest(int n, int errnum) {
  // The error is stored before the count, so a thread that sees the new count also sees its errno.
  failing_open_errno.store(errnum);
  failing_opens.store(n < 0 ? 0 : n);
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  if (path::HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
  // Each failing open takes one from the count. When another thread changes it first, the exchange
  // reloads n and the loop tries again or ends at 0, so exactly the requested number of opens
  // fail.
  for (int n = failing_opens.load(); n > 0;) {
    if (failing_opens.compare_exchange_weak(n, n - 1)) {
      return Fail(ErrnoError("open", path, failing_open_errno.load()));
    }
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return File(fd, path);
}

// Carries on after a short write: if 4 of 10 bytes go out, the next call starts at byte 4 with 6
// left. On an error, the bytes already written stay in the file.
Result<size_t> File::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::string> File::Read(size_t n) {
  std::string buf(n, '\0');
  for (;;) {
    ssize_t got = ::read(fd_, buf.data(), n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", name_, errno));
    }
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
}

// Reads from the current offset, not from the start of the file. A negative limit means none.
Result<std::string> File::ReadAll(int64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", name_, errno));
    }
    if (got == 0) return out;
    out.append(buf, static_cast<size_t>(got));
    // Tested after appending, so a file of exactly limit bytes passes, and the text held in memory
    // exceeds the limit by at most one buffer.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return Fail("read " + name_ + ": file too large");
    }
  }
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(ErrnoError("sync", name_, errno));
  return OK();
}

Status File::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return Fail(ErrnoError("truncate", name_, errno));
  return OK();
}

Status File::Seek(int64_t offset) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) return Fail(ErrnoError("seek", name_, errno));
  return OK();
}

// Asks the descriptor, so the answer is about the opened file even if its path has since been
// renamed or replaced; the name is still the one given at opening.
Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat", name_, errno));
  return FromStat(name_, st);
}

Status File::Close() {
  if (fd_ < 0) return OK();
  int fd = fd_;
  // Forgotten before the close, so that even a failed close is not repeated: the number may by
  // then belong to a file another thread opened. A second Close returns OK.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close", name_, errno));
  return OK();
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimit(path, -1); }

Result<std::string> ReadFileLimit(const std::string& path, int64_t limit) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  return f->ReadAll(limit);
}

// mode applies only when the file is created, less the umask; an existing file keeps its
// permissions. A failed write leaves the file cut short, since the open has already emptied it.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return Fail(f.error());
  auto w = f->Write(data);
  if (!w) return Fail(w.error());
  // Closed here and not by the destructor, because some file systems report a failed write only at
  // close.
  return f->Close();
}

Status Mkdir(const std::string& path, mode_t mode) {
  if (path::HasNul(path)) return Fail(ErrnoError("mkdir", path, EINVAL));
  if (::mkdir(path.c_str(), mode) != 0) return Fail(ErrnoError("mkdir", path, errno));
  return OK();
}

// Creates missing parents first, by calling itself on Dir(path). stat follows links, so a link to
// a folder counts as that folder.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path::HasNul(path)) return Fail(ErrnoError("mkdir", path, EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OK();
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = path::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    auto st2 = MkdirAll(parent, mode);
    if (!st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // The folder may exist by now: another process made it, or path ended in a slash and the call
    // for the parent "a/b" already made "a/b/".
    if (e == EEXIST && IsDir(path)) return OK();
    return Fail(ErrnoError("mkdir", path, e));
  }
  return OK();
}

Status Remove(const std::string& path) {
  if (path::HasNul(path)) return Fail(ErrnoError("remove", path, EINVAL));
  if (::unlink(path.c_str()) == 0) return OK();
  int e = errno;
  // unlink refuses a folder with EISDIR or EPERM, depending on the system, so rmdir is tried next.
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return OK();
    // ENOTDIR means path was no folder after all, so the error from unlink is the true reason.
    // Others, such as a folder that is not empty, replace it.
    if (errno != ENOTDIR) e = errno;
  }
  return Fail(ErrnoError("remove", path, e));
}

// A missing path counts as removed. The first failure ends the walk, and what was deleted before
// it stays deleted.
Status RemoveAll(const std::string& path) {
  if (path::HasNul(path)) return Fail(ErrnoError("remove", path, EINVAL));
  struct stat st;
  // lstat does not follow links, so a link to a folder is itself unlinked and the folder behind it
  // is kept.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OK();
    return Fail(ErrnoError("remove", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto entries = ReadDir(path);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      auto s = RemoveAll(path::Join(path, e.name));
      if (!s) return s;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("remove", path, errno));
    }
    return OK();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove", path, errno));
  }
  return OK();
}

Status Rename(const std::string& from, const std::string& to) {
  if (path::HasNul(from) || path::HasNul(to)) {
    return Fail(ErrnoError("rename", from + " " + to, EINVAL));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Joining the two names allocates memory, which may change errno.
    int e = errno;
    return Fail(ErrnoError("rename", from + " " + to, e));
  }
  return OK();
}

Status Chmod(const std::string& path, mode_t mode) {
  if (path::HasNul(path)) return Fail(ErrnoError("chmod", path, EINVAL));
  if (::chmod(path.c_str(), mode) != 0) return Fail(ErrnoError("chmod", path, errno));
  return OK();
}

// target is stored as written and need not exist; a relative one is resolved from the folder that
// holds link.
Status Symlink(const std::string& target, const std::string& link) {
  if (path::HasNul(target) || path::HasNul(link)) {
    return Fail(ErrnoError("symlink", target + " " + link, EINVAL));
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Fail(ErrnoError("symlink", target + " " + link, errno));
  }
  return OK();
}

Result<FileInfo> Stat(const std::string& path) {
  if (path::HasNul(path)) return Fail(ErrnoError("stat", path, EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return FromStat(path, st);
}

Result<FileInfo> Lstat(const std::string& path) {
  if (path::HasNul(path)) return Fail(ErrnoError("lstat", path, EINVAL));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return FromStat(path, st);
}

// False for every failure of stat, so a link that leads nowhere, or a path in a folder that may
// not be searched, also counts as absent.
bool Exists(const std::string& path) {
  if (path::HasNul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  if (path::HasNul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  if (path::HasNul(path)) return Fail(ErrnoError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // The descriptor still belongs to this function here, and closing it may change errno. Once
    // fdopendir succeeds, closedir closes both.
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("open", path, e));
  }
  std::vector<DirEntry> out;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{name, false, false};
    unsigned char type = ent->d_type;
    // Some file systems do not report the type. The entry is then looked up relative to the open
    // folder without following links, so a link shows as a link, as DT_LNK would.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e.is_dir = S_ISDIR(st.st_mode);
        e.is_symlink = S_ISLNK(st.st_mode);
      }
    } else {
      e.is_dir = type == DT_DIR;
      e.is_symlink = type == DT_LNK;
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> Getwd() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(ErrnoError("getwd", "", errno));
  return std::string(buf);
}

Result<std::string> Readlink(const std::string& path) {
  if (path::HasNul(path)) return Fail(ErrnoError("readlink", path, EINVAL));
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(ErrnoError("readlink", path, errno));
  // readlink adds no terminating NUL, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

// Every part of the path must exist, or realpath fails; the error names lstat as its operation.
Result<std::string> EvalSymlinks(const std::string& path) {
  if (path::HasNul(path)) return Fail(ErrnoError("lstat", path, EINVAL));
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return Fail(ErrnoError("lstat", path, errno));
  return std::string(buf);
}

std::string Hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "";
  // A name too long for the buffer may be cut without a terminator.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// A variable that is not set and one set to nothing both give "".
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Status SyncDir(const std::string& path) {
  // O_DIRECTORY makes a path that is not a folder fail at the open.
  auto f = File::Open(path, O_RDONLY | O_DIRECTORY);
  if (!f) return Fail(f.error());
  return f->Sync();
}

}  // namespace talven::os
