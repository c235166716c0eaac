// Side files: a file derived from a SQLite table and kept beside it so that
// a start need not read the table again (the vector mirror, the episode
// snapshot). This piece holds the rules every such file follows:
//
//  - the stamp: a one-row counter table that triggers raise on every write
//    to the table, with an epoch drawn once when the counter is made, so a
//    file stamped with another database's count is never taken for ours;
//  - the write: streamed in bounded pieces to a temporary file, synced,
//    renamed over the old one and the folder synced (fsutil::AtomicFile);
//  - the read: regular files only, opened without blocking and without
//    following a link; the header read with bounds; a kind and version, the
//    stamp and the size compared; a checksum over the whole body checked in
//    bounded reads before anything of it is used; then mapped privately.
//
// The file: a fixed header (kind, version, byte order, stamp, body size,
// checksum), then the body at an offset that is a multiple of 8.
//
// Stateless functions and two small RAII classes (a Writer, a Mapped file),
// each used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/error.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::sidefile {

// "another version": another kind of file, or another version of this one.
extern const Error ErrOtherVersion;
// "stale": stamped for the table as it stood at another count of writes, or
// for another database.
extern const Error ErrStale;
// "damaged": sizes that do not add up, or a checksum that does not match.
extern const Error ErrDamaged;
// "stopped": the caller asked the read to stop.
extern const Error ErrStopped;

// The short reason an Open failed, for a log: "missing", "not a regular
// file", "another version", "stale", "damaged", "stopped" or the error's text.
std::string Reason(const Error& err);

struct Stamp {
  int64_t writes = -1;
  std::string epoch;  // 32 lower-case hex digits
  bool operator==(const Stamp&) const = default;
};

// Makes the counter table `counter` (k = 1, n, epoch) when missing, gives
// one an older build made without an epoch its epoch, and adds the
// triggers `<table>_wi`, `_wu`, `_wd` that raise n on every insert, update
// and delete of `table`. Names are the caller's constants, never input.
Status EnsureCounter(sqlite::SqliteDB& db, std::string_view counter, std::string_view table);
// The trigger statements alone (a bulk rewrite drops and makes them again).
std::string CounterTriggers(std::string_view counter, std::string_view table);
std::string DropCounterTriggers(std::string_view table);
// The table's count of writes and the epoch.
Result<Stamp> ReadStamp(sqlite::SqliteDB& db, std::string_view counter);

// What a kind of side file is called in its header, and its version:
// raised whenever what the body means changes.
struct Kind {
  std::string_view magic;  // at most 24 bytes
  uint32_t version = 0;
};

// A checksum of 64 bits over a stream of bytes, fed in pieces of any size
// (the same value whatever the cut). It finds damage, not forgery.
class Checksum {
 public:
  Checksum();
  void Update(std::string_view bytes);
  uint64_t Value() const;

 private:
  std::array<uint64_t, 4> lanes_;
  std::array<unsigned char, 32> tail_{};
  size_t tail_len_ = 0;
  uint64_t total_ = 0;
};

// A side file checked and mapped privately for reading and writing: what
// is written into the body stays in this process, the file never changes.
class Mapped {
 public:
  ~Mapped();
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  char* body() const { return base_ + body_at_; }
  size_t body_size() const { return size_ - body_at_; }

 private:
  friend class Writer;
  friend Result<std::unique_ptr<Mapped>> Open(const std::string&, const Kind&, const Stamp&,
                                              const std::function<bool()>&);
  Mapped(char* base, size_t size, size_t body_at) : base_(base), size_(size), body_at_(body_at) {}
  static Result<std::unique_ptr<Mapped>> Of(int fd, const std::string& path, size_t size,
                                            size_t body_at);
  char* base_;
  size_t size_;
  size_t body_at_;
};

// Opens the side file at path when it is of the kind and stamped want.
// Fails with ErrNotExist, fsutil::ErrNotRegular (a pipe, a folder, a
// link), ErrOtherVersion, ErrStale, ErrDamaged, ErrStopped once stopped()
// says so (asked between reads), or an error of the file system.
Result<std::unique_ptr<Mapped>> Open(const std::string& path, const Kind& kind, const Stamp& want,
                                     const std::function<bool()>& stopped = {});

// Writes one side file. Append as often as needed; Commit puts it in place.
// A writer dropped uncommitted leaves no file behind and the old one as it
// was. Memory held: one buffer of at most kBufferBytes.
class Writer {
 public:
  static constexpr size_t kBufferBytes = size_t{1} << 20;

  static Result<Writer> Create(const std::string& path, const Kind& kind, const Stamp& stamp,
                               mode_t perm);
  Writer(Writer&&) noexcept = default;
  Writer(const Writer&) = delete;

  Status Append(std::string_view bytes);
  // Zero bytes until the body holds `to` bytes (nothing when it holds more).
  Status PadTo(uint64_t to);
  // Body bytes appended so far.
  uint64_t size() const { return size_; }
  Status Commit();
  // The committed file, mapped as Open maps it, without reading it again.
  Result<std::unique_ptr<Mapped>> Map() const;

 private:
  Writer(fsutil::AtomicFile file, std::string header)
      : file_(std::move(file)), header_(std::move(header)) {}
  Status Flush();

  fsutil::AtomicFile file_;
  std::string header_;  // written again at Commit with the size and checksum
  std::string buf_;
  Checksum sum_;
  uint64_t size_ = 0;
  bool committed_ = false;
};

}  // namespace talven::sidefile
