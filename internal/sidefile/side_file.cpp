// Side files (side_file.h).

#include "internal/sidefile/side_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "pkg/base/os.h"

namespace talven::sidefile {

// Open reports these as the ways a side file can be unusable, and Reason turns them into short
// words. Detail may be wrapped around them, so compare with Is, not by text.
const Error ErrOtherVersion = Error::Sentinel("another version");
const Error ErrStale = Error::Sentinel("stale");
const Error ErrDamaged = Error::Sentinel("damaged");
const Error ErrStopped = Error::Sentinel("stopped");

namespace {

constexpr size_t kMagicBytes = 24;
constexpr size_t kEpochBytes = 32;
// Written natively: a little-endian machine stores 04 03 02 01, which a big-endian one reads as
// 0x04030201 and refuses.
constexpr uint32_t kByteOrderMark = 0x01020304;

// Native byte order: a file written on a machine of the other order is
// refused by its mark.
struct Header {
  // The fields add up to 24 + 4 + 4 + 8 + 32 + 8 + 8 = 88 bytes without padding. Any change to the
  // layout changes the file format and needs a new version in Kind.
  char magic[kMagicBytes];
  uint32_t version;
  uint32_t order;
  int64_t writes;
  char epoch[kEpochBytes];
  uint64_t body_size;
  uint64_t checksum;
};
// The struct is copied to and from disk as raw bytes, and a size divisible by 8 keeps the body
// after it aligned for 64-bit values once mapped.
static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) % 8 == 0);

// The read pieces of the checksum pass: bounded, and a stop is looked at
// between them.
constexpr size_t kReadPiece = size_t{1} << 20;

// Fills in what is known before the body is written; body_size and checksum stay 0. A short magic
// is padded with zeros and a long one cut, so callers check the lengths themselves.
Header HeaderOf(const Kind& kind, const Stamp& stamp) {
  Header h{};
  std::memcpy(h.magic, kind.magic.data(), std::min(kind.magic.size(), kMagicBytes));
  h.version = kind.version;
  h.order = kByteOrderMark;
  h.writes = stamp.writes;
  std::memcpy(h.epoch, stamp.epoch.data(), std::min(stamp.epoch.size(), kEpochBytes));
  return h;
}

// The view points into h and is valid only as long as h is.
std::string_view Bytes(const Header& h) { return {reinterpret_cast<const char*>(&h), sizeof h}; }

// Reads n bytes at offset; false at an early end.
Result<bool> ReadAt(int fd, const std::string& path, int64_t offset, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // pread may return fewer bytes than asked, so the loop goes on from got; an interrupted call
    // is simply repeated.
    const ssize_t r =
        pread(fd, out + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read", path, errno));
    // The file ended early. This is false and not an error, so that Open can report damage instead
    // of a system failure.
    if (r == 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Odd multipliers that mix the bits. They are part of the file format: other values would make
// existing files fail their checksum.
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;

uint64_t Round(uint64_t lane, uint64_t word) { return std::rotl(lane + word * kP2, 31) * kP1; }

// memcpy because p may be unaligned. The word is in native order, which the order mark in the
// header covers.
uint64_t Load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// These names are pasted into SQL text, where parameters cannot stand for identifiers, so only
// lowercase letters, digits and underscores pass.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::string Reason(const Error& err) {
  if (Is(err, ErrNotExist)) return "missing";
  if (Is(err, fsutil::ErrNotRegular)) return "not a regular file";
  for (const Error* e : {&ErrOtherVersion, &ErrStale, &ErrDamaged, &ErrStopped}) {
    // Gives the bare word and drops the detail: damage wrapped with "checksum" or "size" reads
    // "damaged" either way.
    if (Is(err, *e)) return e->message();
  }
  return err.message();
}

// ---- the counter ----

Status EnsureCounter(sqlite::SqliteDB& db, std::string_view counter, std::string_view table) {
  if (!ValidName(counter) || !ValidName(table)) return Fail("side file: bad table name");
  Status st = db.Exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (k INTEGER PRIMARY KEY CHECK (k = 1), n INTEGER NOT NULL, "
      "epoch TEXT NOT NULL DEFAULT '')",
      counter));
  if (!st) return st;
  // A counter an older build made has no epoch yet.
  auto cols =
      db.Prepare(fmt::format("SELECT count(*) FROM pragma_table_info('{}') "
                             "WHERE name = 'epoch'",
                             counter));
  if (!cols) return Fail(cols.error());
  auto row = cols->Step();
  if (!row) return Fail(row.error());
  // The count is 0 when the column is missing. Without this test a second call would fail on
  // adding a duplicate column.
  if (*row && cols->Int(0) == 0) {
    st = db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN epoch TEXT NOT NULL DEFAULT ''", counter));
    if (!st) return st;
  }
  // Repeating this is harmless: an existing row keeps its count, and an epoch of 32 characters is
  // left alone. 16 random bytes in hex give those 32 characters, so a database made anew gets
  // another epoch even if its count matches.
  return db.Exec(
      fmt::format("INSERT OR IGNORE INTO {0} (k, n, epoch) VALUES (1, 0, '');"
                  "UPDATE {0} SET epoch = lower(hex(randomblob(16))) WHERE length(epoch) != 32;{1}",
                  counter, CounterTriggers(counter, table)));
}

// SQLite fires these once per row, so an UPDATE of three rows adds 3 and a DELETE that matches
// nothing adds 0. The count changes in the same transaction as the write and rolls back with it.
// For a table "items" the triggers are items_wi, items_wu and items_wd.
std::string CounterTriggers(std::string_view counter, std::string_view table) {
  std::string out;
  for (const auto& [suffix, event] :
       {std::pair{"wi", "INSERT"}, {"wu", "UPDATE"}, {"wd", "DELETE"}}) {
    out += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS {1}_{2} AFTER {3} ON {1} BEGIN\n"
        "  UPDATE {0} SET n = n + 1;\nEND;\n",
        counter, table, suffix, event);
  }
  return out;
}

