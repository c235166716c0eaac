// The readers of the audit store: Stats, Query, Verify and Export.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "internal/audit/scan.h"
#include "internal/audit/store.h"
#include "internal/fsutil/fsutil.h"

namespace talven::audit {

namespace {

// A Query with an offset up to this holds a window of offset + limit records;
// beyond it, it counts the matches first and keeps only the page.
constexpr int kMaxWindowOffset = 10000;

constexpr std::string_view kDetailHead = "链首被截断：第一条记录的 prev_hash 不是 genesis";
constexpr std::string_view kDetailLink =
    "链断：本条 prev_hash 与上一条记录的 hash 不一致（有记录被删除、插入或重排）";
constexpr std::string_view kDetailContent = "内容被改：重算哈希与记录中的 hash 不符";

// The data files opened at one moment, each with its size then: the writer
// may rename, delete or extend them afterwards without changing what a
// reader sees.
struct Snapshot {
  struct Source {
    os::File file;
    int64_t size = 0;
    std::string name;
  };
  // Kept in the order DataFiles lists them; Query and Verify both read that order as oldest record
  // first.
  std::vector<Source> sources;

  // Lists, opens, then lists again: a rotation in between could leave a file out or open it under
  // a changed name. After three attempts that each saw a change, the last set is used as it is.
  static Snapshot Take(const std::string& dir) {
    Snapshot s;
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<std::string> before = internal::DataFiles(dir);
      s.sources.clear();
      for (const std::string& p : before) {
        auto f = fsutil::OpenRegular(p);
        if (!f) continue;  // moved or deleted since it was listed, or no file
        auto info = f->Stat();
        // A failed Stat leaves the size 0, and Export then reads nothing from that file.
        s.sources.push_back({std::move(*f), info ? info->size : 0, p});
      }
      if (internal::DataFiles(dir) == before) break;  // no rotation in between
    }
    return s;
  }

  // A false from visit ends the scan of one file only, so go_on carries it out of the lambda to
  // end the loop over files too. A stop asked for by visit is still OK; only a read failure
  // returns an error.
  Status Scan(const std::function<bool(Record&&)>& visit) const {
    bool go_on = true;
    for (const Source& src : sources) {
      auto st = internal::ScanFd(src.file.fd(), src.size, src.name, [&](Record&& r) {
        go_on = visit(std::move(r));
        return go_on;
      });
      if (!st) return st;
      if (!go_on) break;
    }
    return OK();
  }
};

// Empty or zero fields of the filter match everything, and both time bounds are inclusive. The
// timestamp is parsed only when a bound is set, so a record with an unreadable one passes an
// unbounded filter and fails a bounded one.
bool Matches(const Filter& f, const Record& r) {
  if (!f.kind.empty() && f.kind != r.kind) return false;
  if (!f.reason.empty() && f.reason != r.reason) return false;
  if (IsZero(f.since) && IsZero(f.until)) return true;
  auto t = ParseRFC3339(r.ts);
  if (!t) return false;
  if (!IsZero(f.since) && *t < f.since) return false;
  if (!IsZero(f.until) && *t > f.until) return false;
  return true;
}

}  // namespace

json::Object Stats::ToJSON() const {
  json::Object o;
  o["files"] = files;
  o["bytes"] = bytes;
  o["written"] = written;
  o["dropped"] = dropped;
  o["seq"] = seq;
  return o;
}

// Zero and empty fields are left out; ok and checked are there in every case.
json::Object ChainStatus::ToJSON() const {
  json::Object o;
  o["ok"] = ok;
  o["checked"] = checked;
  if (first_seq != 0) o["first_seq"] = first_seq;
  if (last_seq != 0) o["last_seq"] = last_seq;
  if (truncated) o["truncated"] = true;
  if (broken_at != 0) o["broken_at"] = broken_at;
  if (!detail.empty()) o["detail"] = detail;
  return o;
}

// The three counters are loaded one by one, so while a writer runs they need not belong to the
// same instant.
audit::Stats Store::Stats() const {
  audit::Stats s;
  for (const std::string& p : internal::DataFiles(opts_.dir)) {
    ++s.files;
    if (auto info = os::Stat(p)) s.bytes += info->size;
  }
  s.written = written_.load(std::memory_order_relaxed);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  s.seq = seq_.load(std::memory_order_relaxed);
  return s;
}

