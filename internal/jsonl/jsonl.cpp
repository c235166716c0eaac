#include "internal/jsonl/jsonl.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::jsonl {

namespace {

void Deliver(std::string_view raw, int64_t at, const LineAtFunc& fn) {
  std::string_view t = TrimLine(raw);
  if (!t.empty()) fn(std::string(t), at, static_cast<int64_t>(raw.size()));
}

Status ScanImpl(const std::string& path, int64_t max_line, const LineAtFunc& fn, int64_t* skipped,
                int64_t from = 0, int64_t* end = nullptr) {
  if (end) *end = from;
  auto f = fsutil::OpenRegular(path);
  if (!f) {
    if (Is(f.error(), ErrNotExist)) return OK();
    return Fail(f.error());
  }
  if (from > 0) {
    if (auto st = f->Seek(from); !st) return st;
  }
  const size_t limit =
      max_line > 0 ? std::max<size_t>(static_cast<size_t>(max_line), kScanInitCap) : kScanInitCap;
  std::string pending;        // the current line so far
  bool discarding = false;    // inside an over-long line being skipped
  int64_t pos = from;         // the file offset of data's first byte
  int64_t line_start = from;  // the file offset of the current line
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
      if (nl == std::string_view::npos) {
        pos += static_cast<int64_t>(data.size());
        break;
      }
      if (!discarding) Deliver(pending, line_start, fn);
      pending.clear();
      discarding = false;
      data.remove_prefix(nl + 1);
      pos += static_cast<int64_t>(nl + 1);
      line_start = pos;
    }
  }
  if (!discarding && !pending.empty()) Deliver(pending, line_start, fn);
  if (end) *end = pos == line_start ? pos : -1;
  return OK();
}

LineAtFunc Plain(const LineFunc& fn) {
  return [&fn](std::string line, int64_t, int64_t) { fn(std::move(line)); };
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
std::string_view TrimLine(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return text::TrimSpace(raw);
}

Status AppendRaw(const std::string& path, std::string_view payload, mode_t perm) {
  auto at = AppendRawAt(path, payload, perm);
  if (!at) return Fail(at.error());
  return OK();
}

Result<int64_t> AppendRawAt(const std::string& path, std::string_view payload, mode_t perm) {
  auto f = os::File::Open(path, O_RDWR | O_APPEND | O_CREAT, perm);
  if (!f) return Fail(f.error().Wrap("jsonl: open " + path));
  auto info = f->Stat();
  if (!info) return Fail(info.error().Wrap("jsonl"));
  if (!info->is_regular()) {
    return Fail(fsutil::ErrNotRegular.Wrap(fmt::format("jsonl: open {}", path)));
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
  // Appends from other descriptors may land before this one: where this
  // payload went is told by this descriptor's own offset, which the write
  // left just past it.
  const off_t end = lseek(f->fd(), 0, SEEK_CUR);
  (void)f->Close();
  const auto size = static_cast<int64_t>(payload.size());
  return end >= size ? static_cast<int64_t>(end) - size + (fixed.empty() ? 0 : 1) : before;
}

Status Scan(const std::string& path, int64_t max_line, const LineFunc& fn) {
  return ScanImpl(path, max_line, Plain(fn), nullptr);
}

Status ScanSkipLong(const std::string& path, int64_t max_line, const LineFunc& fn,
                    int64_t* skipped) {
  int64_t local = 0;
  return ScanImpl(path, max_line, Plain(fn), skipped ? skipped : &local);
}

Status ScanSkipLongAt(const std::string& path, int64_t max_line, const LineAtFunc& fn,
                      int64_t* skipped) {
  int64_t local = 0;
  return ScanImpl(path, max_line, fn, skipped ? skipped : &local);
}

Status ScanSkipLongFrom(const std::string& path, int64_t from, int64_t max_line,
                        const LineAtFunc& fn, int64_t* skipped, int64_t* end) {
  int64_t local = 0;
  return ScanImpl(path, max_line, fn, skipped ? skipped : &local, from, end);
}

}  // namespace talven::jsonl