// The suffixes must match those in CounterTriggers, or a trigger would stay behind unnoticed
// because of IF EXISTS.
std::string DropCounterTriggers(std::string_view table) {
  return fmt::format(
      "DROP TRIGGER IF EXISTS {0}_wi;\nDROP TRIGGER IF EXISTS {0}_wu;\n"
      "DROP TRIGGER IF EXISTS {0}_wd;\n",
      table);
}

Result<Stamp> ReadStamp(sqlite::SqliteDB& db, std::string_view counter) {
  auto stmt = db.Cached(fmt::format("SELECT n, epoch FROM {} WHERE k = 1", counter));
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  // This error stands when the query succeeds but finds no row. The result is built before the
  // Reset, which ends the read so that the cached statement does not hold it open.
  Result<Stamp> out = Fail(Error::New("no count of writes"));
  if (!row) {
    out = Fail(row.error());
  } else if (*row) {
    out = Stamp{stmt->Int(0), stmt->Text(1)};
  }
  (void)stmt->Reset();
  return out;
}

// ---- the checksum ----

Checksum::Checksum() : lanes_{kP1 + kP2, kP2, 0, 0 - kP1} {}

// The result depends only on the bytes, not on how they are split between calls. Whole 32-byte
// stripes go into the lanes and the rest waits in tail_. After 40 bytes, 8 wait; a further 30
// bytes first fill the tail with 24, which completes a stripe, and leave 6.
void Checksum::Update(std::string_view bytes) {
  if (bytes.empty()) return;
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  auto stripe = [&](const unsigned char* s) {
    for (size_t i = 0; i < 4; ++i) lanes_[i] = Round(lanes_[i], Load64(s + 8 * i));
  };
  if (tail_len_ > 0) {
    const size_t take = std::min(n, tail_.size() - tail_len_);
    std::memcpy(tail_.data() + tail_len_, p, take);
    tail_len_ += take;
    p += take;
    n -= take;
    // Still no full stripe, and all input has been taken.
    if (tail_len_ < tail_.size()) return;
    stripe(tail_.data());
    tail_len_ = 0;
  }
  for (; n >= 32; p += 32, n -= 32) stripe(p);
  std::memcpy(tail_.data(), p, n);
  tail_len_ = n;
}

uint64_t Checksum::Value() const {
  // Each lane is rotated by a different amount, so swapping two lanes changes the sum.
  uint64_t h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
               std::rotl(lanes_[3], 18);
  for (uint64_t lane : lanes_) h = (h ^ Round(0, lane)) * kP1 + kP3;
  // The length and then the waiting tail bytes are mixed in. Nothing in the object changes, so
  // Update may go on after a call to Value.
  h += total_;
  for (size_t i = 0; i < tail_len_; ++i) h = std::rotl(h ^ (tail_[i] * kP3), 11) * kP1;
  // Final mixing, which spreads each input bit over the whole result.
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// ---- reading ----

Mapped::~Mapped() { munmap(base_, size_); }

Result<std::unique_ptr<Mapped>> Mapped::Of(int fd, const std::string& path, size_t size,
                                           size_t body_at) {
  // A private writable mapping: the caller may change the bytes in memory, but the changes do not
  // reach the file. The mapping stays valid after fd is closed.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return Fail(ErrnoError("mmap", path, errno));
  return std::unique_ptr<Mapped>(new Mapped(static_cast<char*>(p), size, body_at));
}

// Checks from cheap to costly: kind and version, then stamp, then size, then the checksum over the
// whole body. The version comes first because the other fields mean something only in a known
// layout. The file is mapped only after everything matches.
Result<std::unique_ptr<Mapped>> Open(const std::string& path, const Kind& kind, const Stamp& want,
                                     const std::function<bool()>& stopped) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path.
  auto f = fsutil::OpenRegular(path, O_NOFOLLOW);
  if (!f) return Fail(f.error());
  auto info = f->Stat();
  if (!info) return Fail(info.error());
  if (info->size < static_cast<int64_t>(sizeof(Header))) {
    return Fail(ErrDamaged.Wrap("shorter than its header"));
  }
  Header h{};
  auto got = ReadAt(f->fd(), path, 0, reinterpret_cast<char*>(&h), sizeof h);
  if (!got) return Fail(got.error());
  if (!*got) return Fail(ErrDamaged.Wrap("shorter than its header"));
  const Header expect = HeaderOf(kind, want);
  if (std::memcmp(h.magic, expect.magic, kMagicBytes) != 0 || h.version != kind.version ||
      h.order != kByteOrderMark) {
    return Fail(ErrOtherVersion);
  }
  if (h.writes != want.writes || std::memcmp(h.epoch, expect.epoch, kEpochBytes) != 0 ||
      want.epoch.size() != kEpochBytes) {
    return Fail(ErrStale);
  }
  const auto size = static_cast<uint64_t>(info->size);
  // Compares the recorded size with the real one before reading the body, so a truncated or
  // extended file is refused early.
  if (h.body_size != size - sizeof h) return Fail(ErrDamaged.Wrap("size"));
  Checksum sum;
  std::string piece(static_cast<size_t>(std::min<uint64_t>(kReadPiece, h.body_size)), '\0');
  // Starts after the header, which the checksum does not cover. An empty body skips the loop, so
  // an empty piece cannot stall it.
  for (uint64_t at = sizeof h; at < size; at += piece.size()) {
    if (stopped && stopped()) return Fail(ErrStopped);
    const auto n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
    auto read = ReadAt(f->fd(), path, static_cast<int64_t>(at), piece.data(), n);
    if (!read) return Fail(read.error());
    if (!*read) return Fail(ErrDamaged.Wrap("cut short while read"));
    sum.Update({piece.data(), n});
  }
  if (sum.Value() != h.checksum) return Fail(ErrDamaged.Wrap("checksum"));
  return Mapped::Of(f->fd(), path, static_cast<size_t>(size), sizeof h);
}

