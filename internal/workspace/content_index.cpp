#include "internal/workspace/content_index.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/fsutil/fsutil.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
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
CREATE INDEX files_size ON files (size);
PRAGMA user_version = 1;
)sql";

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
  if (inotify_ >= 0) ::close(inotify_);
}

std::string ContentIndex::Abs(const std::string& rel) const {
  return rel.empty() ? root_ : path::Join(root_, rel);
}

// ---- the database ----------------------------------------------------------

namespace {

// Ours, current and sound: the schema version, the table, and a quick
// integrity check. An empty new file gets the schema.
Status Prepare(sqlite::SqliteDB& db) {
  auto version = db.Prepare("PRAGMA user_version");
  if (!version) return Fail(version.error());
  auto row = version->Step();
  if (!row) return Fail(row.error());
  int64_t v = *row ? version->Int(0) : 0;
  if (v == 0) {
    auto tables = db.Prepare("SELECT count(*) FROM sqlite_master");
    if (!tables) return Fail(tables.error());
    auto t = tables->Step();
    if (!t) return Fail(t.error());
    if (*t && tables->Int(0) != 0) return Fail("content index: not ours");
    return db.Exec(kSchema);
  }
  if (v != kSchemaVersion) return Fail(fmt::format("content index: version {}", v));
  auto check = db.Prepare("PRAGMA quick_check");
  if (!check) return Fail(check.error());
  auto c = check->Step();
  if (!c) return Fail(c.error());
  if (!*c || check->Text(0) != "ok") return Fail("content index: damaged");
  return OK();
}

// Another connection holds the file: nothing wrong with it, so it is kept.
bool Busy(const Error& e) {
  return e.message().find("database is locked") != std::string::npos ||
         e.message().find("database table is locked") != std::string::npos;
}

}  // namespace

Status ContentIndex::OpenDb() {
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
    if (auto st = Prepare(**db); !st) {
      last = st.error();
      continue;
    }
    db_ = std::move(*db);
    return OK();
  }
  // Nowhere to keep it: an index in memory still spares the walks.
  auto db = sqlite::SqliteDB::Open(":memory:", {.pragmas = {}});
  if (!db) return Fail(db.error());
  if (auto st = Prepare(**db); !st) return st;
  db_ = std::move(*db);
  return OK();
}

Status ContentIndex::ResetDb() {
  synced_ = false;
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
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  wd_dir_.clear();
  dir_wd_.clear();
}

// ---- walking ---------------------------------------------------------------

// Brings the rows of one folder in line with it; its sub-folders are pushed on
// pending. The folder is watched before it is read, so nothing that changes
// after the read goes unnoticed.
Status ContentIndex::ReconcileDir(const std::string& dir, const std::string& abs,
                                  std::vector<std::string>* pending) {
  Watch(dir, abs);
  auto entries = os::ReadDir(abs);
  if (!entries) return OK();  // gone or unreadable: its rows go with the caller's sweep

  std::map<std::string, Stat> rows;
  auto q = db_->Cached("SELECT name, size, mtime_ns, ctime_ns, ino FROM files WHERE dir = ?1");
  if (!q) return Fail(q.error());
  if (auto b = q->Bind(1, dir); !b) return b;
  while (true) {
    auto more = q->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    rows[q->Text(0)] = Stat{q->Int(1), q->Int(2), q->Int(3), q->Int(4), 0};
  }

  for (const os::DirEntry& e : *entries) {
    if (e.is_symlink) continue;
    std::string rel = JoinRel(dir, e.name);
    if (e.is_dir) {
      pending->push_back(rel);
      continue;
    }
    if (e.name.starts_with(".")) continue;
    auto st = Stat::Lstat(path::Join(abs, e.name));
    if (!st || !S_ISREG(st->mode)) continue;
    auto row = rows.find(e.name);
    if (row != rows.end()) {
      bool same = row->second.Same(*st);
      rows.erase(row);
      if (same) continue;
    }
    if (auto u = Upsert(dir, e.name, *st, false); !u) return u;
  }
  for (const auto& [name, unused] : rows) {
    auto del = db_->Cached("DELETE FROM files WHERE dir = ?1 AND name = ?2");
    if (!del) return Fail(del.error());
    if (auto b = del->BindAll(dir, name); !b) return b;
    if (auto r = del->Run(); !r) return r;
  }
  return OK();
}

// Walks the folder rel and everything below it.
Status ContentIndex::ReconcileTree(const std::string& rel, std::set<std::string>* visited) {
  std::vector<std::string> pending{rel};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    if (visited != nullptr) visited->insert(dir);
    if (auto st = ReconcileDir(dir, Abs(dir), &pending); !st) return st;
  }
  return OK();
}

