#include "internal/workspace/content_index.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

#include "internal/fsutil/fsutil.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/base/thread.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::workspace {

namespace {

constexpr int kSchemaVersion = 1;
// A stored hash counts only when it was taken this long after the file's last
// change: coarse file-system clocks leave the times of a second write within
// the same tick unchanged.
constexpr int64_t kSettleNanos = 1'000'000'000;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// A row whose hash may not be the file's: none taken yet, or taken within
// the settling second (kSettleNanos). Spelled the same in the partial index
// and in the look-up, so SQLite sees that the index answers the look-up.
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

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t NowNanos() { return UnixNanos(Now()); }

std::string JoinRel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

std::pair<std::string, std::string> SplitRel(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Walk order: paths compared element by element in byte order, which is the
// byte order of the whole path with "/" ranked below every other byte.
bool WalkLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return rank(x) < rank(y);
  });
}

}  // namespace

bool HashFile(os::File& f, std::string* sum) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  int64_t left = kMaxUploadSize;
  char buf[65536];
  while (left > 0) {
    auto n = f.Read(std::min<size_t>(sizeof buf, static_cast<size_t>(left)));
    if (!n) return false;
    if (n->empty()) break;
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(n->data()), n->size());
    left -= static_cast<int64_t>(n->size());
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  *sum = hex::Encode(std::string(reinterpret_cast<char*>(out), sizeof out));
  return true;
}

struct ContentIndex::Stat {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t ino = 0;
  mode_t mode = 0;

  static std::optional<Stat> Of(const struct stat& st) {
    return Stat{static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim),
                static_cast<int64_t>(st.st_ino), st.st_mode};
  }
  static std::optional<Stat> Lstat(const std::string& abs) {
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) return std::nullopt;
    return Of(st);
  }
  bool Same(const Stat& o) const {
    return size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && ino == o.ino;
  }
};

ContentIndex::ContentIndex(std::string root, std::string db_path, size_t max_watches)
    : root_(std::move(root)), db_path_(std::move(db_path)), max_watches_(max_watches) {}

ContentIndex::~ContentIndex() {
  std::thread walker;
  {
    MutexLock lock(mu_);
    closing_ = true;
    turn_.NotifyAll();
    walker = std::move(walker_);
  }
  // It stops at its next step and stands down.
  if (walker.joinable()) walker.join();
  MutexLock lock(mu_);
  if (inotify_ >= 0) ::close(inotify_);
}

std::string ContentIndex::Abs(const std::string& rel) const {
  return rel.empty() ? root_ : path::Join(root_, rel);
}

// ---- the database ----------------------------------------------------------

namespace {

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
// under the index lock, and syncs the file, which after a burst of writes
// elsewhere on the disk can take a quarter of a second. The walker makes the
// checkpoint instead, without the lock (Checkpoint).
int CountWal(void* pages, sqlite3* /*db*/, const char* /*name*/, int n) {
  static_cast<std::atomic<int>*>(pages)->store(n);
  return SQLITE_OK;
}

// Another connection holds the file: nothing wrong with it, so it is kept.
bool Busy(const Error& e) {
  return e.message().find("database is locked") != std::string::npos ||
         e.message().find("database table is locked") != std::string::npos;
}

}  // namespace

void ContentIndex::BeginSync() {
  MutexLock lock(mu_);
  if (!synced_ && !walking_) BeginWalk();
}

Status ContentIndex::OpenDb(bool check) {
  db_.reset();
  sqlite::SqliteOptions opts;
  opts.pragmas.push_back("PRAGMA synchronous=NORMAL");
  Error last = Error::New("content index: not opened");
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      if (Busy(last)) break;
      logger::Warn("[WORKSPACE] 内容索引不可用，重建", "path", db_path_, "error", last.message());
      for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(db_path_ + suffix);
    }
    auto db = sqlite::SqliteDB::Open(db_path_, opts);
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
  // Nowhere to keep it: an index in memory still spares the walks.
  auto db = sqlite::SqliteDB::Open(":memory:", {.pragmas = {}});
  if (!db) return Fail(db.error());
  if (auto st = Prepare(**db, true); !st) return st;
  db_ = std::move(*db);
  checked_ = true;
  return OK();
}

