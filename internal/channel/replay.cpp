#include "internal/channel/replay.h"

#include <algorithm>
#include <utility>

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

Error Full(size_t capacity, std::string_view room) {
  return Error::Wrapping(fmt::format("{}: {} signatures of {} within the replay window",
                                     ErrQueueFull.message(), capacity, room),
                         ErrQueueFull);
}

// The room of the entries of a file written before rooms were kept.
constexpr std::string_view kEarlierRoom = "";
// A room's name in the file is one of ours: a prefix and a channel name.
constexpr size_t kMaxRoomBytes = 80;

}  // namespace

std::string InboundRoom(std::string_view channel) { return "in:" + std::string(channel); }
std::string PostRoom(std::string_view channel) { return "out:" + std::string(channel); }

ReplayGuard::Claim& ReplayGuard::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    Drop();
    guard_ = std::exchange(o.guard_, nullptr);
    signature_ = std::move(o.signature_);
    id_ = o.id_;
  }
  return *this;
}

void ReplayGuard::Claim::Commit() {
  if (guard_ != nullptr) std::exchange(guard_, nullptr)->Commit(signature_, id_);
}

void ReplayGuard::Claim::Drop() {
  if (guard_ != nullptr) std::exchange(guard_, nullptr)->Drop(signature_, id_);
}

bool ReplayGuard::Stale(int64_t stamp, Time now) const {
  const __int128 secs = UnixSeconds(now);
  return secs - stamp > window_s_;
}

talven::Status ReplayGuard::InsertLocked(std::string signature, int64_t stamp,
                                         std::string_view room, uint64_t claim) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) it = rooms_.emplace(std::string(room), 0).first;
  if (it->second >= capacity_) return Fail(Full(capacity_, room));
  ++it->second;
  seen_.emplace(std::move(signature), Entry{.stamp = stamp, .room = &it->first, .claim = claim});
  return OK();
}

void ReplayGuard::EraseLocked(Table::iterator it) {
  --rooms_.find(*it->second.room)->second;
  seen_.erase(it);
}

void ReplayGuard::PruneLocked(Time now) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    auto next = std::next(it);
    if (Stale(it->second.stamp, now)) EraseLocked(it);
    it = next;
  }
}

void ReplayGuard::Keep(std::string path, Time now, std::shared_ptr<logger::Logger> log,
                       size_t rooms) {
  path_ = std::move(path);
  log_ = log ? std::move(log) : logger::Get();
  const int64_t limit = kMaxSignatureFileBytes * static_cast<int64_t>(std::max<size_t>(rooms, 1));
  auto data = fsutil::ReadRegularFile(path_, limit);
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
  // Each signature's room, as listed under "rooms"; a signature listed in
  // no room (or a file from before rooms were kept) goes to a room of its
  // own. A damaged list only loses its entries their room.
  std::unordered_map<std::string_view, std::string_view> room_of;
  if (auto it = doc->find("rooms"); it != doc->end() && it->is_object()) {
    for (auto room = it->begin(); room != it->end(); ++room) {
      if (!room->is_array() || room.key().empty() || room.key().size() > kMaxRoomBytes) continue;
      for (const json::Map& sig : *room) {
        if (sig.is_string()) room_of.emplace(sig.get_ref<const std::string&>(), room.key());
      }
    }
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
      if (!stamp || !WellFormed(it.key()) || *stamp - secs > kMaxFutureSkewS) {
        ++skipped;
        continue;
      }
      if (Stale(*stamp, now)) continue;
      auto room = room_of.find(it.key());
      if (!InsertLocked(it.key(), *stamp, room == room_of.end() ? kEarlierRoom : room->second, 0)) {
        ++skipped;
      }
    }
  }
  if (skipped > 0) {
    log_->Warn("[CHANNEL] signature file entries forgotten", "path", path_, "count", skipped);
  }
}

Result<ReplayGuard::Claim> ReplayGuard::Reserve(std::string_view signature, int64_t stamp, Time now,
                                                std::string_view room) {
  std::string key(signature);
  MutexLock g(mu_);
  PruneLocked(now);
  if (seen_.contains(key)) return Fail(ErrReplay);
  const uint64_t id = ++claims_;
  if (auto st = InsertLocked(key, stamp, room, id); !st) return Fail(st.error());
  return Claim(this, std::move(key), id);
}

talven::Status ReplayGuard::Remember(std::string_view signature, int64_t stamp, Time now,
                                     std::string_view room) {
  std::string key(signature);
  uint64_t version = 0;
  {
    MutexLock g(mu_);
    PruneLocked(now);
    // Our own post signed twice in one second over the same bytes is
    // already remembered.
    if (seen_.contains(key)) return OK();
    if (auto st = InsertLocked(std::move(key), stamp, room, 0); !st) return st;
    version = ++version_;
  }
  Persist(version);
  return OK();
}

void ReplayGuard::Commit(const std::string& signature, uint64_t claim) {
  uint64_t version = 0;
  {
    MutexLock g(mu_);
    auto it = seen_.find(signature);
    // Gone only when it went stale meanwhile: its request would be refused
    // as stale now anyway.
    if (it == seen_.end() || it->second.claim != claim) return;
    it->second.claim = 0;
    version = ++version_;
  }
  Persist(version);
}

void ReplayGuard::Drop(const std::string& signature, uint64_t claim) {
  MutexLock g(mu_);
  auto it = seen_.find(signature);
  if (it != seen_.end() && it->second.claim == claim) EraseLocked(it);
}

void ReplayGuard::Persist(uint64_t version) {
  if (path_.empty()) return;
  MutexLock w(write_mu_);
  if (written_ >= version) return;
  json::Map table = json::Map::object();
  json::Map rooms = json::Map::object();
  uint64_t snapshot = 0;
  {
    MutexLock g(mu_);
    for (const auto& [sig, e] : seen_) {
      if (e.claim != 0) continue;  // not accepted (yet)
      table[sig] = e.stamp;
      if (!e.room->empty()) rooms[*e.room].push_back(sig);
    }
    snapshot = version_;
  }
  // "signatures" as before rooms were kept; "rooms" lists each room's
  // signatures. A daemon from before rooms reads the file only while it is
  // within its own bounds (1 MiB, 4,096 signatures): going back to one is
  // not supported.
  json::Map doc = json::Map::object();
  doc["signatures"] = std::move(table);
  doc["rooms"] = std::move(rooms);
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
