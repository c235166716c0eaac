// The snapshot codec (episode_snapshot.h).

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/fsutil/fsutil.h"
#include "internal/memory/episodic/episode_codec.h"
#include "internal/memory/episodic/episode_snapshot.h"
#include "internal/memory/episodic/episode_store.h"
#include "pkg/base/os.h"

namespace talven::memory {

namespace {

constexpr const char* kTombstoneFile = "tombstones.jsonl";
constexpr std::string_view kMagic = "talven episodic snapshot";
// Raised whenever what is kept, or what the held slots mean, changes: a
// snapshot of another version is never read.
constexpr uint64_t kSnapshotVersion = 1;
// The bytes before a stamp's end whose hash it keeps.
constexpr int64_t kStampTailBytes = 4096;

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

// Slots stand file by file in name order, as a full parse holds them (a
// record written into an older day file breaks that until the next one).
// The files in name order and the count of slots of each; false when the
// slots stand otherwise.
bool FileOrder(const HeldSlots& held, std::vector<uint32_t>* order,
               std::vector<uint64_t>* slots_of) {
  const std::vector<std::string>& files = held.files;
  order->resize(files.size());
  for (uint32_t i = 0; i < order->size(); ++i) (*order)[i] = i;
  std::sort(order->begin(), order->end(),
            [&](uint32_t a, uint32_t b) { return files[a] < files[b]; });
  std::vector<uint32_t> rank(files.size());
  for (uint32_t i = 0; i < order->size(); ++i) rank[(*order)[i]] = i;
  slots_of->assign(files.size(), 0);
  for (size_t slot = 0; slot < held.size(); ++slot) {
    if (slot > 0 && rank[held.where[slot].file] < rank[held.where[slot - 1].file]) return false;
    ++(*slots_of)[held.where[slot].file];
  }
  return true;
}

// The day files in order, each stamped; false when one holds more than
// what is held of it, up to a line end.
bool PutFiles(ByteWriter* w, const HeldSlots& held, const std::string& dir,
              const std::vector<uint32_t>& order, const std::vector<uint64_t>& slots_of) {
  w->Varint(held.files.size());
  for (uint32_t f : order) {
    if (held.held_end[f] < 0) return false;
    int64_t size = 0;
    auto stamp = StampOf(path::Join(dir, held.files[f]), held.held_end[f], &size);
    if (!stamp || stamp->mtime == -1 || size != held.held_end[f]) return false;
    w->Bytes(held.files[f]);
    PutStamp(w, *stamp);
    w->Varint(slots_of[f]);
  }
  return true;
}

// Status weights are a handful of values: each slot names one. False when
// there are more than kMaxWeights.
bool PutWeights(ByteWriter* w, const HeldSlots& held, std::vector<uint8_t>* weight_of) {
  std::vector<double> weights;
  weight_of->resize(held.size());
  for (size_t slot = 0; slot < held.size(); ++slot) {
    const double wt = held.facts[slot].status_weight;
    auto it = std::find_if(weights.begin(), weights.end(),
                           [&](double x) { return std::memcmp(&x, &wt, sizeof x) == 0; });
    if (it == weights.end()) {
      if (weights.size() == kMaxWeights) return false;
      it = weights.insert(weights.end(), wt);
    }
    (*weight_of)[slot] = static_cast<uint8_t>(it - weights.begin());
  }
  w->Varint(weights.size());
  for (double x : weights) w->Double(x);
  return true;
}

void PutSlots(ByteWriter* w, const HeldSlots& held, const std::vector<uint8_t>& weight_of) {
  const size_t n = held.size();
  std::vector<int64_t> rowid_of(n, 0);
  for (size_t r = 0; r < held.slot_of_row.size(); ++r) {
    const uint32_t slot = held.slot_of_row[r];
    if (slot != EpisodeIDs::kNone) rowid_of[slot] = static_cast<int64_t>(r);
  }
  size_t id_bytes = 0;
  for (size_t slot = 0; slot < n; ++slot) id_bytes += held.ids.ID(slot).size();
  w->Varint(id_bytes);
  w->Varint(n);
  // Each field as its distance from the slot before, where that is short.
  SlotCursor prev;
  for (size_t slot = 0; slot < n; ++slot) {
    const EpisodeWhere& at = held.where[slot];
    const int64_t time = held.facts[slot].timestamp.time_since_epoch().count();
    w->Bytes(held.ids.ID(slot));
    w->Signed(static_cast<int64_t>(at.offset) - prev.ExpectedOffset(at.file));
    w->Varint(at.length);
    w->Signed(static_cast<int64_t>(static_cast<uint64_t>(time) - static_cast<uint64_t>(prev.time)));
    w->Varint(static_cast<uint64_t>(weight_of[slot]) << 2 |
              static_cast<unsigned char>(held.text_flags[slot]));
    w->Signed(rowid_of[slot] == 0 ? 0 : rowid_of[slot] - prev.rowid);
    prev.Step(at.file, at.offset, at.length, time, rowid_of[slot]);
  }
}

std::unexpected<Error> Unusable(std::string_view why) { return Fail(Error::New(std::string(why))); }

// Reads a snapshot body part by part into the held slots; each part fails
// with the reason the snapshot cannot be used.
class Decoder {
 public:
  Decoder(std::string_view body, const std::string& dir, HeldSlots* held)
      : r_(body), dir_(dir), held_(*held) {}

