/*
 * Turns what the file system tells of one folder into plain values the index can compare with its
 * rows, and splits, joins and orders relative paths. ListDir takes the entries from os::ReadDir
 * and stats the candidate files through FileStat::Lstat.
 */
#include "internal/workspace/listing.h"

#include <algorithm>

#include "pkg/base/os.h"

namespace talven::workspace {

namespace {

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

FileStat FileStat::Of(const struct stat& st) {
  return FileStat{static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim),
                  static_cast<int64_t>(st.st_ino), st.st_mode};
}

std::optional<FileStat> FileStat::Lstat(const std::string& abs) {
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return std::nullopt;
  return Of(st);
}

Listing ListDir(const std::string& abs, size_t max_entries) {
  Listing out;
  auto entries = os::ReadDir(abs);
  if (!entries) return out;
  // The count covers hidden entries and links too. ok stays false here, so an oversized folder
  // cannot pass for an empty one.
  if (entries->size() > max_entries) {
    out.too_big = true;
    return out;
  }
  out.ok = true;
  for (const os::DirEntry& e : *entries) {
    if (e.is_symlink) continue;
    if (e.is_dir) {
      out.dirs.push_back(e.name);
      continue;
    }
    if (e.name.starts_with(".")) continue;
    // A file that vanished since the folder was read gives no stat and is left out.
    auto st = FileStat::Lstat(path::Join(abs, e.name));
    if (!st || !S_ISREG(st->mode)) continue;
    out.files.emplace_back(e.name, *st);
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string JoinRel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

std::pair<std::string, std::string> SplitRel(const std::string& rel) {
  // A name without a slash lies in the root, whose folder is "", so JoinRel puts the two parts
  // together again.
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

bool WalkLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Plain byte order puts "a-b" before "a/b" ('-' is 45, '/' is 47); here '/' ranks 0 and '-'
    // 46, so "a/b" comes first.
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return rank(x) < rank(y);
  });
}

}  // namespace talven::workspace
