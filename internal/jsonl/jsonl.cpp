#include "internal/jsonl/jsonl.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::jsonl {

namespace {

void Deliver(std::string_view raw, const LineFunc& fn) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view t = text::TrimSpace(raw);
  if (!t.empty()) fn(std::string(t));
}

Status ScanImpl(const std::string& path, int64_t max_line, const LineFunc& fn, int64_t* skipped) {
  auto f = fsutil::OpenRegular(path);
  if (!f) {
    if (Is(f.error(), ErrNotExist)) return OK();
    return Fail(f.error());
  }
  const size_t limit =
      max_line > 0 ? std::max<size_t>(static_cast<size_t>(max_line), kScanInitCap) : kScanInitCap;
  std::string pending;      // the current line so far
  bool discarding = false;  // inside an over-long line being skipped
  for (;;) {
    auto chunk = f->Read(65536);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    std::string_view data = *chunk;
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = nl == std::string_view::npos ? data : data.substr(0, nl);
      if (!discarding) {
        size_t with_end = pending.size() + piece.size() + (nl == std::string_view::npos ? 0 : 1);
        if (with_end > limit) {
          if (!skipped) return Fail("jsonl: scan " + path + ": line too long");
          ++*skipped;
          discarding = true;
          pending.clear();
        } else {
          pending.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!discarding) Deliver(pending, fn);
      pending.clear();
      discarding = false;
      data.remove_prefix(nl + 1);
    }
  }
  if (!discarding && !pending.empty()) Deliver(pending, fn);
  return OK();
}

}  // namespace

Status Append(const std::string& path, const json::Object& v, mode_t perm) {
  std::string line = json::Marshal(v);
  line.push_back('\n');
  return AppendRaw(path, line, perm);
}

// A failed or short write is cut back off, so the file holds whole lines only
// and the next append does not get glued to a torn one. A file that already
// ends inside a line (a crash mid-write) gets a line end first for the same
// reason.
Status AppendRaw(const std::string& path, std::string_view payload, mode_t perm) {
  auto f = os::File::Open(path, O_RDWR | O_APPEND | O_CREAT, perm);
  if (!f) return Fail(f.error().Wrap("jsonl: open " + path));
  auto info = f->Stat();
  if (!info) return Fail(info.error().Wrap("jsonl: stat " + path));
  if (!info->is_regular()) {
    return Fail(Wrapf(fsutil::ErrNotRegular, "jsonl: open {}: {}", path, fsutil::ErrNotRegular));
  }
  const int64_t before = info->size;
  std::string fixed;
  if (before > 0 && !payload.empty()) {
    char last = 0;
    if (pread(f->fd(), &last, 1, before - 1) == 1 && last != '\n') {
      fixed.reserve(payload.size() + 1);
      fixed.push_back('\n');
      fixed.append(payload);
      payload = fixed;
    }
  }
  if (auto w = f->Write(payload); !w) {
    (void)f->Truncate(before);
    return Fail(w.error().Wrap("jsonl: write " + path));
  }
  (void)f->Close();
  return OK();
}

Status Scan(const std::string& path, int64_t max_line, const LineFunc& fn) {
  return ScanImpl(path, max_line, fn, nullptr);
}

Status ScanSkipLong(const std::string& path, int64_t max_line, const LineFunc& fn,
                    int64_t* skipped) {
  int64_t local = 0;
  return ScanImpl(path, max_line, fn, skipped ? skipped : &local);
}

}  // namespace talven::jsonl
