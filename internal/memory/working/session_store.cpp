/*
 * Keeps sessions as JSON rows in SQLite and stops late writes from undoing newer ones. Upsert and
 * Remove share applied_, the latest version seen per id, under the same mutex as the connection.
 * That table lives only in memory: after a reopen the first write of an id is accepted whatever
 * its version. LoadAll reads rows back, newest first, without touching the versions.
 */
#include "internal/memory/working/session_store.h"

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"

namespace talven::memory {

namespace {

// The index serves LoadAll, which sorts by updated_at.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS working_sessions (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  updated_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_working_sessions_updated ON working_sessions(updated_at);
)";

// "excluded" is the row that could not be inserted, so a conflict on id overwrites both other
// columns with the new values.
constexpr std::string_view kUpsert =
    "INSERT INTO working_sessions (id, data, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at";

// Every write replaces a whole session, so a long session with big messages
// writes megabytes per turn. SQLite's own checkpoints copy the log back but
// leave its file at the size of the biggest write; once this much was written
// the log is checkpointed and emptied.
constexpr int64_t kCheckpointBytes = 4 << 20;

}  // namespace

Result<std::shared_ptr<WorkingStore>> OpenWorkingStore(const std::string& db_path,
                                                       std::shared_ptr<logger::Logger> log) {
  std::string dir = path::Dir(db_path);
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap(fmt::format("working memory: mkdir {}", dir)));
  }
  auto db = sqlite::SqliteDB::Open(db_path);
  if (!db) return Fail(db.error().Wrap("working memory: open sqlite"));
  if (auto st = (*db)->Exec(kSchema); !st) {
    (void)(*db)->Close();
    return Fail(st.error().Wrap("working memory: init schema"));
  }
  return std::make_shared<WorkingStore>(std::move(*db), std::move(log));
}

// With version 5 applied, a write of version 4 returns OK and changes nothing, while a second
// write of 5 goes through.
Status WorkingStore::Upsert(const std::string& id, std::string_view data, Time updated_at,
                            uint64_t version) {
  MutexLock lock(mu_);
  if (!db_ || db_->closed()) return OK();
  // A new id starts at 0. If the write then fails the entry stays, but it blocks nothing, since no
  // version is below 0.
  auto [it, fresh] = applied_.try_emplace(id, 0);
  if (!fresh && it->second > version) return OK();  // a newer snapshot is already there
  auto stmt = db_->Cached(kUpsert);
  Status st = stmt ? stmt->BindAll(id, data, StoredUtcTime(updated_at)) : Fail(stmt.error());
  if (st) st = stmt->Run();
  if (!st) return Fail(st.error().Wrap(fmt::format("working memory: upsert session {}", id)));
  // Recorded only after the row is written, so a failed write can be tried again with the same
  // version.
  it->second = version;
  un_checkpointed_ += static_cast<int64_t>(data.size());
  if (un_checkpointed_ >= kCheckpointBytes) {
    // Reset before the attempt: after a failure the next try comes 4 MiB of session data later,
    // not on the very next write.
    un_checkpointed_ = 0;
    // The row is safely in the log already; a failed checkpoint only leaves
    // the log bigger until the next one.
    if (auto cp = db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"); !cp && log_) {
      log_->Warn("working memory: checkpoint failed", "error", cp.error());
    }
  }
  return OK();
}

// The entry outlives the row. After a Remove with version 7, a late Upsert with version 6 is
// dropped instead of bringing the session back, while version 8 creates it again.
Status WorkingStore::Remove(const std::string& id, uint64_t version) {
  MutexLock lock(mu_);
  if (!db_ || db_->closed()) return OK();
  uint64_t& applied = applied_[id];
  // The maximum keeps a late Remove from lowering a version already applied.
  applied = std::max(applied, version);
  auto stmt = db_->Cached("DELETE FROM working_sessions WHERE id = ?");
  Status st = stmt ? stmt->BindAll(id) : Fail(stmt.error());
  if (st) st = stmt->Run();
  if (!st) return Fail(st.error().Wrap(fmt::format("working memory: delete session {}", id)));
  return OK();
}

Result<std::vector<Session>> WorkingStore::LoadAll(int64_t max) {
  MutexLock lock(mu_);
  std::string sql = "SELECT id, data FROM working_sessions ORDER BY updated_at DESC";
  // The placeholder exists only for a positive max, so the bind below must sit behind the same
  // condition.
  if (max > 0) sql += " LIMIT ?";
  auto stmt = db_->Prepare(sql);
  if (!stmt) return Fail(stmt.error().Wrap("working memory: load sessions"));
  if (max > 0) {
    if (auto st = stmt->Bind(1, max); !st) {
      return Fail(st.error().Wrap("working memory: load sessions"));
    }
  }
  std::vector<Session> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      return Fail(row.error().Wrap("working memory: iterate sessions"));
    }
    if (!*row) break;
    // Taken before parsing, so the warning can name a row whose JSON is unreadable.
    std::string row_id = stmt->Text(0);
    auto s = Session::Parse(stmt->Text(1));
    if (!s) {
      if (log_) {
        log_->Warn("working memory: skip corrupt session row", "session_id", row_id, "error",
                   s.error());
      }
      // A skipped row still uses up its place in the limit: with max 10 and one corrupt row among
      // them, nine sessions come back.
      continue;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

// Keeps db_ set after closing; later writes find it closed and return OK without touching the
// database.
Status WorkingStore::Close() {
  MutexLock lock(mu_);
  if (!db_) return OK();
  return db_->Close();
}

}  // namespace talven::memory
