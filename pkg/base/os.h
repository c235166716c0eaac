// Thin, error-returning wrappers over the POSIX file system, and path
// manipulation in the style every package expects (lexical Clean, Join, Abs).
// Every descriptor is opened close-on-exec. Errors read "<op> <path>: <cause>"
// and wrap ErrNotExist / ErrExist / ErrPermission where errno says so.
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven::path {

// Lexical clean: collapses "//", "." and resolvable ".." segments; "" -> ".".
std::string Clean(std::string_view p);
std::string Join(std::string_view a, std::string_view b);
template <class... Rest>
std::string Join(std::string_view a, std::string_view b, std::string_view c, Rest&&... rest) {
  return Join(Join(a, b), c, std::forward<Rest>(rest)...);
}
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// True when p holds a NUL byte. No file name can: the system would read the
// name only up to it, so every os function refuses such a path with
// "<op> <path>: invalid argument" (ErrInvalid) before touching anything.
bool HasNul(std::string_view p);
// The cleaned absolute form of p, relative to the working folder.
Result<std::string> Abs(std::string_view p);
// p relative to base, lexically (both cleaned); fails when one is absolute and the other not.
Result<std::string> Rel(std::string_view base, std::string_view target);
// True when target is base or lies beneath it (both cleaned, lexically).
bool IsWithin(std::string_view base, std::string_view target);

}  // namespace talven::path

namespace talven::os {

struct FileInfo {
  std::string name;
  int64_t size = 0;
  mode_t mode = 0;  // full st_mode
  Time mod_time;
  bool is_dir() const;
  bool is_regular() const;
  bool is_symlink() const;
  uint32_t perm() const { return mode & 07777; }
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

Result<std::string> ReadFile(const std::string& path);
// Reads at most `limit` bytes; fails with "...: file too large" past it.
Result<std::string> ReadFileLimit(const std::string& path, int64_t limit);
// Plain (not atomic) write: create or truncate with mode.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
Status MkdirAll(const std::string& path, mode_t mode);
Status Mkdir(const std::string& path, mode_t mode);
Status Remove(const std::string& path);  // file or empty folder
Status RemoveAll(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
Status Chmod(const std::string& path, mode_t mode);
Status Symlink(const std::string& target, const std::string& link);
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
// Entries sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
Result<std::string> Getwd();
Result<std::string> Readlink(const std::string& path);
// Resolves every symbolic link of the path (realpath).
Result<std::string> EvalSymlinks(const std::string& path);
std::string Hostname();
std::string Getenv(const char* name);
// Fsyncs a folder so a rename inside it is durable.
Status SyncDir(const std::string& path);

// An open file descriptor owned by this object (close-on-exec).
class File {
 public:
  File() = default;
  explicit File(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // flags as for open(2); O_CLOEXEC is always added.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0644);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Writes all bytes (retrying short writes); returns bytes written.
  Result<size_t> Write(std::string_view data);
  // One read of up to n bytes; empty at end of file.
  Result<std::string> Read(size_t n);
  Result<std::string> ReadAll(int64_t limit = -1);
  Status Sync();
  Status Truncate(int64_t size);
  Status Seek(int64_t offset);
  Result<FileInfo> Stat() const;
  Status Close();
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace talven::os
