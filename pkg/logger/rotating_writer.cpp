/*
 * Appends records to the current log file and turns it into a numbered archive once it is full.
 * Write appends under a shared hold of mu_ and adds to size_; reaching max_bytes makes it take mu_
 * alone and rotate, which syncs, closes, renames, reopens and prunes. A missing file or a failed
 * append goes through WriteAlone instead. Problems pass through SetErr into last_, which Close
 * returns.
 */
#include "pkg/logger/rotating_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace talven::logger {

namespace {

// True when name is <base>-<signed decimal int64>.log.
bool IsArchiveName(const std::string& name, const std::string& base) {
  std::string prefix = base + "-";
  // Requires at least one character between prefix and suffix, which also keeps the subtraction
  // below from wrapping.
  if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
      !name.ends_with(".log")) {
    return false;
  }
  std::string_view mid(name.data() + prefix.size(), name.size() - prefix.size() - 4);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!mid.empty() && mid[0] == '+') mid.remove_prefix(1);
  int64_t v;
  auto [ptr, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), v);
  // Both checks are needed: "12a" parses but stops early, and a number beyond int64 sets ec.
  return ec == std::errc() && ptr == mid.data() + mid.size();
}

}  // namespace

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::New(RotateOptions opts) {
  // Notes go straight to standard error because SetErr runs with mu_ held: a logger that writes to
  // this file would come back into Write and block on it.
  return New(std::move(opts), os::Rename, [](const std::string& text) {
    std::string line = text + "\n";
    (void)Stderr()->Write(line);
  });
}

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::New(
    RotateOptions opts, std::function<Status(const std::string&, const std::string&)> rename,
    std::function<void(const std::string&)> note_err) {
  if (text::TrimSpace(opts.dir).empty()) return Fail("logger: rotate dir is required");
  if (opts.keep <= 0) opts.keep = kDefaultRotateKeep;
  // The folder holds the log files only, which are their owner's alone.
  auto made = os::MkdirAll(opts.dir, 0700);
  if (!made) {
    return Fail(made.error().Wrap(fmt::format("logger: create log dir {}", opts.dir)));
  }
  if (text::TrimSpace(opts.base).empty()) opts.base = "talven";
  if (opts.max_bytes <= 0) opts.max_bytes = kDefaultRotateMaxBytes;
  if (opts.keep > kMaxKeep) opts.keep = kMaxKeep;
  std::shared_ptr<RotatingWriter> w(new RotatingWriter());
  w->opts_ = std::move(opts);
  w->rename_ = std::move(rename);
  w->note_err_ = std::move(note_err);
  // Nobody else can see w yet; the hold meets what the Locked methods require. Declared after w,
  // it is released before w can be destroyed.
  MutexLock g(w->mu_);
  if (!w->ReopenLocked()) {
    return Fail(w->last_->Wrap(fmt::format("logger: open {}", w->CurrentPath())));
  }
  // Applies keep at once to archives already in the folder, without waiting for a rotation.
  w->PruneLocked();
  return w;
}

std::string RotatingWriter::CurrentPath() const {
  return path::Join(opts_.dir, opts_.base + ".log");
}

std::string RotatingWriter::Path() const { return CurrentPath(); }

void RotatingWriter::SetErr(const talven::Error& problem) {
  last_ = problem;
  if (note_err_) note_err_("[logger] log rotation problem: " + problem.message());
}