// The full walk: fresh watches, every folder read, rows of folders that are
// no longer there dropped.
Status ContentIndex::Reconcile() {
  synced_ = false;
  if (inotify_ >= 0) ::close(inotify_);
  wd_dir_.clear();
  dir_wd_.clear();
  watch_full_ = false;
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);

  auto tx = db_->Begin();
  if (!tx) return Fail(tx.error());
  std::set<std::string> visited;
  if (auto st = ReconcileTree("", &visited); !st) return st;
  std::vector<std::string> stale;
  auto dirs = db_->Cached("SELECT DISTINCT dir FROM files");
  if (!dirs) return Fail(dirs.error());
  while (true) {
    auto more = dirs->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    std::string d = dirs->Text(0);
    if (!visited.contains(d)) stale.push_back(std::move(d));
  }
  for (const std::string& d : stale) {
    auto del = db_->Cached("DELETE FROM files WHERE dir = ?1");
    if (!del) return Fail(del.error());
    if (auto b = del->Bind(1, d); !b) return b;
    if (auto r = del->Run(); !r) return r;
  }
  if (auto c = tx->Commit(); !c) return c;
  synced_ = true;
  return OK();
}

// ---- following changes -----------------------------------------------------

// Looks at rel again and records what is there now.
Status ContentIndex::Refresh(const std::string& rel, bool content_changed, bool fresh_dir) {
  auto st = Stat::Lstat(Abs(rel));
  if (!st || !(S_ISREG(st->mode) || S_ISDIR(st->mode))) return Purge(rel);
  auto [dir, name] = SplitRel(rel);
  if (S_ISDIR(st->mode)) {
    if (!fresh_dir && dir_wd_.contains(rel)) return OK();
    if (auto p = Purge(rel); !p) return p;
    return ReconcileTree(rel, nullptr);
  }
  if (dir_wd_.contains(rel)) {
    if (auto p = Purge(rel); !p) return p;
  }
  if (name.starts_with(".")) return Purge(rel);
  return Upsert(dir, name, *st, content_changed);
}

// Applies the queued folder events. *overflow: the queue lost events (or the
// root itself went), so only a full walk can tell what changed.
Status ContentIndex::Drain(bool* overflow) {
  if (inotify_ < 0) return OK();
  struct Change {
    bool content = false;
    bool fresh_dir = false;
  };
  std::map<std::string, Change> changes;
  alignas(struct inotify_event) char buf[65536];
  while (true) {
    ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) *overflow = true;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        *overflow = true;
        continue;
      }
      auto it = wd_dir_.find(ev->wd);
      if (it == wd_dir_.end()) continue;
      if ((ev->mask & IN_IGNORED) != 0) {
        if (auto d = dir_wd_.find(it->second); d != dir_wd_.end() && d->second == ev->wd) {
          dir_wd_.erase(d);
        }
        wd_dir_.erase(it);
        continue;
      }
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      if (name.empty()) {
        // The folder itself went; its parent reports that, except for the root.
        if (it->second.empty() && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          *overflow = true;
        }
        continue;
      }
      bool is_dir = (ev->mask & IN_ISDIR) != 0;
      if (name.starts_with(".") && !is_dir) continue;
      Change& c = changes[JoinRel(it->second, name)];
      c.content |= (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0;
      c.fresh_dir |= is_dir && (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    }
  }
  if (*overflow || changes.empty()) return OK();
  auto tx = db_->Begin();
  if (!tx) return Fail(tx.error());
  for (const auto& [rel, c] : changes) {
    if (auto st = Refresh(rel, c.content, c.fresh_dir); !st) return st;
  }
  return tx->Commit();
}

// ---- looking up ------------------------------------------------------------

Result<std::optional<std::string>> ContentIndex::Lookup(const std::string& sum, int64_t size) {
  struct Candidate {
    std::string rel;
    Stat st;
    std::string hash;
    int64_t hashed_ns = 0;
  };
  std::vector<Candidate> candidates;
  {
    auto q = db_->Cached(
        "SELECT dir, name, mtime_ns, ctime_ns, ino, hash, hashed_ns FROM files WHERE size = ?1");
    if (!q) return Fail(q.error());
    if (auto b = q->Bind(1, size); !b) return Fail(b.error());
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
  MutexLock lock(mu_);
  auto attempt = [&]() REQUIRES(mu_) -> Result<std::optional<std::string>> {
    if (!db_) {
      if (auto o = OpenDb(); !o) return Fail(o.error());
    }
    bool overflow = false;
    if (synced_ && inotify_ >= 0 && !watch_full_) {
      if (auto d = Drain(&overflow); !d) return Fail(d.error());
    }
    if (!synced_ || overflow || inotify_ < 0 || watch_full_) {
      if (auto r = Reconcile(); !r) return Fail(r.error());
    }
    return Lookup(sum, size);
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
  MutexLock lock(mu_);
  if (!db_) return;
  auto st = Stat::Lstat(Abs(rel));
  if (!st || !S_ISREG(st->mode)) return;
  // Hashed as it was written, but not yet settled: a check that needs it
  // before a second has passed reads it once more.
  (void)Verified(rel, *st, sum, st->mtime_ns);
}

Status ContentIndex::Sync() {
  MutexLock lock(mu_);
  if (!db_) {
    if (auto o = OpenDb(); !o) return o;
  }
  if (synced_) return OK();
  if (auto r = Reconcile(); r || Busy(r.error())) return r;
  if (auto r = ResetDb(); !r) return r;
  return Reconcile();
}

}  // namespace talven::workspace