Status ContentIndex::ResetDb() {
  synced_ = false;
  walking_ = false;
  ++walk_gen_;
  pending_.clear();
  visited_.clear();
  changes_.clear();
  db_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(db_path_ + suffix);
  return OpenDb();
}

Status ContentIndex::Upsert(const std::string& dir, const std::string& name, const Stat& st,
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

Status ContentIndex::Verified(const std::string& rel, const Stat& st, const std::string& sum,
                              int64_t hashed_ns) {
  Touched(rel);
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

// Drops the row of rel and everything recorded below it, and stops watching
// the folders there.
Status ContentIndex::Purge(const std::string& rel) {
  Touched(rel);
  if (in_hand_ && (*in_hand_ == rel || in_hand_->starts_with(rel + "/"))) in_hand_gone_ = true;
  auto [dir, name] = SplitRel(rel);
  auto one = db_->Cached("DELETE FROM files WHERE dir = ?1 AND name = ?2");
  if (!one) return Fail(one.error());
  if (auto b = one->BindAll(dir, name); !b) return b;
  if (auto r = one->Run(); !r) return r;
  // "0" follows "/" in byte order: the range holds exactly the paths below.
  auto below = db_->Cached("DELETE FROM files WHERE dir = ?1 OR (dir > ?2 AND dir < ?3)");
  if (!below) return Fail(below.error());
  if (auto b = below->BindAll(rel, rel + "/", rel + "0"); !b) return b;
  if (auto r = below->Run(); !r) return r;
  for (auto it = dir_wd_.lower_bound(rel); it != dir_wd_.end();) {
    if (it->first != rel && !it->first.starts_with(rel + "/")) {
      if (it->first > rel + "0") break;
      ++it;
      continue;
    }
    if (inotify_ >= 0) ::inotify_rm_watch(inotify_, it->second);
    wd_dir_.erase(it->second);
    it = dir_wd_.erase(it);
  }
  return OK();
}

// ---- watching --------------------------------------------------------------

void ContentIndex::Watch(const std::string& dir, const std::string& abs) {
  if (inotify_ < 0) return;
  if (wd_dir_.size() >= max_watches_) return StopWatching();
  int wd = ::inotify_add_watch(inotify_, abs.c_str(), kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) StopWatching();
    return;
  }
  // The same folder seen under a new name (moved) keeps its descriptor.
  if (auto old = wd_dir_.find(wd); old != wd_dir_.end() && old->second != dir) {
    dir_wd_.erase(old->second);
  }
  wd_dir_[wd] = dir;
  dir_wd_[dir] = wd;
}

// Past the cap or the kernel's limit changes can no longer all be followed, so
// every check walks; the watches already taken would serve no purpose and
// are given back to the user's budget.
void ContentIndex::StopWatching() {
  watch_full_ = true;
  queue_left_ = false;
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  wd_dir_.clear();
  dir_wd_.clear();
}

// ---- walking ---------------------------------------------------------------

namespace {

// Files per hold of the lock while a walk brings a folder in line or applies
// queued folder events, and folders per hold while its sweep goes through
// the table: a check waits for one such step at most (about a millisecond).
constexpr size_t kSliceFiles = 256;
constexpr size_t kSweepDirs = 256;
// What a check takes on itself of the changes behind the store's back: the
// queued folder events up to these bytes (some 150 files' changes), then of
// the changes and new folders up to this many files; the rest is the
// walker's.
constexpr size_t kDrainBytes = 16 << 10;
constexpr size_t kCheckWork = 128;
// Pages of the write-ahead log past which the walker checkpoints it (SQLite's
// own default).
constexpr int kCheckpointPages = 1000;

}  // namespace

// One folder as read: its regular, non-hidden files with what stat told, in
// the byte order of their names (as SQLite orders them), and the names of
// its sub-folders, hidden ones included. too_big: it holds more than
// max_entries entries, and nothing was stat-ed.
struct ContentIndex::Listing {
  bool ok = false;
  bool too_big = false;
  std::vector<std::pair<std::string, Stat>> files;
  std::vector<std::string> dirs;
};

ContentIndex::Listing ContentIndex::ListDir(const std::string& abs, size_t max_entries) {
  Listing out;
  auto entries = os::ReadDir(abs);
  if (!entries) return out;
  if (entries->size() > max_entries) {
    out.too_big = true;
    return out;
  }
  out.ok = true;
  for (const os::DirEntry& e : *entries) {
    if (e.is_symlink) continue;
    if (e.is_dir) {
      out.dirs.push_back(e.name);
      continue;
    }
    if (e.name.starts_with(".")) continue;
    auto st = Stat::Lstat(path::Join(abs, e.name));
    if (!st || !S_ISREG(st->mode)) continue;
    out.files.emplace_back(e.name, *st);
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Brings the rows of dir named within the listing's files [from, to) in line
// with them: the first slice also covers every name before its files, the
// last every name after. since: the folder was read before the lock was
// taken, and these are the names whose rows were written from a later look
// (folder events, checks): they are left as they are, never undone with what
// the read saw before (a change made after the read raises an event of its
// own).
Status ContentIndex::ApplyListing(const std::string& dir, const Listing& listing, size_t from,
                                  size_t to, const std::set<std::string>* since) {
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
  std::map<std::string, Stat> rows;
  while (true) {
    auto more = q->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    rows[q->Text(0)] = Stat{q->Int(1), q->Int(2), q->Int(3), q->Int(4), 0};
  }
  auto later = [&](const std::string& name) { return since != nullptr && since->contains(name); };
  sqlite::SqliteDB* db = db_.get();  // the lambda runs under the lock held here
  auto drop = [&](const std::string& name) -> Status {
    auto del = db->Cached("DELETE FROM files WHERE dir = ?1 AND name = ?2");
    if (!del) return Fail(del.error());
    if (auto bd = del->BindAll(dir, name); !bd) return bd;
    return del->Run();
  };
  for (size_t i = from; i < to && i < files.size(); ++i) {
    const auto& [name, read] = files[i];
    if (auto row = rows.find(name); row != rows.end()) {
      const bool same = row->second.Same(read);
      rows.erase(row);
      if (same) continue;
    }
    if (later(name)) continue;
    if (auto w = Upsert(dir, name, read, false); !w) return w;
  }
  for (const auto& [name, unused] : rows) {
    if (later(name)) continue;
    if (auto w = drop(name); !w) return w;
  }
  return OK();
}

// Brings the rows of one folder in line with it; its sub-folders are pushed on
// pending. The folder is watched before it is read, so nothing that changes
// after the read goes unnoticed.
Status ContentIndex::ReconcileDir(const std::string& dir, const std::string& abs,
                                  std::vector<std::string>* pending) {
  Watch(dir, abs);
  const Listing listing = ListDir(abs);
  if (!listing.ok) return OK();  // gone or unreadable: its rows go with the sweep
  if (walking_) visited_.insert(dir);
  for (const std::string& name : listing.dirs) pending->push_back(JoinRel(dir, name));
  return ApplyListing(dir, listing, 0, listing.files.size(), nullptr);
}

void ContentIndex::BeginWalk() {
  synced_ = false;
  if (inotify_ >= 0) ::close(inotify_);
  wd_dir_.clear();
  dir_wd_.clear();
  watch_full_ = false;
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  walking_ = true;
  ++walk_gen_;
  pending_ = {""};
  visited_.clear();
  swept_to_.reset();
  changes_.clear();  // the walk reads every folder again
  queue_left_ = false;
}

// Drops the rows of folders the walk did not find, going through the
// folders of the table in name order from where the last step stopped, at
// most max_dirs of them. True once past the last.
Result<bool> ContentIndex::SweepStep(size_t max_dirs) {
  for (size_t i = 0; i < max_dirs; ++i) {
    auto next = db_->Cached(swept_to_ ? "SELECT dir FROM files WHERE dir > ?1 ORDER BY dir LIMIT 1"
                                      : "SELECT dir FROM files ORDER BY dir LIMIT 1");
    if (!next) return Fail(next.error());
    if (swept_to_) {
      if (auto b = next->Bind(1, *swept_to_); !b) return Fail(b.error());
    }
    auto row = next->Step();
    if (!row) return Fail(row.error());
    if (!*row) return true;
    swept_to_ = next->Text(0);
    if (visited_.contains(*swept_to_)) continue;
    auto del = db_->Cached("DELETE FROM files WHERE dir = ?1");
    if (!del) return Fail(del.error());
    if (auto b = del->Bind(1, *swept_to_); !b) return Fail(b.error());
    if (auto r = del->Run(); !r) return Fail(r.error());
  }
  return false;
}

// The full walk at once: fresh watches, every folder read, rows of folders
// that are no longer there dropped.
Status ContentIndex::Reconcile() {
  BeginWalk();
  Status st = [&]() REQUIRES(mu_) -> Status {
    auto tx = db_->Begin();
    if (!tx) return Fail(tx.error());
    while (!pending_.empty()) {
      std::string dir = std::move(pending_.back());
      pending_.pop_back();
      if (auto r = ReconcileDir(dir, Abs(dir), &pending_); !r) return r;
    }
    for (;;) {
      auto done = SweepStep(SIZE_MAX);
      if (!done) return Fail(done.error());
      if (*done) break;
    }
    return tx->Commit();
  }();
  walking_ = false;
  synced_ = static_cast<bool>(st);
  return st;
}

void ContentIndex::Arrived() {
  if (waiting_.fetch_sub(1) == 1) turn_.NotifyAll();
}

void ContentIndex::AwaitTurn() {
  turn_.Wait(mu_, [&]() REQUIRES(mu_) { return closing_ || waiting_.load() == 0; });
}

bool ContentIndex::Backlog() const {
  return walking_ || queue_left_ || !pending_.empty() || !changes_.empty() ||
         wal_pages_ >= kCheckpointPages;
}

void ContentIndex::Checkpoint() const {
  // A connection of its own: a passive checkpoint copies what it can while
  // the index goes on writing, and waits for nobody.
  auto other = sqlite::SqliteDB::Open(db_path_, {.pragmas = {}});
  if (other) (void)(*other)->Exec("PRAGMA wal_checkpoint(PASSIVE)");
}

Status ContentIndex::HandOff() {
  if (!Backlog() || walker_on_ || closing_) return OK();
  // The thread of a walker that stood down has no more use for the lock.
  if (walker_.joinable()) walker_.join();
  walker_on_ = true;
  auto t = StartThread("workspace index", [this] {
    if (auto st = RunWalker(); !st) {
      logger::Warn("[WORKSPACE] 内容索引后台遍历失败", "error", st.error().message());
    }
  });
  if (t) {
    walker_ = std::move(*t);
    return OK();
  }
  walker_on_ = false;
  // No thread to be had: the work is done here, as before there was one.
  logger::Warn("[WORKSPACE] 内容索引后台遍历无法启动", "error", t.error().message());
  if (wal_pages_ >= kCheckpointPages) {
    wal_pages_ = 0;
    Checkpoint();
  }
  if (queue_left_) {
    bool overflow = false;
    if (auto d = Drain(&overflow, SIZE_MAX); !d) return d;
    if (overflow) BeginWalk();
  }
  if (walking_) return Reconcile();
  while (!changes_.empty() || !pending_.empty()) {
    if (auto st = CatchUp(SIZE_MAX); !st) return st;
  }
  return OK();
}

// Queued events first, then (outside a walk, whose own they are otherwise)
// folders that came in, each only when it fits what is left of the budget.
Status ContentIndex::CatchUp(size_t budget) {
  if (changes_.empty() && (walking_ || pending_.empty())) return OK();
  auto tx = db_->Begin();
  if (!tx) return Fail(tx.error());
  size_t used = 0;
  while (used < budget && !changes_.empty()) {
    auto it = changes_.begin();
    const std::string rel = it->first;
    const Change c = it->second;
    changes_.erase(it);
    if (auto st = Refresh(rel, c.content, c.fresh_dir); !st) return st;
    ++used;
  }
  while (!walking_ && used < budget && !pending_.empty()) {
    const std::string dir = pending_.back();
    const std::string abs = Abs(dir);
    Watch(dir, abs);
    const Listing listing = ListDir(abs, budget - used);
    if (listing.too_big) break;  // the walker's, in slices
    pending_.pop_back();
    used += 1 + listing.files.size() + listing.dirs.size();
    if (!listing.ok) continue;
    for (const std::string& name : listing.dirs) pending_.push_back(JoinRel(dir, name));
    if (auto st = ApplyListing(dir, listing, 0, listing.files.size(), nullptr); !st) return st;
  }
  return tx->Commit();
}

Status ContentIndex::RunWalker() {
  bool reset = false;
  for (;;) {
    Status st = WalkInSteps();
    MutexLock lock(mu_);
    if (!st && !reset && !closing_ && !Busy(st.error())) {
      // A statement failed: the file is not to be trusted any more. Start
      // over from the tree, once.
      logger::Warn("[WORKSPACE] 内容索引不可用，重建", "path", db_path_, "error",
                   st.error().message());
      reset = true;
      if (auto r = ResetDb(); !r) st = r;
      if (st) continue;
    }
    // Work handed over while the last step ended is still this walker's.
    if (st && !closing_ && Backlog()) continue;
    walker_on_ = false;
    walker_off_.NotifyAll();
    return st;
  }
}

// The walk in steps: each folder is read and stat-ed without the lock, then
// brought in line a slice of files per hold of it; queued events and the
// sweep likewise. Before each hold the walker lets every waiting check in
// first. A check in between answers from the rows as they stand. When the
// walk starts over meanwhile (events were lost), or the folder in hand is
// dropped, the folder in hand is left to what replaced it.
Status ContentIndex::WalkInSteps() {
  bool check = false;
  {
    MutexLock lock(mu_);
    // Its integrity is checked below, on a connection of its own: reading
    // the whole file under the lock would hold up the first upload.
    if (!db_) {
      if (auto o = OpenDb(false); !o) return o;
    }
    if (!synced_ && !walking_) BeginWalk();
    check = !checked_;
  }
  if (check) {
    Status sound = OK();
    {
      auto other = sqlite::SqliteDB::Open(db_path_, {.pragmas = {}});
      sound = other ? QuickCheck(**other) : Status(Fail(other.error()));
    }
    MutexLock lock(mu_);
    if (sound || Busy(sound.error())) {
      checked_ = true;
    } else {
      logger::Warn("[WORKSPACE] 内容索引不可用，重建", "path", db_path_, "error",
                   sound.error().message());
      if (auto r = ResetDb(); !r) return r;
    }
  }
  for (;;) {
    if (walk_pause_) walk_pause_();
    std::string dir;
    uint64_t gen = 0;
    {
      MutexLock lock(mu_);
      AwaitTurn();
      if (wal_pages_ >= kCheckpointPages && !closing_) {
        wal_pages_ = 0;
        lock.Unlock();
        Checkpoint();
        lock.Lock();
        AwaitTurn();
      }
      if (closing_) return OK();
      if (queue_left_ && inotify_ >= 0) {
        // A part of the queue, read without the lock (from a copy of the
        // descriptor, which a new walk may close meanwhile), taken in under it.
        const int fd = ::fcntl(inotify_, F_DUPFD_CLOEXEC, 0);
        const uint64_t before = walk_gen_;
        lock.Unlock();
        std::string part;
        int left = 0;
        if (fd >= 0) {
          char buf[65536];
          ssize_t n;
          do {
            n = ::read(fd, buf, sizeof buf);
          } while (n < 0 && errno == EINTR);
          if (n > 0) part.assign(buf, static_cast<size_t>(n));
          if (::ioctl(fd, FIONREAD, &left) != 0) left = 0;
          ::close(fd);
        }
        lock.Lock();
        AwaitTurn();
        if (walk_gen_ == before && inotify_ >= 0) {
          bool overflow = false;
          TakeEvents(part, &overflow);
          if (overflow) {
            BeginWalk();
          } else if (left == 0 || fd < 0) {
            queue_left_ = false;
          }
        }
        if (inotify_ < 0) queue_left_ = false;
        continue;
      }
      if (!db_) {
        if (auto o = OpenDb(); !o) return o;
      }
      if (!synced_ && !walking_) BeginWalk();  // after a reset: from the start
      if (!changes_.empty()) {
        if (auto st = CatchUp(kSliceFiles); !st) return st;
        continue;
      }
      gen = walk_gen_;
      if (pending_.empty()) {
        if (!walking_) return OK();
        auto done = SweepStep(kSweepDirs);
        if (!done || *done) {
          walking_ = false;
          synced_ = static_cast<bool>(done);
          return done ? OK() : Fail(done.error());
        }
        continue;
      }
      dir = std::move(pending_.back());
      pending_.pop_back();
      Watch(dir, Abs(dir));
      in_hand_ = dir;
      in_hand_since_.clear();
      in_hand_gone_ = false;
    }
    const Listing listing = ListDir(Abs(dir));
    const size_t n = listing.files.size();
    for (size_t from = 0; from == 0 || from < n; from += kSliceFiles) {
      if (from > 0 && walk_pause_) walk_pause_();
      MutexLock lock(mu_);
      AwaitTurn();
      if (closing_ || walk_gen_ != gen || in_hand_gone_ || !listing.ok) break;
      if (from == 0) {
        if (walking_) visited_.insert(dir);
        for (const std::string& name : listing.dirs) pending_.push_back(JoinRel(dir, name));
      }
      auto tx = db_->Begin();
      Status st =
          tx ? ApplyListing(dir, listing, from, std::min(n, from + kSliceFiles), &in_hand_since_)
             : Status(Fail(tx.error()));
      if (st) st = tx->Commit();
      if (!st) {
        walking_ = false;
        in_hand_.reset();
        return st;
      }
    }
    MutexLock lock(mu_);
    in_hand_.reset();
  }
}

// ---- following changes -----------------------------------------------------

void ContentIndex::Touched(const std::string& rel) {
  if (!in_hand_) return;
  auto [dir, name] = SplitRel(rel);
  if (dir == *in_hand_) in_hand_since_.insert(std::move(name));
}

// Looks at rel again and records what is there now. A folder that came in is
// left to the walk (the check's own budget, or the walker).
Status ContentIndex::Refresh(const std::string& rel, bool content_changed, bool fresh_dir) {
  Touched(rel);
  auto st = Stat::Lstat(Abs(rel));
  if (!st || !(S_ISREG(st->mode) || S_ISDIR(st->mode))) return Purge(rel);
  auto [dir, name] = SplitRel(rel);
  if (S_ISDIR(st->mode)) {
    if (!fresh_dir && dir_wd_.contains(rel)) return OK();
    if (auto p = Purge(rel); !p) return p;
    pending_.push_back(rel);
    return OK();
  }
  if (dir_wd_.contains(rel)) {
    if (auto p = Purge(rel); !p) return p;
  }
  if (name.starts_with(".")) return Purge(rel);
  return Upsert(dir, name, *st, content_changed);
}

// Takes the queued folder events into changes_, to be applied by CatchUp,
// when they are at most max_bytes; more are left to the walker (queue_left_),
// which reads them in parts: reading a full queue takes tens of
// milliseconds. *overflow: the queue lost events (or the root itself went),
// so only a full walk can tell what changed.
Status ContentIndex::Drain(bool* overflow, size_t max_bytes) {
  if (inotify_ < 0) return OK();
  int queued_bytes = 0;
  if (::ioctl(inotify_, FIONREAD, &queued_bytes) == 0 &&
      static_cast<size_t>(queued_bytes) > max_bytes) {
    queue_left_ = true;
    return OK();
  }
  std::string queued;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) *overflow = true;
      break;
    }
    queued.append(buf, static_cast<size_t>(n));
  }
  queue_left_ = false;
  TakeEvents(queued, overflow);
  return OK();
}