// Returns matches newest first, with offset counted back from the newest one.
Result<std::vector<Record>> Store::Query(Filter f) const {
  if (f.limit <= 0) f.limit = kDefaultQueryLimit;
  if (f.limit > kMaxQueryLimit) f.limit = kMaxQueryLimit;
  if (f.offset < 0) f.offset = 0;
  Snapshot snap = Snapshot::Take(opts_.dir);
  std::vector<Record> out;

  if (f.offset <= kMaxWindowOffset) {
    // With limit 50 and offset 100 the last 150 matches are kept. If only 120 exist, skipping 100
    // leaves window[19] down to window[0], a short page of 20.
    const size_t cap = static_cast<size_t>(f.limit) + static_cast<size_t>(f.offset);
    std::deque<Record> window;  // grows with the matches, never reserved
    auto st = snap.Scan([&](Record&& r) {
      if (!Matches(f, r)) return true;
      if (window.size() == cap) window.pop_front();
      window.push_back(std::move(r));
      return true;
    });
    if (!st) return Fail(st.error());
    size_t skip = static_cast<size_t>(f.offset);
    // Also keeps the unsigned subtraction below from wrapping.
    if (skip >= window.size()) return out;
    for (size_t i = window.size() - skip; i-- > 0 && out.size() < static_cast<size_t>(f.limit);) {
      out.push_back(std::move(window[i]));
    }
    return out;
  }

  // Far pages: count the matches, then keep only the page's range.
  int64_t total = 0;
  auto st = snap.Scan([&](Record&& r) {
    if (Matches(f, r)) ++total;
    return true;
  });
  if (!st) return Fail(st.error());
  // Match indexes run oldest first, and the page is [lo, hi). With 20000 matches, offset 15000 and
  // limit 100, that is 4900 to 4999, reversed at the end.
  int64_t hi = total - f.offset;
  if (hi <= 0) return out;
  int64_t lo = std::max<int64_t>(0, hi - f.limit);
  int64_t index = 0;
  // Runs over the same snapshot as the count, so the indexes still fit, and stops once the page is
  // full.
  st = snap.Scan([&](Record&& r) {
    if (!Matches(f, r)) return true;
    if (index >= lo) out.push_back(std::move(r));
    return ++index < hi;
  });
  if (!st) return Fail(st.error());
  std::reverse(out.begin(), out.end());
  return out;
}

// Stops at the first bad record; checked then counts the good ones before it. An empty log is ok
// with nothing checked.
Result<ChainStatus> Store::Verify() const {
  Snapshot snap = Snapshot::Take(opts_.dir);
  ChainStatus cs;
  bool first = true;
  bool broken = false;
  std::string prev;
  // Its false stops the scan, which still returns OK, so broken tells this case from a clean end.
  auto fail = [&](uint64_t at, std::string_view detail) {
    broken = true;
    cs.broken_at = at;
    cs.detail = detail;
    return false;
  };
  auto st = snap.Scan([&](Record&& r) {
    if (first) {
      first = false;
      cs.first_seq = r.seq;
      // A first record numbered above 1 follows pruned archives.
      if (r.seq == 1 && r.prev_hash != kGenesisHash) return fail(1, kDetailHead);
    } else if (r.prev_hash != prev) {
      return fail(r.seq, kDetailLink);
    }
    if (ComputeHash(r) != r.hash) return fail(r.seq, kDetailContent);
    prev = std::move(r.hash);
    ++cs.checked;
    cs.last_seq = r.seq;
    return true;
  });
  if (!st) return Fail(st.error());
  if (broken) {
    cs.ok = false;
    cs.last_seq = 0;
    return cs;
  }
  cs.ok = true;
  cs.truncated = cs.first_seq > 1;
  return cs;
}

// Copies the raw bytes file by file without parsing them. On failure, bytes still tells how much
// write had accepted.
ExportResult Store::Export(const std::function<Status(std::string_view)>& write) const {
  Snapshot snap = Snapshot::Take(opts_.dir);
  ExportResult res;
  std::string buf(64 << 10, '\0');
  for (const auto& src : snap.sources) {
    int64_t off = 0;
    while (off < src.size) {
      // Bounded by the size in the snapshot, so lines appended since are left out.
      size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), src.size - off));
      ssize_t n = pread(src.file.fd(), buf.data(), want, off);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes before the recorded size means the file shrank; going on would loop forever.
      if (n <= 0) {
        Error e =
            n < 0 ? ErrnoError("read", src.name, errno) : Errorf("read {}: cut short", src.name);
        res.status = Fail(e.Wrap("audit: 导出中断"));
        return res;
      }
      if (auto st = write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
        res.status = Fail(st.error().Wrap("audit: 导出中断"));
        return res;
      }
      off += n;
      res.bytes += n;
    }
  }
  return res;
}

}  // namespace talven::audit
