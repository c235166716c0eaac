// The replay guard of the chat channels: every signature the daemon accepted
// on an inbound request or put on an outbound post, remembered until a
// request bearing it would be stale anyway, so that no signed message (nor
// one of our own posts echoed back) is taken twice. With a file, the table
// survives a restart: each change is written (atomically) before the call
// that made it returns, and the fresh entries are loaded at start.
//
// The table is bounded: a full table refuses new signatures, in and out,
// until old ones go stale. Safe from any thread: the table has its own mutex
// (held for its scan and update, never for file work) and the writes one of
// their own, so concurrent changes share one write.
#pragma once

#include <cstdint>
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
// Signatures remembered at most. Far above what one user's channels carry in
// a window; a flood beyond it is refused rather than let old entries go.
inline constexpr size_t kMaxSignatures = 4096;
// The signature file is read up to this size (a full table takes about a
// third of it); a larger one is damaged.
inline constexpr int64_t kMaxSignatureFileBytes = 1 << 20;

class ReplayGuard {
 public:
  explicit ReplayGuard(int64_t window_s = kSignatureWindowS, size_t capacity = kMaxSignatures)
      : window_s_(window_s), capacity_(capacity) {}
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Keeps the table in the file at path from now on, after loading the
  // entries of it that are still fresh at now. The file is outside input: a
  // missing one is an empty table; one that is not a regular file, too large
  // or damaged is logged and forgotten (entries that are not well formed one
  // by one), never more than that. Called once, before any other call.
  void Keep(std::string path, Time now, std::shared_ptr<logger::Logger> log);

  // An inbound request's signature with its timestamp `stamp` (Unix
  // seconds): refused when still remembered (ErrReplay) or when the table is
  // full (wrapping ErrQueueFull), else remembered.
  talven::Status Check(std::string_view signature, int64_t stamp, Time now);
  // The signature of one of our own posts, remembered before it is sent;
  // fails only when the table is full (wrapping ErrQueueFull).
  talven::Status Remember(std::string_view signature, int64_t stamp, Time now);

  size_t size() const;

 private:
  enum class Kind { kInbound, kOutbound };
  talven::Status Add(std::string_view signature, int64_t stamp, Time now, Kind kind);
  // Forgets the entries stale at now. Staleness uses the inbound check's own
  // clock and arithmetic, the whole seconds of now against the stamp, so a
  // signature is remembered for exactly as long as its request would pass.
  void PruneLocked(Time now) REQUIRES(mu_);
  bool Stale(int64_t stamp, Time now) const;
  // Writes the table unless a write that began after change `version` was
  // made has already done it.
  void Persist(uint64_t version);

  const int64_t window_s_;
  const size_t capacity_;
  std::string path_;  // set once by Keep; empty: memory only
  std::shared_ptr<logger::Logger> log_;

  mutable Mutex mu_;
  std::unordered_map<std::string, int64_t> seen_ GUARDED_BY(mu_);  // signature -> stamp
  uint64_t version_ GUARDED_BY(mu_) = 0;                           // changes made

  Mutex write_mu_;
  uint64_t written_ GUARDED_BY(write_mu_) = 0;  // changes in the file
  bool failing_ GUARDED_BY(write_mu_) = false;  // the last write failed (logged once)
};

}  // namespace talven::channel
