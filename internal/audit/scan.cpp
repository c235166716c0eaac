/*
 * Finds the data files of an audit folder and turns their bytes into records for a callback.
 * DataFiles puts the sorted archives before the current file, and ScanFile opens one path and
 * passes it to ScanFd. ScanFd joins chunks into lines and gives visit those that ParseLine
 * accepts.
 */
#include "internal/audit/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/audit/store.h"
#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"

namespace talven::audit::internal {

// "audit-" and ".jsonl" take 6 characters each, so a size above 12 leaves at least one between
// them; Rotate relies on this when it cuts out the middle.
bool IsArchiveName(std::string_view name) {
  return name.size() > 12 && name.starts_with("audit-") && name.ends_with(".jsonl");
}

std::vector<std::string> Archives(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = os::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.is_dir && IsArchiveName(e.name)) out.push_back(path::Join(dir, e.name));
  }
  // The order is by bytes, which equals numeric order while the numbers have the same count of
  // digits.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> DataFiles(const std::string& dir) {
  std::vector<std::string> out = Archives(dir);
  std::string current = path::Join(dir, kCurrentName);
  if (os::Exists(current)) out.push_back(current);
  return out;
}

Status ScanFd(int fd, int64_t limit, const std::string& name,
              const std::function<bool(Record&&)>& visit) {
  constexpr size_t kChunk = 64 << 10;
  std::string buf;  // the unfinished line, then the chunk after it
  int64_t offset = 0;
  bool more = true;
  while (more) {
    size_t want = kChunk;
    if (limit >= 0) {
      if (offset >= limit) break;
      want = static_cast<size_t>(std::min<int64_t>(want, limit - offset));
    }
    size_t old = buf.size();
    buf.resize(old + want);
    ssize_t n = pread(fd, buf.data() + old, want, offset);
    if (n < 0 && errno == EINTR) {
      // Undoes the growth, or the unread bytes would be taken for file content.
      buf.resize(old);
      continue;
    }
    if (n < 0) return Fail(ErrnoError("read", name, errno));
    buf.resize(old + static_cast<size_t>(n));
    offset += n;
    more = n > 0;
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      // The line feed is not counted: 1048575 bytes before it pass, 1048576 fail.
      if (nl - start >= kMaxLineBytes) {
        return Fail(Errorf("read {}: line longer than {} bytes", name, kMaxLineBytes - 1));
      }
      if (auto rec = ParseLine(std::string_view(buf).substr(start, nl - start))) {
        if (!visit(std::move(*rec))) return OK();
      }
      start = nl + 1;
    }
    buf.erase(0, start);
    // Checked without waiting for a line feed, so the buffer stays below 1 MiB plus one chunk.
    if (buf.size() >= kMaxLineBytes) {
      return Fail(Errorf("read {}: line longer than {} bytes", name, kMaxLineBytes - 1));
    }
  }
  // A last line without a line feed still counts if it parses; a half-written one does not.
  if (!buf.empty()) {
    if (auto rec = ParseLine(buf)) visit(std::move(*rec));
  }
  return OK();
}

Status ScanFile(const std::string& path, const std::function<bool(Record&&)>& visit) {
  // A pipe or device in the folder is passed over like a vanished file.
  auto f = fsutil::OpenRegular(path);
  if (!f) return OK();  // moved or deleted since it was listed
  return ScanFd(f->fd(), -1, path, visit);
}

}  // namespace talven::audit::internal