void ContentIndex::TakeEvents(std::string_view bytes, bool* overflow) {
  // A read gives whole events; a cut one at the end is not taken.
  struct Event {
    int wd;
    uint32_t mask;
    std::string_view name;
  };
  std::vector<Event> events;
  for (size_t off = 0; off + sizeof(struct inotify_event) <= bytes.size();) {
    struct inotify_event ev;
    std::memcpy(&ev, bytes.data() + off, sizeof ev);
    const size_t name_at = off + sizeof ev;
    off = name_at + ev.len;
    if (off > bytes.size()) break;
    // The name is padded with zero bytes to its length.
    std::string_view name = bytes.substr(name_at, ev.len);
    name = name.substr(0, name.find('\0'));
    if ((ev.mask & IN_Q_OVERFLOW) != 0) *overflow = true;
    events.push_back({ev.wd, ev.mask, name});
  }
  // After an overflow (its mark comes last) none of them counts.
  if (*overflow) return;
  for (const Event& ev : events) {
    const std::string_view name = ev.name;
    auto it = wd_dir_.find(ev.wd);
    if (it == wd_dir_.end()) continue;
    if ((ev.mask & IN_IGNORED) != 0) {
      if (auto d = dir_wd_.find(it->second); d != dir_wd_.end() && d->second == ev.wd) {
        dir_wd_.erase(d);
      }
      wd_dir_.erase(it);
      continue;
    }
    if (name.empty()) {
      // The folder itself went; its parent reports that, except for the root.
      if (it->second.empty() && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        *overflow = true;
        return;
      }
      continue;
    }
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (name.starts_with(".") && !is_dir) continue;
    Change& c = changes_[JoinRel(it->second, std::string(name))];
    c.content |= (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0;
    c.fresh_dir |= is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  }
}

// ---- looking up ------------------------------------------------------------

Result<std::optional<std::string>> ContentIndex::Lookup(const std::string& sum, int64_t size) {
  struct Candidate {
    std::string rel;
    Stat st;
    std::string hash;
    int64_t hashed_ns = 0;
  };
  // The files of that size whose hash is the upload's or is unsure; a
  // settled other hash rules a file out without a look at it.
  static const std::string kCandidates = fmt::format(
      "SELECT dir, name, mtime_ns, ctime_ns, ino, hash, hashed_ns FROM files "
      "WHERE size = ?1 AND hash = ?2 UNION "
      "SELECT dir, name, mtime_ns, ctime_ns, ino, hash, hashed_ns FROM files "
      "WHERE size = ?1 AND ({})",
      kUnsureHash);
  std::vector<Candidate> candidates;
  {
    auto q = db_->Cached(kCandidates);
    if (!q) return Fail(q.error());
    if (auto b = q->BindAll(size, sum); !b) return Fail(b.error());
    while (true) {
      auto more = q->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      candidates.push_back({JoinRel(q->Text(0), q->Text(1)),
                            Stat{size, q->Int(2), q->Int(3), q->Int(4), 0},
                            q->IsNull(5) ? std::string() : q->Text(5), q->Int(6)});
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return WalkLess(a.rel, b.rel); });

  auto tx = db_->Begin();
  if (!tx) return Fail(tx.error());
  std::optional<std::string> found;
  for (const Candidate& c : candidates) {
    std::string abs = Abs(c.rel);
    auto now = Stat::Lstat(abs);
    if (!now || !S_ISREG(now->mode) || now->size != size) {
      if (auto r = Refresh(c.rel, true, false); !r) return Fail(r.error());
      continue;
    }
    if (!c.hash.empty() && c.st.Same(*now) && c.hashed_ns > now->mtime_ns + kSettleNanos) {
      if (c.hash == sum) {
        found = c.rel;
        break;
      }
      continue;
    }
    // Not known, or not known for sure: read it. The time is taken before the
    // read, so a change during it can never look settled.
    int64_t started = NowNanos();
    auto f = fsutil::OpenRegular(abs, O_NOFOLLOW);
    if (!f) continue;
    struct stat before;
    struct stat after;
    std::string got;
    if (::fstat(f->fd(), &before) != 0 || !HashFile(*f, &got) || ::fstat(f->fd(), &after) != 0) {
      continue;
    }
    auto b = Stat::Of(before);
    auto a = Stat::Of(after);
    if (b->Same(*a)) {
      if (auto v = Verified(c.rel, *a, got, started); !v) return Fail(v.error());
    }
    if (got == sum && a->size == size) {
      found = c.rel;
      break;
    }
  }
  if (auto cm = tx->Commit(); !cm) return Fail(cm.error());
  return found;
}

Result<std::optional<std::string>> ContentIndex::Find(const std::string& sum, int64_t size) {
  waiting_.fetch_add(1);
  MutexLock lock(mu_);
  Arrived();
  auto attempt = [&]() REQUIRES(mu_) -> Result<std::optional<std::string>> {
    if (!db_) {
      // During the walk of a start, the walk checks the file.
      if (auto o = OpenDb(!walking_); !o) return Fail(o.error());
    }
    bool overflow = false;
    if ((synced_ || walking_) && inotify_ >= 0 && !watch_full_) {
      if (auto d = Drain(&overflow, kDrainBytes); !d) return Fail(d.error());
    }
    if (!walking_ && (!synced_ || inotify_ < 0 || watch_full_)) {
      // Not walked yet (and no walk of a start promised), or past what can
      // be watched: the walk at once, so the answer is exact.
      if (auto r = Reconcile(); !r) return Fail(r.error());
    } else {
      // What it walked may have changed unseen: the walker walks again, and
      // the answer comes from the rows as they stand.
      if (overflow) BeginWalk();
      if (auto c = CatchUp(kCheckWork); !c) return Fail(c.error());
    }
    auto found = Lookup(sum, size);
    if (!found) return found;
    if (auto h = HandOff(); !h) return Fail(h.error());
    return found;
  };
  auto got = attempt();
  if (got) return got;
  // Events taken from the queue may not have been applied: walk next time.
  synced_ = false;
  if (Busy(got.error())) return got;
  // A statement failed: the file is not to be trusted any more. Start over
  // from the tree, once.
  logger::Warn("[WORKSPACE] 内容索引出错，重建", "path", db_path_, "error", got.error().message());
  if (auto r = ResetDb(); !r) return Fail(r.error());
  return attempt();
}

void ContentIndex::Added(const std::string& rel, const std::string& sum) {
  waiting_.fetch_add(1);
  MutexLock lock(mu_);
  Arrived();
  if (!db_) return;
  auto st = Stat::Lstat(Abs(rel));
  if (!st || !S_ISREG(st->mode)) return;
  // Hashed as it was written, but not yet settled: a check that needs it
  // before a second has passed reads it once more.
  (void)Verified(rel, *st, sum, st->mtime_ns);
}

Status ContentIndex::Sync() {
  {
    MutexLock lock(mu_);
    // One walker at a time: the thread's walk, if one is under way, first.
    walker_off_.Wait(mu_, [&]() REQUIRES(mu_) { return !walker_on_; });
    if (closing_) return OK();
    walker_on_ = true;
  }
  return RunWalker();
}

}  // namespace talven::workspace