  Status Header() {
    if (r_.Bytes() != kMagic || r_.Varint() != kSnapshotVersion || !r_.ok()) {
      return Unusable("another version");
    }
    return OK();
  }

  // The tombstones read are the ones it was saved with.
  Status Tombstones(int64_t tomb_end) {
    Stamp tomb;
    if (!GetStamp(&r_, &tomb)) return Unusable("damaged");
    int64_t size = 0;
    auto tomb_now = StampOf(path::Join(dir_, kTombstoneFile), tomb.end, &size);
    if (!tomb_now || *tomb_now != tomb || size != tomb.end || tomb_end != tomb.end) {
      return Unusable("tombstones changed");
    }
    return OK();
  }

  Status Files() {
    const uint64_t file_count = r_.Varint();
    if (!r_.ok() || file_count > r_.left()) return Unusable("damaged");
    files_.resize(file_count);
    for (Kept& f : files_) {
      f.name = std::string(r_.Bytes());
      if (!GetStamp(&r_, &f.stamp)) return Unusable("damaged");
      f.slots = r_.Varint();
      total_ += f.slots;
      if (!r_.ok() || total_ > r_.left()) return Unusable("damaged");
      if (&f != files_.data() && (&f - 1)->name >= f.name) return Unusable("damaged");
    }
    return OK();
  }

  Status DayFiles(const std::vector<std::string>& names, SnapshotTail* tail);
  Status Slots();
  Status Rows();

 private:
  struct Kept {
    std::string name;
    Stamp stamp;
    uint64_t slots = 0;
  };
  Status FileSlots(const Kept& f, const std::vector<double>& weights, SlotCursor* prev);