// ---- writing ----

Result<Writer> Writer::Create(const std::string& path, const Kind& kind, const Stamp& stamp,
                              mode_t perm) {
  // HeaderOf would silently cut or pad wrong lengths, so they are refused before a file is
  // created.
  if (kind.magic.empty() || kind.magic.size() > kMagicBytes || stamp.epoch.size() != kEpochBytes) {
    return Fail("side file: bad kind or stamp");
  }
  auto f = fsutil::AtomicFile::Create(path, perm);
  if (!f) return Fail(f.error());
  // Filled in at Commit; zeros meanwhile read as another version.
  std::string header(sizeof(Header), '\0');
  if (auto st = f->Write(header); !st) return Fail(st.error());
  const Header h = HeaderOf(kind, stamp);
  // The header is kept as bytes until Commit completes it.
  return Writer(std::move(*f), std::string(Bytes(h)));
}

Status Writer::Flush() {
  if (buf_.empty()) return OK();
  Status st = file_.Write(buf_);
  buf_.clear();
  return st;
}

// Counts and sums the bytes before they are written, so after an error the writer's totals no
// longer match the file.
Status Writer::Append(std::string_view bytes) {
  size_ += bytes.size();
  sum_.Update(bytes);
  if (buf_.size() + bytes.size() <= kBufferBytes) {
    buf_.append(bytes);
    return OK();
  }
  // Buffered bytes must go out first to keep the order. A run of two and a half buffers is then
  // written as two direct pieces, and the last half is buffered.
  if (auto st = Flush(); !st) return st;
  // Large runs go out in pieces straight from where they are.
  while (bytes.size() >= kBufferBytes) {
    if (auto st = file_.Write(bytes.substr(0, kBufferBytes)); !st) return st;
    bytes.remove_prefix(kBufferBytes);
  }
  buf_.append(bytes);
  return OK();
}

// Here to is an offset in the body, without the header; if the body is already that long, nothing
// happens. From 100 to 8192 it appends 4096 and then 3996 zeros, which count in the size and
// checksum like other bytes.
Status Writer::PadTo(uint64_t to) {
  static const std::string kZeros(4096, '\0');
  while (size_ < to) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kZeros.size(), to - size_));
    if (auto st = Append(std::string_view(kZeros).substr(0, n)); !st) return st;
  }
  return OK();
}

Status Writer::Commit() {
  if (auto st = Flush(); !st) return st;
  Header h{};
  std::memcpy(&h, header_.data(), sizeof h);
  h.body_size = size_;
  h.checksum = sum_.Value();
  // The real header replaces the zeros only after the whole body is written, and the file is
  // committed after that, so the committed file has its final size and checksum.
  if (auto st = file_.WriteAt(0, Bytes(h)); !st) return st;
  if (auto st = file_.Commit(); !st) return st;
  committed_ = true;
  return OK();
}

// Maps through the descriptor still open from writing, without reading the file back to check its
// sum.
Result<std::unique_ptr<Mapped>> Writer::Map() const {
  if (!committed_) return Fail("side file: not committed");
  return Mapped::Of(file_.fd(), "side file", static_cast<size_t>(sizeof(Header) + size_),
                    sizeof(Header));
}

}  // namespace talven::sidefile
