#include "internal/audit/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "internal/audit/scan.h"
#include "internal/fsutil/fsutil.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

namespace talven::audit {

namespace {

// Valid UTF-8 (so the stored text reads back to the same bytes and the hash
// can be recomputed), at most kMaxFieldBytes.
std::string Sanitize(std::string_view s) {
  std::string v = text::ValidUTF8(s) ? std::string(s) : text::ToValidUTF8(s);
  if (v.size() <= kMaxFieldBytes) return v;
  std::string out(text::ClipBytes(v, kMaxFieldBytes - text::kEllipsis.size()));
  out.append(text::kEllipsis);
  return out;
}

// The record with the greatest seq of one file (a later line wins a tie).
Status LastRecordOf(const std::string& path, std::optional<Record>* last) {
  return internal::ScanFile(path, [&](Record&& r) {
    if (!*last || r.seq >= (*last)->seq) *last = std::move(r);
    return true;
  });
}

}  // namespace

Store::Store(Options opts) : opts_(std::move(opts)), queue_(static_cast<size_t>(opts_.queue_size)) {
  current_path_ = path::Join(opts_.dir, internal::kCurrentName);
}

Result<std::unique_ptr<Store>> Store::Open(Options opts) {
  if (text::TrimSpace(opts.dir).empty()) return Fail("audit: Dir 不能为空");
  if (opts.max_file_bytes <= 0) opts.max_file_bytes = kDefaultMaxFileBytes;
  if (opts.max_files <= 0) opts.max_files = kDefaultMaxFiles;
  if (opts.queue_size <= 0) opts.queue_size = kDefaultQueueSize;
  if (!opts.now) opts.now = [] { return Now(); };
  if (auto st = os::MkdirAll(opts.dir, fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap("audit: 创建目录失败"));
  }
  std::unique_ptr<Store> s(new Store(std::move(opts)));

  // The chain head: the newest data file that holds a valid record.
  std::vector<std::string> files = internal::DataFiles(s->opts_.dir);
  s->last_hash_ = kGenesisHash;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    std::optional<Record> last;
    if (auto st = LastRecordOf(*it, &last); !st) return Fail(st.error());
    if (last) {
      s->seq_ = last->seq;
      s->last_hash_ = last->hash;
      break;
    }
  }
  if (!s->OpenCurrent()) {
    Error e = ErrnoError("open", s->current_path_, errno);
    return Fail(e.Wrap("audit: 打开日志文件失败"));
  }
  auto writer = StartThread("audit writer", [p = s.get()] { p->Loop(); });
  if (!writer) return Fail(writer.error().Wrap("audit"));
  s->writer_ = std::move(*writer);
  return s;
}

Store::~Store() { (void)Close(); }

bool Store::OpenCurrent() {
  // Read access too: the last byte tells whether the file ends inside a line.
  int fd = open(current_path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC,
                fsutil::kPrivateFileMode);
  if (fd < 0) return false;
  file_ = os::File(fd, current_path_);
  auto info = file_.Stat();
  size_ = info ? info->size : 0;
  dirty_ = false;
  // A line cut off by a crash must not swallow the next record.
  need_newline_ = false;
  char last;
  if (size_ > 0 && pread(fd, &last, 1, size_ - 1) == 1) need_newline_ = last != '\n';
  return true;
}

void Store::Append(Event ev) {
  ReaderLock g(mu_);
  if (closed_) return;
  Event clean{Sanitize(ev.kind), Sanitize(ev.caller), Sanitize(ev.target),
              Sanitize(ev.risk), Sanitize(ev.reason), Sanitize(ev.rule)};
  if (!queue_.TryPush(std::move(clean))) Dropped();
}

void Store::Dropped() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (opts_.observer) opts_.observer->AuditDropped();
}

void Store::Loop() {
  while (auto ev = queue_.Pop()) WriteOne(*ev);
}

void Store::WriteOne(const Event& ev) {
  if (!file_.valid() && !OpenCurrent()) {
    Dropped();  // no number is taken
    return;
  }
  uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
  seq_.store(seq, std::memory_order_relaxed);
  Record r = Seal(seq, opts_.now(), ev, last_hash_);
  std::string line = MarshalLine(r);

  bool resync = false;
  if (dirty_) {
    // A failed write may have left part of a line: cut back to the last
    // whole record, or at least start on a fresh line.
    if (ftruncate(file_.fd(), size_) != 0) {
      need_newline_ = true;
      resync = true;
    }
    dirty_ = false;
  }
  if (need_newline_) line.insert(line.begin(), '\n');

  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(file_.fd(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < line.size()) {
    // The number stays taken (a gap marks the loss); the head stays.
    dirty_ = true;
    Dropped();
    return;
  }
  need_newline_ = false;
  if (resync) {
    auto info = file_.Stat();
    size_ = info ? info->size : size_ + static_cast<int64_t>(line.size());
  } else {
    size_ += static_cast<int64_t>(line.size());
  }
  last_hash_ = std::move(r.hash);
  written_.fetch_add(1, std::memory_order_relaxed);
  if (opts_.observer) opts_.observer->AuditWritten();
  if (size_ >= opts_.max_file_bytes) Rotate();
}

void Store::Rotate() {
  (void)file_.Sync();
  (void)file_.Close();
  // Archive names are the rotation time; the next free nanosecond keeps an
  // earlier archive from being replaced when the clock repeats itself.
  int64_t ns = UnixNanos(opts_.now());
  std::vector<std::string> archives = internal::Archives(opts_.dir);
  if (!archives.empty()) {
    std::string base = path::Base(archives.back());
    std::string_view newest =
        std::string_view(base).substr(6, base.size() - 12);  // "audit-" ... ".jsonl"
    int64_t last = 0;
    auto r = std::from_chars(newest.data(), newest.data() + newest.size(), last);
    if (r.ec == std::errc() && last >= ns) ns = last + 1;
  }
  std::string archive;
  do {
    archive = path::Join(opts_.dir, fmt::format("audit-{}.jsonl", ns++));
  } while (os::Exists(archive));
  (void)os::Rename(current_path_, archive);
  if (OpenCurrent()) Prune();
}

void Store::Prune() {
  std::vector<std::string> archives = internal::Archives(opts_.dir);
  size_t keep = static_cast<size_t>(opts_.max_files);
  for (size_t i = 0; i + keep < archives.size(); ++i) (void)os::Remove(archives[i]);
}

Status Store::Close() {
  {
    MutexLock g(mu_);
    if (closed_) return OK();
    closed_ = true;
    queue_.Close();
  }
  if (writer_.joinable()) writer_.join();
  if (!file_.valid()) return OK();
  auto synced = file_.Sync();
  auto closed = file_.Close();
  if (!synced) return synced;
  return closed;
}

}  // namespace talven::audit