  ByteReader r_;
  const std::string& dir_;
  HeldSlots& held_;
  std::vector<Kept> files_;
  uint64_t total_ = 0;
};

// Every file it covers is still there, each as it was but the last, which
// may have grown; a file it does not cover may only come after them all
// (it is parsed whole). Anything else changes the order of the slots or of
// the index rows: the full parse decides.
Status Decoder::DayFiles(const std::vector<std::string>& names, SnapshotTail* tail) {
  std::vector<std::string> fresh;
  size_t next = 0;
  for (const std::string& name : names) {
    if (next < files_.size() && name == files_[next].name) {
      ++next;
    } else if (next < files_.size()) {
      return Unusable("day files came or went");
    } else {
      fresh.push_back(name);
    }
  }
  if (next != files_.size()) return Unusable("day files came or went");
  for (size_t i = 0; i < files_.size(); ++i) {
    const Stamp& was = files_[i].stamp;
    int64_t size = 0;
    auto now = StampOf(path::Join(dir_, files_[i].name), was.end, &size);
    if (!now) return Unusable("day file unreadable");
    if (size == was.end && *now == was) continue;
    if (i + 1 == files_.size() && size > was.end && now->tail == was.tail) {
      tail->parse.emplace_back(files_[i].name, was.end);
      continue;
    }
    return Unusable("day file changed");
  }
  for (std::string& name : fresh) tail->parse.emplace_back(std::move(name), 0);
  return OK();
}

// The slots, as they were held.
Status Decoder::Slots() {
  // Counted before anything is reserved for them.
  const uint64_t weight_count = r_.Varint();
  if (!r_.ok() || weight_count > kMaxWeights) return Unusable("damaged");
  std::vector<double> weights(weight_count);
  for (double& x : weights) x = r_.Double();
  const uint64_t id_bytes = r_.Varint();
  if (r_.Varint() != total_ || !r_.ok() || id_bytes > r_.left()) return Unusable("damaged");
  for (auto* v : {&held_.latest, &held_.may_have_recall, &held_.text_flags}) v->reserve(total_);
  held_.where.reserve(total_);
  held_.facts.reserve(total_);
  held_.ids.Reserve(total_, id_bytes);
  // Each row is mapped to the slots of its id in turn: the last one stays.
  held_.rows_known = true;
  SlotCursor prev;
  for (const Kept& f : files_) {
    if (auto st = FileSlots(f, weights, &prev); !st) return st;
  }
  return OK();
}

Status Decoder::FileSlots(const Kept& f, const std::vector<double>& weights, SlotCursor* prev) {
  const uint32_t file = held_.FileIndex(f.name);
  held_.held_end[file] = f.stamp.end;
  for (uint64_t i = 0; i < f.slots; ++i) {
    const std::string_view id = r_.Bytes();
    const int64_t offset = prev->ExpectedOffset(file) + r_.Signed();
    const uint64_t length = r_.Varint();
    const int64_t time = static_cast<int64_t>(static_cast<uint64_t>(prev->time) +
                                              static_cast<uint64_t>(r_.Signed()));
    const uint64_t kind = r_.Varint();
    const int64_t delta = r_.Signed();
    const int64_t rowid = delta == 0 ? 0 : prev->rowid + delta;
    if (!r_.ok() || offset < 0 || length > static_cast<uint64_t>(kEpisodeLineMaxBytes) ||
        offset > f.stamp.end || length > static_cast<uint64_t>(f.stamp.end - offset) ||
        (kind >> 2) >= weights.size() || rowid < 0) {
      return Unusable("damaged");
    }
    const EpisodeWhere at{static_cast<uint64_t>(offset), static_cast<uint32_t>(length), file};
    held_.HoldSlot(id, {Time(Time::duration(time)), weights[kind >> 2]}, at,
                   static_cast<char>(kind & (HeldSlots::kOddFold | HeldSlots::kSpacedTag)), false);
    if (rowid != 0) held_.MapRow(rowid, static_cast<uint32_t>(held_.size() - 1));
    prev->Step(file, at.offset, at.length, time, rowid);
  }
  return OK();
}

Status Decoder::Rows() {
  if (!held_.pairs.Decode(&r_, static_cast<uint32_t>(held_.size())) || !r_.Done()) {
    return Unusable("damaged");
  }
  // Each id's last record, and only it, stands for a row.
  if (!held_.rows_known) return Unusable("damaged");
  size_t mapped = 0, latest = 0;
  for (const uint32_t slot : held_.slot_of_row) {
    if (slot == EpisodeIDs::kNone) continue;
    if (!held_.latest[slot]) return Unusable("damaged");
    ++mapped;
  }
  for (const char l : held_.latest) latest += l ? 1 : 0;
  if (mapped != latest) return Unusable("damaged");
  return OK();
}

}  // namespace

std::string EncodeSnapshot(const HeldSlots& held, const std::string& dir,
                           const std::unordered_map<std::string, Time>& tombstones,
                           int64_t tomb_end) {
  if (!held.rows_known || tomb_end < 0) return {};
  // A record of a deleted id stays held until the next start, which hides
  // it: the files no longer say what is held.
  if (!tombstones.empty()) {
    for (size_t slot = 0; slot < held.size(); ++slot) {
      if (tombstones.count(std::string(held.ids.ID(slot))) > 0) return {};
    }
  }
  std::vector<uint32_t> order;
  std::vector<uint64_t> slots_of;
  if (!FileOrder(held, &order, &slots_of)) return {};
  std::string out;
  out.reserve(held.size() * 72 + 4096);
  ByteWriter w(&out);
  w.Bytes(kMagic);
  w.Varint(kSnapshotVersion);
  int64_t size = 0;
  auto tomb = StampOf(path::Join(dir, kTombstoneFile), tomb_end, &size);
  if (!tomb || size != tomb_end) return {};
  PutStamp(&w, *tomb);
  std::vector<uint8_t> weight_of;
  if (!PutFiles(&w, held, dir, order, slots_of) || !PutWeights(&w, held, &weight_of)) return {};
  PutSlots(&w, held, weight_of);
  held.pairs.Encode(&w);
  return out;
}

Result<SnapshotTail> DecodeSnapshot(
    std::string_view body, const std::string& dir, int64_t tomb_end,
    const std::function<Result<std::vector<std::string>>()>& day_files, HeldSlots* held) {
  Decoder d(body, dir, held);
  SnapshotTail tail;
  Status st = d.Header();
  if (st) st = d.Tombstones(tomb_end);
  if (st) st = d.Files();
  if (st) {
    auto names = day_files();
    st = names ? d.DayFiles(*names, &tail) : Status(Unusable("day files unlisted"));
  }
  if (st) st = d.Slots();
  if (st) st = d.Rows();
  if (!st) return Fail(st.error());
  return tail;
}

}  // namespace talven::memory
