// The replay guard of the chat channels: every signature of an inbound
// message the daemon accepted or of an outbound post it made, remembered
// until a request bearing it would be stale anyway, so that no signed message
// (nor one of our own posts echoed back) is taken twice. With a file, the
// table survives a restart: each change is written (atomically) before the
// call that made it returns, and the fresh entries are loaded at start.
//
// An inbound signature is only reserved while its message is checked and
// queued: the reservation refuses the same signature meanwhile, and is kept
// (Claim::Commit) once the message is accepted or forgotten without a trace
// when it is refused, so the sender may send the same bytes again.
//
// The table is split into rooms, each bounded: one channel's accepted
// messages, the daemon's replies and notices to one channel, the operator's
// posts, and the entries of a file written before rooms were kept. A full room
// refuses new signatures until its old ones go stale; no room takes another's
// places. Safe from any thread: the table has its own mutex (held for its
// scan and update, never for file work) and the writes one of their own, so
// concurrent changes share one write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::channel {

inline constexpr int64_t kSignatureWindowS = 300;
// How far ahead of our clock a sender's timestamp may be (clock skew). A
// signature is remembered until its timestamp leaves the window, so a stamp
// never outlives the replay guard's memory of it.
inline constexpr int64_t kMaxFutureSkewS = 30;
// Signatures remembered at most in one room. Far above what one channel
// carries in a window; a flood beyond it is refused rather than let old
// entries go.
inline constexpr size_t kMaxSignatures = 4096;
// The signature file is read up to this size for each room its keeper uses
// (a full room takes about two thirds of it); a larger one is damaged.
inline constexpr int64_t kMaxSignatureFileBytes = 1 << 20;

// The rooms: a channel's accepted inbound messages, the daemon's own posts to
// a channel (replies and notices), and the operator's posts to any channel.
std::string InboundRoom(std::string_view channel);
std::string PostRoom(std::string_view channel);
inline constexpr std::string_view kOperatorRoom = "operator";

class ReplayGuard {
 public:
  // An inbound signature reserved by Reserve. Until Commit, the signature is
  // refused as a replay and holds a place of its room; a Claim that ends
  // without Commit forgets it. Move-only; the guard must outlive it.
  class Claim {
   public:
    Claim() = default;
    ~Claim() { Drop(); }
    Claim(Claim&& o) noexcept { *this = std::move(o); }
    Claim& operator=(Claim&& o) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Remembers the signature for good, in the file before it returns. Once.
    void Commit();

   private:
    friend class ReplayGuard;
    Claim(ReplayGuard* guard, std::string signature, uint64_t id)
        : guard_(guard), signature_(std::move(signature)), id_(id) {}
    void Drop();

    ReplayGuard* guard_ = nullptr;
    std::string signature_;
    uint64_t id_ = 0;
  };

  // capacity: signatures per room.
  explicit ReplayGuard(int64_t window_s = kSignatureWindowS, size_t capacity = kMaxSignatures)
      : window_s_(window_s), capacity_(capacity) {}
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Keeps the table in the file at path from now on, after loading the
  // entries of it that are still fresh at now, each into the room it was
  // kept in (a file without rooms: a room of its own) and no room past its
  // capacity. The file is read up to kMaxSignatureFileBytes for each of the
  // `rooms` the caller uses. It is outside input: a missing one is an empty
  // table; one that is not a regular file, too large or damaged is logged
  // and forgotten (entries that are not well formed, or do not fit, one by
  // one), never more than that. Called once, before any other call.
  void Keep(std::string path, Time now, std::shared_ptr<logger::Logger> log, size_t rooms = 1);

  // Reserves an inbound request's signature with its timestamp `stamp`
  // (Unix seconds) in `room`: refused when it is remembered or reserved
  // (ErrReplay) or when the room is full (wrapping ErrQueueFull).
  Result<Claim> Reserve(std::string_view signature, int64_t stamp, Time now, std::string_view room);
  // The signature of one of our own posts, remembered in `room` before it is
  // sent; fails only when the room is full (wrapping ErrQueueFull).
  talven::Status Remember(std::string_view signature, int64_t stamp, Time now,
                          std::string_view room);

  // Signatures remembered or reserved.
  size_t size() const;

 private:
  struct Entry {
    int64_t stamp = 0;
    const std::string* room = nullptr;  // a key of rooms_
    uint64_t claim = 0;                 // the reserving Claim's id; 0: kept
  };
  using Table = std::unordered_map<std::string, Entry>;

  // Adds the signature to its room unless the room is full.
  talven::Status InsertLocked(std::string signature, int64_t stamp, std::string_view room,
                              uint64_t claim) REQUIRES(mu_);
  void EraseLocked(Table::iterator it) REQUIRES(mu_);
  // Forgets the entries stale at now. Staleness uses the inbound check's own
  // clock and arithmetic, the whole seconds of now against the stamp, so a
  // signature is remembered for exactly as long as its request would pass.
  void PruneLocked(Time now) REQUIRES(mu_);
  bool Stale(int64_t stamp, Time now) const;
  void Commit(const std::string& signature, uint64_t claim);
  void Drop(const std::string& signature, uint64_t claim);
  // Writes the kept entries unless a write that began after change
  // `version` was made has already done it.
  void Persist(uint64_t version);

  const int64_t window_s_;
  const size_t capacity_;
  std::string path_;  // set once by Keep; empty: memory only
  std::shared_ptr<logger::Logger> log_;

  mutable Mutex mu_;
  Table seen_ GUARDED_BY(mu_);
  // Entries per room. A room, once seen, stays (the rooms are few: those of
  // the configured channels and of the file).
  std::map<std::string, size_t, std::less<>> rooms_ GUARDED_BY(mu_);
  uint64_t claims_ GUARDED_BY(mu_) = 0;   // reservations made
  uint64_t version_ GUARDED_BY(mu_) = 0;  // changes made to the kept entries

  Mutex write_mu_;
  uint64_t written_ GUARDED_BY(write_mu_) = 0;  // changes in the file
  bool failing_ GUARDED_BY(write_mu_) = false;  // the last write failed (logged once)
};

}  // namespace talven::channel
