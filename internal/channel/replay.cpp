#include "internal/channel/replay.h"

#include "internal/channel/errors.h"
#include "internal/fsutil/fsutil.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"

namespace talven::channel {

namespace {

// Signatures are the lower-case hex of an HMAC-SHA256, as verified inbound
// and as put on our posts; nothing else is ever remembered.
bool WellFormed(std::string_view sig) {
  if (sig.size() != 64) return false;
  for (char c : sig) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error Full(size_t capacity) {
  return Error::Wrapping(
      fmt::format("{}: {} signatures within the replay window", ErrQueueFull.message(), capacity),
      ErrQueueFull);
}

}  // namespace

bool ReplayGuard::Stale(int64_t stamp, Time now) const {
  const __int128 secs = UnixSeconds(now);
  return secs - stamp > window_s_;
}

void ReplayGuard::PruneLocked(Time now) {
  std::erase_if(seen_, [&](const auto& e) { return Stale(e.second, now); });
}

void ReplayGuard::Keep(std::string path, Time now, std::shared_ptr<logger::Logger> log) {
  path_ = std::move(path);
  log_ = log ? std::move(log) : logger::Get();
  auto data = fsutil::ReadRegularFile(path_, kMaxSignatureFileBytes);
  if (!data) {
    if (!Is(data.error(), ErrNotExist)) {
      log_->Warn("[CHANNEL] signature file unusable, its signatures forgotten", "path", path_,
                 "error", data.error());
    }
    return;
  }
  auto doc = json::Parse(*data);
  const json::Map* table = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find("signatures");
    if (it != doc->end() && it->is_object()) table = &*it;
  }
  if (table == nullptr) {
    log_->Warn(
        "[CHANNEL] signature file unusable, its signatures forgotten", "path", path_, "error",
        doc ? std::string("not an object with a \"signatures\" object") : doc.error().message());
    return;
  }
  const __int128 secs = UnixSeconds(now);
  size_t skipped = 0;
  {
    MutexLock g(mu_);
    for (auto it = table->begin(); it != table->end(); ++it) {
      std::optional<int64_t> stamp;
      if (it->is_number_integer()) stamp = it->get<int64_t>();
      // A stamp further ahead than any request could be is damage (or a clock
      // set back), and would pin its entry; forgetting it is the safe side.
      if (!stamp || !WellFormed(it.key()) || *stamp - secs > kMaxFutureSkewS ||
          seen_.size() >= capacity_) {
        ++skipped;
        continue;
      }
      if (!Stale(*stamp, now)) seen_.emplace(it.key(), *stamp);
    }
  }
  if (skipped > 0) {
    log_->Warn("[CHANNEL] signature file entries forgotten", "path", path_, "count", skipped);
  }
}

talven::Status ReplayGuard::Check(std::string_view signature, int64_t stamp, Time now) {
  return Add(signature, stamp, now, Kind::kInbound);
}

talven::Status ReplayGuard::Remember(std::string_view signature, int64_t stamp, Time now) {
  return Add(signature, stamp, now, Kind::kOutbound);
}

talven::Status ReplayGuard::Add(std::string_view signature, int64_t stamp, Time now, Kind kind) {
  std::string key(signature);
  uint64_t version = 0;
  {
    MutexLock g(mu_);
    PruneLocked(now);
    if (seen_.contains(key)) {
      // Our own post signed twice in one second over the same bytes is
      // already remembered; an inbound one is a replay.
      if (kind == Kind::kInbound) return Fail(ErrReplay);
      return OK();
    }
    if (seen_.size() >= capacity_) return Fail(Full(capacity_));
    seen_.emplace(std::move(key), stamp);
    version = ++version_;
  }
  Persist(version);
  return OK();
}

void ReplayGuard::Persist(uint64_t version) {
  if (path_.empty()) return;
  MutexLock w(write_mu_);
  if (written_ >= version) return;
  json::Map table = json::Map::object();
  uint64_t snapshot = 0;
  {
    MutexLock g(mu_);
    for (const auto& [sig, stamp] : seen_) table[sig] = stamp;
    snapshot = version_;
  }
  json::Map doc = json::Map::object();
  doc["signatures"] = std::move(table);
  // A failed write keeps the table in memory: the daemon goes on refusing
  // replays until it restarts. It is logged once until a write succeeds.
  auto st = fsutil::WriteFileAtomic(path_, json::MarshalIndent(doc), fsutil::kPrivateFileMode);
  written_ = snapshot;
  if (!st && !failing_) {
    log_->Warn("[CHANNEL] signature file not written, a restart forgets recent signatures", "path",
               path_, "error", st.error());
  } else if (st && failing_) {
    log_->Info("[CHANNEL] signature file written again", "path", path_);
  }
  failing_ = !st;
}

size_t ReplayGuard::size() const {
  MutexLock g(mu_);
  return seen_.size();
}

}  // namespace talven::channel
