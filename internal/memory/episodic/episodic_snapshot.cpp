// The snapshot of the held slots kept beside the index between runs:
// how a start at a hundred thousand episodes avoids parsing every line.

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/fsutil/fsutil.h"
#include "internal/memory/episodic/episode_codec.h"
#include "internal/memory/episodic/episodic.h"
#include "pkg/base/os.h"

namespace talven::memory {

namespace {

// The snapshot itself lives in a file beside the index, read through a
// mapping (a blob in the database would be read page by page); the index
// keeps its checksum, stamped with the count of row writes.
constexpr const char* kSnapshotFile = "index.snapshot";
constexpr mode_t kSnapshotMode = 0640;
constexpr std::string_view kMagic = "talven episodic snapshot";
// Raised whenever what is kept, or what the held slots mean, changes: a
// snapshot of another version is never read.
constexpr uint64_t kSnapshotVersion = 1;
// The bytes before a stamp's end whose hash it keeps.
constexpr int64_t kStampTailBytes = 4096;
constexpr size_t kSumBytes = crypto_generichash_BYTES;  // the checksum closing the body

// What a file looked like when its first end bytes were all that was held:
// its modification time (-1: no file) and a hash of its last bytes there.
struct Stamp {
  int64_t end = 0;
  int64_t mtime = -1;
  std::array<unsigned char, 16> tail{};
  bool operator==(const Stamp&) const = default;
};

// The stamp of the file as it stands now for its first end bytes, and its
// size in *size (0 for a missing file). The tail hash is left zero when the
// file is shorter than end.
Result<Stamp> StampOf(const std::string& path, int64_t end, int64_t* size) {
  Stamp s;
  s.end = end;
  *size = 0;
  auto f = fsutil::OpenRegular(path);
  if (!f) {
    if (Is(f.error(), ErrNotExist)) return s;
    return Fail(f.error());
  }
  auto info = f->Stat();
  if (!info) return Fail(info.error());
  *size = info->size;
  s.mtime = static_cast<int64_t>(info->mod_time.time_since_epoch().count());
  if (end < 0 || info->size < end) return s;
  const int64_t from = std::max<int64_t>(0, end - kStampTailBytes);
  std::string bytes(static_cast<size_t>(end - from), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = pread(f->fd(), bytes.data() + got, bytes.size() - got,
                            static_cast<off_t>(from + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) return Fail(Error::New("file shorter than it stated"));
    got += static_cast<size_t>(n);
  }
  crypto_generichash(s.tail.data(), s.tail.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  return s;
}

// Up to this many distinct status weights are kept; a store with more is
// not snapshotted.
constexpr size_t kMaxWeights = 64;

// What the fields of the slot before were, for the distances from them.
struct SlotCursor {
  uint32_t file = UINT32_MAX;
  uint64_t end = 0;  // just past the line and its end
  int64_t time = 0;
  int64_t rowid = 0;
  int64_t ExpectedOffset(uint32_t f) const { return f == file ? static_cast<int64_t>(end) : 0; }
  void Step(uint32_t f, uint64_t offset, uint32_t length, int64_t t, int64_t r) {
    file = f;
    end = offset + length + 1;
    time = t;
    if (r != 0) rowid = r;
  }
};

// A whole regular file mapped for reading; empty when it cannot be.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    auto f = fsutil::OpenRegular(path);
    if (!f) return;
    auto info = f->Stat();
    if (!info || info->size <= 0) return;
    void* p = mmap(nullptr, static_cast<size_t>(info->size), PROT_READ, MAP_PRIVATE, f->fd(), 0);
    if (p == MAP_FAILED) return;
    data_ = p;
    size_ = static_cast<size_t>(info->size);
  }
  ~MappedFile() {
    if (data_) munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view View() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

void PutStamp(ByteWriter* w, const Stamp& s) {
  w->Signed(s.end);
  w->Signed(s.mtime);
  w->Bytes(std::string_view(reinterpret_cast<const char*>(s.tail.data()), s.tail.size()));
}

bool GetStamp(ByteReader* r, Stamp* s) {
  s->end = r->Signed();
  s->mtime = r->Signed();
  std::string_view tail = r->Bytes();
  if (!r->ok() || tail.size() != s->tail.size() || s->end < 0) return false;
  std::copy(tail.begin(), tail.end(), s->tail.begin());
  return true;
}

std::array<unsigned char, kSumBytes> SumOf(std::string_view bytes) {
  std::array<unsigned char, kSumBytes> sum{};
  crypto_generichash(sum.data(), sum.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return sum;
}

}  // namespace

std::string EpisodicMemory::EncodeSnapshotLocked() const {
  if (!rows_known_ || tomb_end_ < 0) return {};
  const size_t n = ids_.size();
  // A record of a deleted id stays held until the next start, which hides
  // it: the files no longer say what is held.
  if (!tombstones_.empty()) {
    for (size_t slot = 0; slot < n; ++slot) {
      if (tombstones_.count(std::string(ids_.ID(slot))) > 0) return {};
    }
  }
  // Slots stand file by file in name order, as a full parse holds them (a
  // record written into an older day file breaks that until the next one).
  std::vector<uint32_t> order(files_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) REQUIRES(mu_) { return files_[a] < files_[b]; });
  std::vector<uint32_t> rank(files_.size());
  for (uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  std::vector<uint64_t> slots_of(files_.size());
  for (size_t slot = 0; slot < n; ++slot) {
    if (slot > 0 && rank[where_[slot].file] < rank[where_[slot - 1].file]) return {};
    ++slots_of[where_[slot].file];
  }
  std::vector<int64_t> rowid_of(n, 0);
  for (size_t r = 0; r < slot_of_row_.size(); ++r) {
    if (slot_of_row_[r] != EpisodeIDs::kNone) rowid_of[slot_of_row_[r]] = static_cast<int64_t>(r);
  }

  std::string out;
  out.reserve(n * 72 + 4096);
  ByteWriter w(&out);
  w.Bytes(kMagic);
  w.Varint(kSnapshotVersion);
  int64_t size = 0;
  auto tomb = StampOf(path::Join(data_dir_, kTombstoneFile), tomb_end_, &size);
  if (!tomb || size != tomb_end_) return {};
  PutStamp(&w, *tomb);
  w.Varint(files_.size());
  for (uint32_t f : order) {
    // A file holds exactly what is held of it, up to a line end.
    if (held_end_[f] < 0) return {};
    auto stamp = StampOf(path::Join(data_dir_, files_[f]), held_end_[f], &size);
    if (!stamp || stamp->mtime == -1 || size != held_end_[f]) return {};
    w.Bytes(files_[f]);
    PutStamp(&w, *stamp);
    w.Varint(slots_of[f]);
  }
  // Status weights are a handful of values: each slot names one.
  std::vector<double> weights;
  std::vector<uint8_t> weight_of(n);
  for (size_t slot = 0; slot < n; ++slot) {
    const double wt = facts_[slot].status_weight;
    auto it = std::find_if(weights.begin(), weights.end(),
                           [&](double x) { return std::memcmp(&x, &wt, sizeof x) == 0; });
    if (it == weights.end()) {
      if (weights.size() == kMaxWeights) return {};
      it = weights.insert(weights.end(), wt);
    }
    weight_of[slot] = static_cast<uint8_t>(it - weights.begin());
  }
  w.Varint(weights.size());
  for (double x : weights) w.Double(x);
  size_t id_bytes = 0;
  for (size_t slot = 0; slot < n; ++slot) id_bytes += ids_.ID(slot).size();
  w.Varint(id_bytes);
  w.Varint(n);
  // Each field as its distance from the slot before, where that is short.
  SlotCursor prev;
  for (size_t slot = 0; slot < n; ++slot) {
    const Where& at = where_[slot];
    const int64_t time = facts_[slot].timestamp.time_since_epoch().count();
    w.Bytes(ids_.ID(slot));
    w.Signed(static_cast<int64_t>(at.offset) - prev.ExpectedOffset(at.file));
    w.Varint(at.length);
    w.Signed(static_cast<int64_t>(static_cast<uint64_t>(time) - static_cast<uint64_t>(prev.time)));
    w.Varint(static_cast<uint64_t>(weight_of[slot]) << 2 |
             static_cast<unsigned char>(text_flags_[slot]));
    w.Signed(rowid_of[slot] == 0 ? 0 : rowid_of[slot] - prev.rowid);
    prev.Step(at.file, at.offset, at.length, time, rowid_of[slot]);
  }
  pairs_.Encode(&w);
  const auto sum = SumOf(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

void EpisodicMemory::SaveSnapshotLocked() {
  if (!IndexUsableLocked()) return;
  std::string body = EncodeSnapshotLocked();
  if (body.empty()) {
    log_->Debug("episodic snapshot not saved: the day files hold more than is held");
    return;
  }
  // The file first: the index names it by its checksum only once it is
  // all there, so a crash between the two leaves no snapshot in step.
  Status st = fsutil::WriteFileAtomic(path::Join(data_dir_, kSnapshotFile), body, kSnapshotMode);
  if (st) st = idx_->SaveSnapshot(std::string_view(body).substr(body.size() - kSumBytes));
  if (!st) {
    log_->Warn("episodic snapshot save failed, the next start parses the day files", "error",
               st.error());
    return;
  }
  snapshot_in_step_ = true;
  snapshot_slots_ = ids_.size();
}

bool EpisodicMemory::LoadSnapshotLocked(EpisodeIndex& idx) {
  if (tomb_end_ < 0) return false;
  auto kept = idx.LoadSnapshot();
  if (!kept) {
    log_->Warn("episodic snapshot unreadable, parsing the day files", "error", kept.error());
    return false;
  }
  if (!*kept) {
    log_->Debug("no episodic snapshot in step with the index, parsing the day files");
    return false;
  }
  auto unusable = [&](std::string_view why) {
    log_->Info("episodic snapshot not usable, parsing the day files", "reason", why);
    return false;
  };
  const MappedFile file(path::Join(data_dir_, kSnapshotFile));
  const std::string_view all = file.View();
  if (all.size() < kSumBytes || (*kept)->size() != kSumBytes) return unusable("missing");
  const std::string_view body = all.substr(0, all.size() - kSumBytes);
  if (all.substr(body.size()) != **kept) return unusable("not the one the index names");
  const auto sum = SumOf(body);
  if (std::memcmp(sum.data(), all.data() + body.size(), kSumBytes) != 0) {
    return unusable("damaged");
  }
  ByteReader r(body);
  if (r.Bytes() != kMagic || r.Varint() != kSnapshotVersion || !r.ok()) {
    return unusable("another version");
  }

  // The tombstones read are the ones it was saved with.
  Stamp tomb;
  if (!GetStamp(&r, &tomb)) return unusable("damaged");
  int64_t size = 0;
  auto tomb_now = StampOf(path::Join(data_dir_, kTombstoneFile), tomb.end, &size);
  if (!tomb_now || *tomb_now != tomb || size != tomb.end || tomb_end_ != tomb.end) {
    return unusable("tombstones changed");
  }

  struct Kept {
    std::string name;
    Stamp stamp;
    uint64_t slots = 0;
  };
  const uint64_t file_count = r.Varint();
  if (!r.ok() || file_count > r.left()) return unusable("damaged");
  std::vector<Kept> files(file_count);
  uint64_t total = 0;
  for (Kept& f : files) {
    f.name = std::string(r.Bytes());
    if (!GetStamp(&r, &f.stamp)) return unusable("damaged");
    f.slots = r.Varint();
    total += f.slots;
    if (!r.ok() || total > r.left()) return unusable("damaged");
    if (&f != files.data() && (&f - 1)->name >= f.name) return unusable("damaged");
  }
  // Every file it covers is still there, each as it was but the last,
  // which may have grown; a file it does not cover may only come after
  // them all (it is parsed whole). Anything else changes the order of the
  // slots or of the index rows: the full parse decides.
  auto names = DayFileNames();
  if (!names) return unusable("day files unlisted");
  std::vector<std::string> fresh;
  size_t next = 0;
  for (const std::string& name : *names) {
    if (next < files.size() && name == files[next].name) {
      ++next;
    } else if (next < files.size()) {
      return unusable("day files came or went");
    } else {
      fresh.push_back(name);
    }
  }
  if (next != files.size()) return unusable("day files came or went");
  int64_t grown_from = -1;
  for (size_t i = 0; i < files.size(); ++i) {
    const Stamp& was = files[i].stamp;
    auto now = StampOf(path::Join(data_dir_, files[i].name), was.end, &size);
    if (!now) return unusable("day file unreadable");
    if (size == was.end && *now == was) continue;
    if (i + 1 == files.size() && size > was.end && now->tail == was.tail) {
      grown_from = was.end;
      continue;
    }
    return unusable("day file changed");
  }

  // The slots, as they were held.
  std::vector<double> weights(r.Varint());
  if (!r.ok() || weights.size() > kMaxWeights) return unusable("damaged");
  for (double& x : weights) x = r.Double();
  const uint64_t id_bytes = r.Varint();
  if (r.Varint() != total || !r.ok() || id_bytes > r.left()) return unusable("damaged");
  for (auto* v : {&latest_, &may_have_recall_, &text_flags_}) v->reserve(total);
  where_.reserve(total);
  facts_.reserve(total);
  ids_.Reserve(total, id_bytes);
  // Each row is mapped to the slots of its id in turn: the last one stays.
  rows_known_ = true;
  SlotCursor prev;
  for (const Kept& f : files) {
    const uint32_t file = FileIndexLocked(f.name);
    held_end_[file] = f.stamp.end;
    for (uint64_t i = 0; i < f.slots; ++i) {
      const std::string_view id = r.Bytes();
      const int64_t offset = prev.ExpectedOffset(file) + r.Signed();
      const uint64_t length = r.Varint();
      const int64_t time = static_cast<int64_t>(static_cast<uint64_t>(prev.time) +
                                                static_cast<uint64_t>(r.Signed()));
      const uint64_t kind = r.Varint();
      const int64_t delta = r.Signed();
      const int64_t rowid = delta == 0 ? 0 : prev.rowid + delta;
      if (!r.ok() || offset < 0 || length > static_cast<uint64_t>(kEpisodeLineMaxBytes) ||
          offset > f.stamp.end || length > static_cast<uint64_t>(f.stamp.end - offset) ||
          (kind >> 2) >= weights.size() || rowid < 0) {
        return unusable("damaged");
      }
      const Where at{static_cast<uint64_t>(offset), static_cast<uint32_t>(length), file};
      HoldSlotLocked(id, {Time(Time::duration(time)), weights[kind >> 2]}, at,
                     static_cast<char>(kind & (kOddFold | kSpacedTag)));
      if (rowid != 0) MapRowLocked(rowid, static_cast<uint32_t>(ids_.size() - 1));
      prev.Step(file, at.offset, at.length, time, rowid);
    }
  }
  if (!pairs_.Decode(&r, static_cast<uint32_t>(ids_.size())) || !r.Done()) {
    return unusable("damaged");
  }
  // Each id's last record, and only it, stands for a row.
  if (!rows_known_) return unusable("damaged");
  size_t mapped = 0, latest = 0;
  for (const uint32_t slot : slot_of_row_) {
    if (slot == EpisodeIDs::kNone) continue;
    if (!latest_[slot]) return unusable("damaged");
    ++mapped;
  }
  for (const char l : latest_) latest += l ? 1 : 0;
  if (mapped != latest) return unusable("damaged");
  const size_t kept_slots = ids_.size();

  // What was written past it: parsed, held and put into the index exactly
  // as a recording would, which leaves the rows a full rebuild would make
  // (a new id's row comes after every other one, as its first record does).
  std::vector<std::pair<std::string, int64_t>> parse;
  if (grown_from >= 0) parse.emplace_back(files.back().name, grown_from);
  for (std::string& name : fresh) parse.emplace_back(std::move(name), 0);
  for (auto& [name, from] : parse) {
    DayFile tail = ParseDayFile(name, tombstones_, from);
    NoteSkipped(tail);
    const uint32_t file = FileIndexLocked(name);
    held_end_[file] = tail.end;
    for (Held& h : tail.episodes) {
      h.where.file = file;
      HoldLocked(h);
      if (h.id.empty()) continue;
      Episode ep;
      ep.id = std::move(h.id);
      ep.task_desc = std::move(h.task);
      if (!h.tags.empty()) ep.tags = std::move(h.tags);
      int64_t rowid = 0;
      if (auto st = idx.Upsert(ep, &rowid); !st) {
        log_->Warn("episodic index upsert failed while loading", "error", st.error());
        return unusable("index write failed");
      }
      MapRowLocked(rowid, static_cast<uint32_t>(ids_.size() - 1));
    }
  }
  if (!rows_known_) return unusable("index rows out of reach");
  // Every row is named by a slot now: the ones it was saved with, and the
  // ones the records past it hold (written before the end, or just now).
  int64_t rows = 0;
  for (const uint32_t slot : slot_of_row_) rows += slot != EpisodeIDs::kNone ? 1 : 0;
  idx.AssumeRowCount(rows);
  snapshot_in_step_ = true;
  if (ids_.size() > kept_slots) {
    if (auto st = idx.FollowSnapshot(); !st) {
      snapshot_in_step_ = false;
      log_->Warn("episodic snapshot left behind, the next start parses the day files", "error",
                 st.error());
    }
  }
  snapshot_slots_ = kept_slots;  // saved again at close when more were parsed
  pairs_.Shrink();
  if (ids_.size() == kept_slots) log_->Debug("episodic index matches the day files, kept");
  log_->Info("episodic memory loaded", "count", ids_.size(), "tombstones", tombstones_.size(),
             "from_snapshot", kept_slots, "parsed", ids_.size() - kept_slots);
  return true;
}

}  // namespace talven::memory