bool RotatingWriter::ReopenLocked() {
  // Non-blocking, and a regular file only: a pipe put in the log's place
  // would hold every record (and the start) until someone read it.
  auto f = os::File::Open(CurrentPath(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
  if (!f) {
    SetErr(f.error());
    return false;
  }
  auto info = f->Stat();
  if (info && !info->is_regular()) {
    SetErr(talven::Error::New("open " + CurrentPath() + ": not a regular file"));
    return false;
  }
  f_ = std::move(*f);
  // Bytes already in the file count towards the limit, so a file that could not be renamed is
  // still full after reopening. If Stat fails, counting starts at 0.
  size_ = info ? info->size : 0;
  return true;
}

Result<size_t> RotatingWriter::Write(std::string_view data) {
  int64_t size = 0;
  size_t n = 0;
  {
    ReaderLock g(mu_);
    if (closed_ || !f_.valid()) {
      // WriteAlone takes mu_ alone, which would deadlock against this thread's own shared hold.
      g.Unlock();
      return WriteAlone(data);
    }
    auto wrote = f_.Write(data);
    if (!wrote) {
      g.Unlock();
      return WriteAlone(data, &wrote.error());
    }
    n = *wrote;
    size = size_.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  }
  // The check follows the append, so records are not split and a file may pass the limit: with
  // max_bytes 10, a 5-byte record after 9 bytes makes 14, then rotates.
  if (size >= opts_.max_bytes) {
    MutexLock g(mu_);
    // Another writer may have rotated since.
    if (!closed_ && size_.load() >= opts_.max_bytes) RotateLocked();
  }
  return n;
}

Result<size_t> RotatingWriter::WriteAlone(std::string_view data, const talven::Error* failed) {
  MutexLock g(mu_);
  if (failed) {
    // The count of a failed write is unknown here; count what was asked so the
    // next write still tries to rotate a file that may be full.
    size_ += static_cast<int64_t>(data.size());
    SetErr(*failed);
    return Fail(*failed);
  }
  // Tested before reopening, or a write after Close would create the file again.
  if (closed_) return Fail("logger: write after close");
  if (!f_.valid() && !ReopenLocked()) {
    return Fail(last_->Wrap(fmt::format("logger: reopen {}", CurrentPath())));
  }
  auto n = f_.Write(data);
  if (!n) {
    size_ += static_cast<int64_t>(data.size());
    SetErr(n.error());
    return Fail(n.error());
  }
  size_ += static_cast<int64_t>(*n);
  if (size_ >= opts_.max_bytes) RotateLocked();
  return *n;
}

void RotatingWriter::RotateLocked() {
  if (f_.valid()) {
    if (auto s = f_.Sync(); !s) SetErr(s.error());
    if (auto c = f_.Close(); !c) SetErr(c.error());
  }
  std::string archive =
      path::Join(opts_.dir, fmt::format("{}-{}.log", opts_.base, UnixNanos(Now())));
  if (auto r = rename_(CurrentPath(), archive); !r) {
    SetErr(r.error().Wrap("logger: rename log for rotation"));
  }
  // Runs even when the rename failed: the old file is then opened again for appending, and the
  // next write that succeeds retries the rotation.
  if (ReopenLocked()) PruneLocked();
}

void RotatingWriter::PruneLocked() {
  auto entries = os::ReadDir(opts_.dir);
  if (!entries) return;
  std::vector<std::string> archives;
  for (const auto& e : *entries) {
    if (!e.is_dir && IsArchiveName(e.name, opts_.base)) archives.push_back(e.name);
  }
  if (static_cast<int>(archives.size()) <= opts_.keep) return;
  // Text order is age order while the numbers have equally many digits, as present-day nanosecond
  // times do (19). With 7 archives and keep 5, the first 2 go.
  std::sort(archives.begin(), archives.end());
  size_t drop = archives.size() - static_cast<size_t>(opts_.keep);
  for (size_t i = 0; i < drop; ++i) (void)os::Remove(path::Join(opts_.dir, archives[i]));
}

Status RotatingWriter::Close() {
  MutexLock g(mu_);
  if (closed_) return OK();
  closed_ = true;
  if (f_.valid()) {
    if (auto s = f_.Sync(); !s) SetErr(s.error());
    if (auto c = f_.Close(); !c) SetErr(c.error());
  }
  if (last_) return Fail(*last_);
  return OK();
}

}  // namespace talven::logger
