#include "internal/workspace/file_rows.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "pkg/base/os.h"
#include "pkg/logger/logger.h"

namespace talven::workspace {

namespace {

constexpr int kSchemaVersion = 1;

// A row whose hash may not be the file's: none taken yet, or taken within
// the settling second (kSettleNanos of content_index.cpp). Spelled the same
// in the partial index and in the look-up, so SQLite sees that the index
// answers the look-up.
constexpr std::string_view kUnsureHash = "hash IS NULL OR hashed_ns <= mtime_ns + 1000000000";

constexpr std::string_view kSchema = R"sql(
CREATE TABLE files (
  dir       TEXT    NOT NULL,
  name      TEXT    NOT NULL,
  size      INTEGER NOT NULL,
  mtime_ns  INTEGER NOT NULL,
  ctime_ns  INTEGER NOT NULL,
  ino       INTEGER NOT NULL,
  hash      TEXT,
  hashed_ns INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (dir, name)
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

// The look-up's indexes: the rows of one size and hash, and the rows of one
// size whose hash is unsure. A file of an older release has one by size
// instead; it gains these when opened, and the table stays as it was (an
// older release opens the file as before).
const std::string& IndexesSql() {
  static const std::string kSql = fmt::format(
      "CREATE INDEX IF NOT EXISTS files_size_hash ON files (size, hash);"
      "CREATE INDEX IF NOT EXISTS files_unsure ON files (size) WHERE {};"
      "DROP INDEX IF EXISTS files_size;",
      kUnsureHash);
  return kSql;
}

// Same times, size and inode: the same file, unchanged as far as stat tells.
constexpr std::string_view kSameFile =
    "size = excluded.size AND mtime_ns = excluded.mtime_ns AND ctime_ns = excluded.ctime_ns AND "
    "ino = excluded.ino AND ?7 = 0";

// Pages of the write-ahead log past which a checkpoint is due (SQLite's own
// default).
constexpr int kCheckpointPages = 1000;

// The verdict of SQLite's quick integrity check of an open file.
Status QuickCheck(sqlite::SqliteDB& db) {
  auto check = db.Prepare("PRAGMA quick_check");
  if (!check) return Fail(check.error());
  auto c = check->Step();
  if (!c) return Fail(c.error());
  if (!*c || check->Text(0) != "ok") return Fail("content index: damaged");
  return OK();
}

// Ours, current and (with check) sound: the schema version, the table, and
// a quick integrity check. An empty new file gets the schema.
Status Prepare(sqlite::SqliteDB& db, bool check) {
  // Each statement below is done with before the next change to the schema:
  // a pending read of it would lock out the drop of an index.
  int64_t v = 0;
  {
    auto version = db.Prepare("PRAGMA user_version");
    if (!version) return Fail(version.error());
    auto row = version->Step();
    if (!row) return Fail(row.error());
    v = *row ? version->Int(0) : 0;
  }
  if (v == 0) {
    auto tables = db.Prepare("SELECT count(*) FROM sqlite_master");
    if (!tables) return Fail(tables.error());
    auto t = tables->Step();
    if (!t) return Fail(t.error());
    if (*t && tables->Int(0) != 0) return Fail("content index: not ours");
    if (auto st = db.Exec(kSchema); !st) return st;
    return db.Exec(IndexesSql());
  }
  if (v != kSchemaVersion) return Fail(fmt::format("content index: version {}", v));
  if (check) {
    if (auto st = QuickCheck(db); !st) return st;
  }
  // Made once, when a file of an older release is opened.
  int64_t have = 0;
  {
    auto q = db.Prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
        "('files_size_hash', 'files_unsure')");
    if (!q) return Fail(q.error());
    auto h = q->Step();
    if (!h) return Fail(h.error());
    have = *h ? q->Int(0) : 0;
  }
  return have == 2 ? OK() : db.Exec(IndexesSql());
}

// Counts the pages of the write-ahead log after each commit, in place of
// SQLite's own checkpoint at 1,000 pages: that one runs inside the commit,
// under the index's lock, and syncs the file, which after a burst of writes
// elsewhere on the disk can take a quarter of a second.
int CountWal(void* pages, sqlite3* /*db*/, const char* /*name*/, int n) {
  *static_cast<int*>(pages) = n;
  return SQLITE_OK;
}

}  // namespace

FileRows::FileRows(std::string path) : path_(std::move(path)) {}

bool FileRows::Busy(const Error& e) {
  return e.message().find("database is locked") != std::string::npos ||
         e.message().find("database table is locked") != std::string::npos;
}

Status FileRows::Open(bool check) {
  db_.reset();
  sqlite::SqliteOptions opts;
  opts.pragmas.push_back("PRAGMA synchronous=NORMAL");
  Error last = Error::New("content index: not opened");
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      if (Busy(last)) break;
      logger::Warn("[WORKSPACE] 内容索引不可用，重建", "path", path_, "error", last.message());
      for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(path_ + suffix);
    }
    auto db = sqlite::SqliteDB::Open(path_, opts);
    if (!db) {
      last = db.error();
      continue;
    }
    if (auto st = Prepare(**db, check); !st) {
      last = st.error();
      continue;
    }
    db_ = std::move(*db);
    checked_ = check || attempt == 1;  // a file made anew is sound
    wal_pages_ = 0;
    sqlite3_wal_hook(db_->Handle(), &CountWal, &wal_pages_);
    return OK();
  }
  // Nowhere to keep it: rows in memory still spare the walks.
  auto db = sqlite::SqliteDB::Open(":memory:", {.pragmas = {}});
  if (!db) return Fail(db.error());
  if (auto st = Prepare(**db, true); !st) return st;
  db_ = std::move(*db);
  checked_ = true;
  return OK();
}

