// What one look at the workspace tree tells the content index: a file's
// stat, one folder as read, and the index's spelling of paths (relative to
// the root, "/" between elements, "" for the root itself) with the walk's
// order among them. Plain values and functions; no state.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talven::workspace {

// What stat tells of a file; Same: unchanged as far as stat can tell.
struct FileStat {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t ino = 0;
  mode_t mode = 0;

  static FileStat Of(const struct stat& st);
  // The entry at abs itself (a link is not followed); none when it is gone.
  static std::optional<FileStat> Lstat(const std::string& abs);
  bool Same(const FileStat& o) const {
    return size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && ino == o.ino;
  }
};

// One folder as read: its regular, non-hidden files with what stat told, in
// the byte order of their names (as SQLite orders them), and the names of
// its sub-folders, hidden ones included. too_big: it holds more than
// max_entries entries, and nothing was stat-ed.
struct Listing {
  bool ok = false;
  bool too_big = false;
  std::vector<std::pair<std::string, FileStat>> files;
  std::vector<std::string> dirs;
};

// Reads the folder at abs and stats its files; symbolic links are left out.
Listing ListDir(const std::string& abs, size_t max_entries = SIZE_MAX);

std::string JoinRel(const std::string& dir, const std::string& name);
// The folder and the name of rel.
std::pair<std::string, std::string> SplitRel(const std::string& rel);
// Walk order: paths compared element by element in byte order, which is the
// byte order of the whole path with "/" ranked below every other byte.
bool WalkLess(const std::string& a, const std::string& b);

}  // namespace talven::workspace