Status FileRows::Reset() {
  db_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(path_ + suffix);
  return Open(true);
}

Result<sqlite::SqliteTx> FileRows::Begin() { return db_->Begin(); }

Status FileRows::Upsert(const std::string& dir, const std::string& name, const FileStat& st,
                        bool content_changed) {
  static const std::string kUpsertSql =
      "INSERT INTO files (dir, name, size, mtime_ns, ctime_ns, ino) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6) "
      "ON CONFLICT (dir, name) DO UPDATE SET "
      "hash = CASE WHEN " +
      std::string(kSameFile) + " THEN hash ELSE NULL END, hashed_ns = CASE WHEN " +
      std::string(kSameFile) +
      " THEN hashed_ns ELSE 0 END, size = excluded.size, mtime_ns = excluded.mtime_ns, "
      "ctime_ns = excluded.ctime_ns, ino = excluded.ino";
  auto q = db_->Cached(kUpsertSql);
  if (!q) return Fail(q.error());
  if (auto b =
          q->BindAll(dir, name, st.size, st.mtime_ns, st.ctime_ns, st.ino, content_changed ? 1 : 0);
      !b) {
    return b;
  }
  return q->Run();
}

Status FileRows::Record(const std::string& rel, const FileStat& st, const std::string& sum,
                        int64_t hashed_ns) {
  auto [dir, name] = SplitRel(rel);
  auto q = db_->Cached(
      "INSERT OR REPLACE INTO files (dir, name, size, mtime_ns, ctime_ns, ino, hash, hashed_ns) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!q) return Fail(q.error());
  if (auto b = q->BindAll(dir, name, st.size, st.mtime_ns, st.ctime_ns, st.ino, sum, hashed_ns);
      !b) {
    return b;
  }
  return q->Run();
}

Status FileRows::Purge(const std::string& rel) {
  auto [dir, name] = SplitRel(rel);
  auto one = db_->Cached("DELETE FROM files WHERE dir = ?1 AND name = ?2");
  if (!one) return Fail(one.error());
  if (auto b = one->BindAll(dir, name); !b) return b;
  if (auto r = one->Run(); !r) return r;
  // "0" follows "/" in byte order: the range holds exactly the paths below.
  auto below = db_->Cached("DELETE FROM files WHERE dir = ?1 OR (dir > ?2 AND dir < ?3)");
  if (!below) return Fail(below.error());
  if (auto b = below->BindAll(rel, rel + "/", rel + "0"); !b) return b;
  return below->Run();
}

Status FileRows::Align(const std::string& dir, const Listing& listing, size_t from, size_t to,
                       const std::set<std::string>* keep) {
  const auto& files = listing.files;
  const bool to_end = to >= files.size();
  auto q = db_->Cached(
      to_end ? "SELECT name, size, mtime_ns, ctime_ns, ino FROM files WHERE dir = ?1 AND name >= ?2"
             : "SELECT name, size, mtime_ns, ctime_ns, ino FROM files WHERE dir = ?1 AND "
               "name >= ?2 AND name < ?3");
  if (!q) return Fail(q.error());
  const std::string lo = from == 0 || from >= files.size() ? "" : files[from].first;
  Status b = q->BindAll(dir, lo);
  if (b && !to_end) b = q->Bind(3, files[to].first);
  if (!b) return b;
  std::map<std::string, FileStat> rows;
  while (true) {
    auto more = q->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    rows[q->Text(0)] = FileStat{q->Int(1), q->Int(2), q->Int(3), q->Int(4), 0};
  }
  auto kept = [&](const std::string& name) { return keep != nullptr && keep->contains(name); };
  for (size_t i = from; i < to && i < files.size(); ++i) {
    const auto& [name, read] = files[i];
    if (auto row = rows.find(name); row != rows.end()) {
      const bool same = row->second.Same(read);
      rows.erase(row);
      if (same) continue;
    }
    if (kept(name)) continue;
    if (auto w = Upsert(dir, name, read, false); !w) return w;
  }
  for (const auto& [name, unused] : rows) {
    if (kept(name)) continue;
    auto del = db_->Cached("DELETE FROM files WHERE dir = ?1 AND name = ?2");
    if (!del) return Fail(del.error());
    if (auto bd = del->BindAll(dir, name); !bd) return bd;
    if (auto w = del->Run(); !w) return w;
  }
  return OK();
}

Result<bool> FileRows::Sweep(const std::set<std::string>& visited,
                             std::optional<std::string>* swept_to, size_t max_dirs) {
  for (size_t i = 0; i < max_dirs; ++i) {
    auto next = db_->Cached(*swept_to ? "SELECT dir FROM files WHERE dir > ?1 ORDER BY dir LIMIT 1"
                                      : "SELECT dir FROM files ORDER BY dir LIMIT 1");
    if (!next) return Fail(next.error());
    if (*swept_to) {
      if (auto b = next->Bind(1, **swept_to); !b) return Fail(b.error());
    }
    auto row = next->Step();
    if (!row) return Fail(row.error());
    if (!*row) return true;
    *swept_to = next->Text(0);
    if (visited.contains(**swept_to)) continue;
    auto del = db_->Cached("DELETE FROM files WHERE dir = ?1");
    if (!del) return Fail(del.error());
    if (auto b = del->Bind(1, **swept_to); !b) return Fail(b.error());
    if (auto r = del->Run(); !r) return Fail(r.error());
  }
  return false;
}

namespace {

constexpr std::string_view kCandidateColumns =
    "SELECT dir, name, mtime_ns, ctime_ns, ino, hash, hashed_ns FROM files ";

// The rows a statement of kCandidateColumns gives, of the size asked for.
Result<std::vector<Candidate>> ReadCandidates(sqlite::SqliteStmt& q, int64_t size) {
  std::vector<Candidate> out;
  while (true) {
    auto more = q.Step();
    if (!more) return Fail(more.error());
    if (!*more) return out;
    out.push_back({JoinRel(q.Text(0), q.Text(1)), FileStat{size, q.Int(2), q.Int(3), q.Int(4), 0},
                   q.IsNull(5) ? std::string() : q.Text(5), q.Int(6)});
  }
}

}  // namespace

Result<std::vector<Candidate>> FileRows::Claimed(const std::string& sum, int64_t size) {
  static const std::string kClaimed =
      std::string(kCandidateColumns) + "WHERE size = ?1 AND hash = ?2";
  auto q = db_->Cached(kClaimed);
  if (!q) return Fail(q.error());
  if (auto b = q->BindAll(size, sum); !b) return Fail(b.error());
  return ReadCandidates(*q, size);
}

Result<std::vector<Candidate>> FileRows::Unsure(int64_t size,
                                                const std::optional<std::string>& after,
                                                size_t limit) {
  // Spelled as the partial index is, whose order (size, then folder and
  // name) the rows come in: a slice past the last costs what it holds.
  static const std::string kUnsure = fmt::format(
      "{}WHERE size = ?1 AND ({}) AND (dir, name) > (?2, ?3) ORDER BY dir, name LIMIT ?4",
      kCandidateColumns, kUnsureHash);
  auto q = db_->Cached(kUnsure);
  if (!q) return Fail(q.error());
  // No name is empty: ("", "") comes before every row.
  auto [dir, name] = after ? SplitRel(*after) : std::pair<std::string, std::string>();
  if (auto b = q->BindAll(size, dir, name, static_cast<int64_t>(limit)); !b) {
    return Fail(b.error());
  }
  return ReadCandidates(*q, size);
}

Status FileRows::SetHash(const std::string& rel, const FileStat& st, const std::string& sum,
                         int64_t hashed_ns) {
  auto [dir, name] = SplitRel(rel);
  auto q = db_->Cached(
      "UPDATE files SET hash = ?1, hashed_ns = ?2 WHERE dir = ?3 AND name = ?4 AND size = ?5 AND "
      "mtime_ns = ?6 AND ctime_ns = ?7 AND ino = ?8");
  if (!q) return Fail(q.error());
  if (auto b = q->BindAll(sum, hashed_ns, dir, name, st.size, st.mtime_ns, st.ctime_ns, st.ino);
      !b) {
    return b;
  }
  return q->Run();
}

bool FileRows::CheckpointDue() const { return wal_pages_ >= kCheckpointPages; }

void FileRows::CheckpointTaken() { wal_pages_ = 0; }

Status FileRows::CheckFile(const std::string& path) {
  auto db = sqlite::SqliteDB::Open(path, {.pragmas = {}});
  if (!db) return Fail(db.error());
  return QuickCheck(**db);
}

void FileRows::Checkpoint(const std::string& path) {
  // A passive checkpoint copies what it can while the index goes on
  // writing, and waits for nobody.
  auto db = sqlite::SqliteDB::Open(path, {.pragmas = {}});
  if (db) (void)(*db)->Exec("PRAGMA wal_checkpoint(PASSIVE)");
}

}  // namespace talven::workspace
