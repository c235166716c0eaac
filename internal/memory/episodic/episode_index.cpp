/*
 * Keeps the SQLite side of episodic memory: a row of text per episode id, two full-text tables fed
 * from the rows by triggers, the recall ledger and the snapshot stamp. Apart from opening, closing
 * and the fill thread, database work runs through WithConn, which holds the connection so that the
 * row count and ranker state change together with the rows. Searches use the in-memory ranker once
 * it is filled and SQLite's bm25 otherwise. Writes must be mirrored into the ranker, and Close
 * must end the fill before the connection goes.
 */
#include "internal/memory/episodic/episode_index.h"

#include <algorithm>

#include "pkg/base/heap.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

namespace talven::memory {

const Error kErrIndexClosed = Error::Sentinel("episodic index closed");

namespace {

// Both full-text tables use external content: they store their index only and read texts from
// episode_index by rowid, so they have to be told of every row change. The word table serves
// ranked search, the trigram table SubstringRows. The statements can run again on an existing
// database, and the CHECK limits the stamp table to one row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS episode_index (
  id TEXT PRIMARY KEY,
  task_desc TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT ''
);
CREATE VIRTUAL TABLE IF NOT EXISTS episode_index_fts USING fts5(
  id UNINDEXED, task_desc, tags, content='episode_index', content_rowid='rowid'
);
CREATE VIRTUAL TABLE IF NOT EXISTS episode_index_tri USING fts5(
  task_desc, tags, content='episode_index', content_rowid='rowid', tokenize='trigram'
);
CREATE TABLE IF NOT EXISTS episode_recall (
  episode_id TEXT PRIMARY KEY,
  recall_count INTEGER NOT NULL DEFAULT 0,
  unique_queries INTEGER NOT NULL DEFAULT 0,
  last_recalled_at TEXT,
  promoted_at TEXT,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS episode_recall_queries (
  episode_id TEXT NOT NULL,
  query_hash TEXT NOT NULL,
  first_seen_at TEXT,
  PRIMARY KEY (episode_id, query_hash)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS episode_snapshot_stamp (
  k INTEGER PRIMARY KEY CHECK (k = 1),
  saved INTEGER NOT NULL,
  followed INTEGER NOT NULL
);
DROP TABLE IF EXISTS episode_snapshot;
)sql";

// The count of writes to the rows (sidefile's counter) that stamps the
// owner's snapshot file.
constexpr std::string_view kWrites = "episode_writes";
constexpr std::string_view kRowsTable = "episode_index";

// Keep the full-text table in step with episode_index.
constexpr std::string_view kTextTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS episode_index_ai AFTER INSERT ON episode_index BEGIN
  INSERT INTO episode_index_fts(rowid, id, task_desc, tags)
  VALUES (new.rowid, new.id, new.task_desc, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS episode_index_ad AFTER DELETE ON episode_index BEGIN
  INSERT INTO episode_index_fts(episode_index_fts, rowid, id, task_desc, tags)
  VALUES ('delete', old.rowid, old.id, old.task_desc, old.tags);
END;
CREATE TRIGGER IF NOT EXISTS episode_index_au AFTER UPDATE ON episode_index BEGIN
  INSERT INTO episode_index_fts(episode_index_fts, rowid, id, task_desc, tags)
  VALUES ('delete', old.rowid, old.id, old.task_desc, old.tags);
  INSERT INTO episode_index_fts(rowid, id, task_desc, tags)
  VALUES (new.rowid, new.id, new.task_desc, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS episode_index_tri_ai AFTER INSERT ON episode_index BEGIN
  INSERT INTO episode_index_tri(rowid, task_desc, tags)
  VALUES (new.rowid, new.task_desc, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS episode_index_tri_ad AFTER DELETE ON episode_index BEGIN
  INSERT INTO episode_index_tri(episode_index_tri, rowid, task_desc, tags)
  VALUES ('delete', old.rowid, old.task_desc, old.tags);
END;
CREATE TRIGGER IF NOT EXISTS episode_index_tri_au AFTER UPDATE ON episode_index BEGIN
  INSERT INTO episode_index_tri(episode_index_tri, rowid, task_desc, tags)
  VALUES ('delete', old.rowid, old.task_desc, old.tags);
  INSERT INTO episode_index_tri(rowid, task_desc, tags)
  VALUES (new.rowid, new.task_desc, new.tags);
END;
)sql";

// Has to name each trigger that kTextTriggers creates: one left in place would go on writing to
// its full-text table row by row during Rebuild's bulk replacement.
constexpr std::string_view kDropTextTriggers = R"sql(
DROP TRIGGER IF EXISTS episode_index_ai;
DROP TRIGGER IF EXISTS episode_index_ad;
DROP TRIGGER IF EXISTS episode_index_au;
DROP TRIGGER IF EXISTS episode_index_tri_ai;
DROP TRIGGER IF EXISTS episode_index_tri_ad;
DROP TRIGGER IF EXISTS episode_index_tri_au;
)sql";

// Every trigger on the rows: the full-text ones and the counter's.
const std::string& Triggers() {
  // Joined once, on first use, because the counter's part comes from a function call.
  static const std::string kAll =
      std::string(kTextTriggers) + sidefile::CounterTriggers(kWrites, kRowsTable);
  return kAll;
}
const std::string& DropTriggers() {
  static const std::string kAll =
      std::string(kDropTextTriggers) + sidefile::DropCounterTriggers(kRowsTable);
  return kAll;
}

// Updating in place keeps the rowid. INSERT OR REPLACE would delete the row and add it under a new
// one, while the ranker and the full-text tables know rows by rowid.
constexpr const char* kUpsert =
    "INSERT INTO episode_index (id, task_desc, tags) VALUES (?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET task_desc = excluded.task_desc, tags = excluded.tags";

// The borders between tags are lost here: the tags "db" and "slow query" are stored as "db slow
// query".
std::string JoinTags(const Episode& ep) { return text::Join(ep.TagList(), " "); }

Status RunUpsert(sqlite::SqliteStmt& st, const Episode& ep) {
  if (auto b = st.BindAll(ep.id, ep.task_desc, JoinTags(ep)); !b) return b;
  // The status is kept and the statement reset in either case, so a failed run does not leave the
  // cached statement busy for the next caller.
  Status run = st.Run();
  (void)st.Reset();
  return run;
}

Result<int64_t> CountRows(sqlite::SqliteDB& db) {
  auto stmt = db.Cached("SELECT count(*) FROM episode_index");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  return *row ? stmt->Int(0) : 0;
}

}  // namespace

// Flattens episodes into parallel columns with one row per id. A repeated id keeps the place of
// its first episode but takes the content of its last: a(old), b, a(new) becomes a(new), b.
// Upserting them one by one into an empty table gives the same order by rowid, which Matches
// relies on. Null episodes and those without an id are left out.
EpisodeRows RowsOf(const std::vector<EpisodePtr>& episodes) {
  EpisodeRows rows;
  // The keys are views of the ids inside the episodes, which the caller's vector keeps alive
  // during the call.
  std::unordered_map<std::string_view, size_t> row_of;
  for (const EpisodePtr& ep : episodes) {
    if (!ep || ep->id.empty()) continue;
    auto [it, fresh] = row_of.try_emplace(ep->id, rows.id.size());
    if (fresh) {
      rows.id.push_back(ep->id);
      rows.task.push_back(ep->task_desc);
      rows.tags.push_back(JoinTags(*ep));
    } else {
      rows.task[it->second] = ep->task_desc;
      rows.tags[it->second] = JoinTags(*ep);
    }
  }
  return rows;
}

std::string FormatStoredTime(Time t) { return FormatRFC3339Nano(t); }

// A missing, an empty and an unreadable text all give the zero time, which LoadRecall takes as
// "not promoted" for promoted_at.
Time ParseStoredTime(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kZeroTime;
  auto t = ParseRFC3339(*value);
  return t ? *t : kZeroTime;
}

// Turns each term into a quoted FTS5 phrase, so operators and punctuation inside it count as text,
// and joins the phrases with OR. The terms db, a"b and a blank one give "db" OR "a""b". When no
// term is left the result is empty, which is not a valid MATCH expression, so the caller has to
// test for it.
std::string MatchExpr(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& raw : terms) {
    // FTS5 reads the expression as C text: a NUL inside a phrase would end
    // it unterminated. Its tokenizer separates words at a NUL anyway, so a
    // blank matches what the indexed text holds.
    std::string cleaned = raw;
    std::replace(cleaned.begin(), cleaned.end(), '\0', ' ');
    std::string_view term = text::TrimSpace(cleaned);
    if (term.empty()) continue;
    if (!out.empty()) out += " OR ";
    out += '"';
    out += text::ReplaceAll(term, "\"", "\"\"");
    out += '"';
  }
  return out;
}

template <class F>
auto EpisodeIndex::WithConn(F&& fn) -> decltype(fn(std::declval<sqlite::SqliteDB&>())) {
  if (!db_ || db_->closed()) return Fail(kErrIndexClosed);
  // Counted only while waiting for the lock, so that FillLoop can see that somebody wants the
  // connection and hold back its next batch.
  waiters_.fetch_add(1);
  auto lock = db_->Acquire();
  waiters_.fetch_sub(1);
  return fn(*db_);
}

Result<std::unique_ptr<EpisodeIndex>> OpenEpisodeIndex(const std::string& db_path) {
  // The pragmas run as part of the schema step, so their failure reads as one.
  auto db = sqlite::SqliteDB::Open(db_path, sqlite::SqliteOptions{.pragmas = {}});
  if (!db) return Fail(db.error().Wrap("open index"));
  std::unique_ptr<EpisodeIndex> idx(new EpisodeIndex(std::move(*db)));
  idx->healthy = true;
  Status st = idx->WithConn([&idx](sqlite::SqliteDB& conn) -> Status {
    for (const std::string& pragma : kEpisodeIndexPragmas) {
      if (auto p = conn.Exec(pragma); !p) {
        return Fail(p.error().Wrap(fmt::format("pragma {}", text::Quote(pragma))));
      }
    }
    // The order matters: the triggers come last because they name the tables created before them.
    if (auto schema = conn.Exec(kSchema); !schema) return schema;
    if (auto counter = sidefile::EnsureCounter(conn, kWrites, kRowsTable); !counter) return counter;
    if (auto triggers = conn.Exec(Triggers()); !triggers) return triggers;
    // Without a ranker every search is ranked by SQLite, with the same result.
    if (auto ranker = EpisodeRanker::Create(conn.Handle())) idx->ranker_ = std::move(*ranker);
    return OK();
  });
  // An index that is only half set up is closed here and not handed out; the caller gets the error
  // alone.
  if (!st) {
    (void)idx->Close();
    return Fail(st.error().Wrap("index schema"));
  }
  return idx;
}

EpisodeIndex::~EpisodeIndex() { (void)Close(); }

// May be called again, as the destructor does after an explicit Close: the second call finds db_
// null and returns.
Status EpisodeIndex::Close() {
  healthy = false;
  // Minus one means the row count is unknown. Count then goes to the connection and reports that
  // the index is closed, where the old number would hide it.
  rows_ = -1;
  StopFill();  // before the connection goes: the fill uses it
  if (!db_) return OK();
  // Taking the lock waits for a call that still holds the connection before the ranker is dropped.
  // The lock is declared after db so that it is released before the connection object is
  // destroyed.
  std::unique_ptr<sqlite::SqliteDB> db = std::move(db_);
  auto lock = db->Acquire();
  ranker_live_ = false;
  filling_ = false;
  ranker_.reset();  // its tokenizer belongs to the connection
  return db->Close();
}

Status EpisodeIndex::Rebuild(const EpisodeRows& rows) {
  // Row-by-row trigger maintenance of the full-text table costs tens of
  // microseconds a row; inside the one transaction the triggers are dropped,
  // the rows replaced, the full-text table rebuilt from them in bulk and the
  // triggers put back. Same end state, an order of magnitude faster.
  return WithConn([&](sqlite::SqliteDB& db) -> Status {
    auto tx = db.Begin();
    if (!tx) return Fail(tx.error().Wrap("index rebuild begin"));
    Status clear = db.Exec(DropTriggers());
    if (clear) clear = db.Exec("DELETE FROM episode_index");
    if (!clear) return Fail(clear.error().Wrap("index rebuild clear"));
    auto stmt = db.Prepare(kUpsert);
    if (!stmt) return Fail(stmt.error().Wrap("index rebuild prepare"));
    for (size_t i = 0; i < rows.id.size(); ++i) {
      // Upsert skips empty ids too, so both ways of writing leave the same rows.
      if (rows.id[i].empty()) continue;
      Status st = stmt->BindAll(rows.id[i], rows.task[i], rows.tags[i]);
      if (st) st = stmt->Run();
      (void)stmt->Reset();
      if (!st) return Fail(st.error().Wrap(fmt::format("index rebuild insert {}", rows.id[i])));
    }
    Status fts = db.Exec("INSERT INTO episode_index_fts(episode_index_fts) VALUES ('rebuild')");
    if (fts) fts = db.Exec("INSERT INTO episode_index_tri(episode_index_tri) VALUES ('rebuild')");
    if (fts) fts = db.Exec(Triggers());
    // Row by row the triggers count the writes; the bulk counts as one.
    if (fts) fts = db.Exec("UPDATE episode_writes SET n = n + 1");
    if (!fts) return Fail(fts.error().Wrap("index rebuild fts"));
    // Counted once here (the rows given may repeat an id), then followed.
    auto counted = CountRows(db);
    // The fields in memory follow only once the commit has succeeded. If it fails, the count is
    // marked unknown and the next Count reads it from the table.
    if (auto st = tx->Commit(); !st) {
      rows_ = -1;
      return Fail(st.error().Wrap("index rebuild commit"));
    }
    // A failed count does not fail the rebuild, whose rows are already committed; it is only taken
    // again later.
    rows_ = counted ? *counted : -1;
    // The ranker still describes the replaced rows. With both flags off the next search reloads
    // it, and a background fill under way stops at its next batch.
    ranker_live_ = false;  // filled again by the next search
    filling_ = false;
    return OK();
  });
}

// Fills the ranker in one pass while the caller holds the connection. The flags are cleared first,
// so an incomplete ranker is not taken for a live one. Any failure drops the ranker for good,
// since only opening creates one; later searches go straight to SQLite and do not repeat the full
// read.
void EpisodeIndex::ReloadRanker(sqlite::SqliteDB& db) {
  ranker_live_ = false;
  filling_ = false;
  if (!ranker_) return;
  ranker_->clear();
  auto stmt = db.Prepare("SELECT rowid, task_desc, tags FROM episode_index ORDER BY rowid");
  for (;;) {
    auto row = stmt ? stmt->Step() : Result<bool>(Fail(stmt.error()));
    // Put can refuse a row. A ranker that lacks a row would give other results than SQLite, so it
    // is given up as a whole.
    if (!row || (*row && !ranker_->Put(stmt->Int(0), stmt->Text(1), stmt->Text(2)))) {
      ranker_.reset();  // SQLite ranks from now on
      return;
    }
    if (!*row) {
      ranker_->Shrink();
      ranker_live_ = true;
      return;
    }
  }
}

namespace {
// Rows per hold of the connection: a write or search that arrives meanwhile
// waits for one batch (a few milliseconds) at most.
constexpr int64_t kFillBatch = 500;
}  // namespace

void EpisodeIndex::FillRankerInBackground() {
  MutexLock g(filler_mu_);
  // A thread stays joinable until it is joined, even after its function has returned, so a second
  // call starts nothing until WaitRankerFill or StopFill has run.
  if (filler_.joinable()) return;
  auto start = WithConn([&](sqlite::SqliteDB&) -> Result<bool> {
    if (!ranker_ || ranker_live_) return false;
    ranker_->clear();
    // Set while the connection is held: from here on searches let SQLite rank and do not reload
    // the ranker themselves, and upserts and deletions begin mirroring their changes into it.
    filling_ = true;
    filled_up_to_ = 0;
    return true;
  });
  if (!start || !*start) return;
  // An earlier StopFill leaves this set, and FillLoop would then return at once.
  stop_fill_ = false;
  auto t = StartThread("episode ranker fill", [this] { FillLoop(); });
  if (!t) {
    // Filled here instead: slower to open, the same ranking.
    FillLoop();
    return;
  }
  filler_ = std::move(*t);
}

void EpisodeIndex::FillLoop() {
  while (!stop_fill_.load()) {
    // A search or write waiting for the connection goes first: a mutex
    // released and taken again at once would keep it waiting.
    while (waiters_.load() > 0 && !stop_fill_.load()) std::this_thread::yield();
    auto lock = db_->Acquire();
    // Asked again under the lock, because StopFill may have been called while this thread was
    // waiting. The lock is released at the end of each pass, which gives other callers their turn.
    if (stop_fill_.load() || !FillBatch(*db_)) return;
  }
}

// Feeds the next rows to the ranker and returns whether another batch should follow. It continues
// by rowid, not by offset, so rows added or deleted between two batches do not make it skip or
// repeat others. A Rebuild or Close in between clears filling_, which ends the fill here.
bool EpisodeIndex::FillBatch(sqlite::SqliteDB& db) {
  if (!filling_ || !ranker_) return false;
  auto stmt = db.Cached(
      "SELECT rowid, task_desc, tags FROM episode_index WHERE rowid > ? ORDER BY rowid LIMIT ?");
  Status st = stmt ? stmt->BindAll(filled_up_to_, kFillBatch) : Status(Fail(stmt.error()));
  int64_t rows = 0;
  while (st) {
    auto row = stmt->Step();
    if (!row) {
      st = Fail(row.error());
      break;
    }
    if (!*row) break;
    filled_up_to_ = stmt->Int(0);
    if (!ranker_->Put(filled_up_to_, stmt->Text(1), stmt->Text(2))) {
      // The text goes nowhere; the error only leads into the failure branch below.
      st = Fail(Error::New("row out of the ranker's reach"));
      break;
    }
    ++rows;
  }
  if (!st) {
    filling_ = false;
    ranker_.reset();  // SQLite ranks from now on
    return false;
  }
  // A short batch means the end of the table: 1,200 rows take batches of 500, 500 and 200, while
  // exactly 1,000 rows need a third, empty one.
  if (rows < kFillBatch) {
    filling_ = false;
    ranker_->Shrink();
    // The fill grew every posting list step by step: what it left behind
    // goes back to the system instead of staying with the process.
    heap::GiveBackFreed();
    // Switched on under the same hold that read the last rows, so a search sees either no live
    // ranker or a complete one.
    ranker_live_ = true;
    return false;
  }
  return true;
}

void EpisodeIndex::StopFill() {
  // The flag comes before the join; the other way round this would wait for the whole fill and not
  // just for the current batch.
  stop_fill_ = true;
  WaitRankerFill();
}

void EpisodeIndex::WaitRankerFill() {
  MutexLock g(filler_mu_);
  // The mutex lets one caller at a time join. The fill thread does not take it, so it can finish
  // while this waits. After the join a new fill can be started.
  if (filler_.joinable()) filler_.join();
}

bool EpisodeIndex::RankerFilled() {
  // A closed index makes WithConn fail, which reads as not filled.
  auto live = WithConn([&](sqlite::SqliteDB&) -> Result<bool> { return ranker_live_; });
  return live && *live;
}

// Returns the stamp of the saved snapshot only while it still covers the rows, that is, while
// followed equals the write counter. Saved at 40, both numbers are 40. A write that moves the
// counter to 41 makes this find nothing, until FollowSnapshot sets followed to 41; the stamp
// returned then still says 40. No stamp is an empty optional, not an error.
Result<std::optional<sidefile::Stamp>> EpisodeIndex::SnapshotStamp() {
  return WithConn([&](sqlite::SqliteDB& db) -> Result<std::optional<sidefile::Stamp>> {
    auto stmt = db.Prepare(
        "SELECT s.saved, w.epoch FROM episode_snapshot_stamp s, episode_writes w "
        "WHERE s.k = 1 AND w.k = 1 AND s.followed = w.n");
    if (!stmt) return Fail(stmt.error().Wrap("snapshot stamp"));
    auto row = stmt->Step();
    if (!row) return Fail(row.error().Wrap("snapshot stamp"));
    if (!*row) return std::optional<sidefile::Stamp>();
    return std::optional<sidefile::Stamp>(sidefile::Stamp{stmt->Int(0), stmt->Text(1)});
  });
}

Result<sidefile::Stamp> EpisodeIndex::WriteStamp() {
  return WithConn([&](sqlite::SqliteDB& db) { return sidefile::ReadStamp(db, kWrites); });
}

// Stores the stamp it is given, not the current counter: if rows were written after that stamp was
// taken, followed stays behind and SnapshotStamp finds nothing. The fixed key 1 makes a new save
// replace the old one.
Status EpisodeIndex::SaveSnapshot(const sidefile::Stamp& saved) {
  return WithConn([&](sqlite::SqliteDB& db) -> Status {
    auto stmt = db.Prepare(
        "INSERT OR REPLACE INTO episode_snapshot_stamp (k, saved, followed) VALUES (1, ?, ?)");
    Status st = stmt ? stmt->BindAll(saved.writes, saved.writes) : Status(Fail(stmt.error()));
    if (st) st = stmt->Run();
    if (!st) return Fail(st.error().Wrap("snapshot save"));
    return OK();
  });
}

// Declares the writes made so far as covered without a new save: only followed moves, saved stays.
// The caller must have accounted for those writes itself, or SnapshotStamp would vouch for a
// snapshot that lacks them. Without a stamp row it changes nothing and succeeds.
Status EpisodeIndex::FollowSnapshot() {
  return WithConn([&](sqlite::SqliteDB& db) -> Status {
    auto stmt = db.Cached(
        "UPDATE episode_snapshot_stamp SET followed = (SELECT n FROM episode_writes WHERE k = 1)");
    Status st = stmt ? stmt->Run() : Status(Fail(stmt.error()));
    if (stmt) (void)stmt->Reset();
    if (!st) return Fail(st.error().Wrap("snapshot follow"));
    return OK();
  });
}

// Reads the stored content of an id, with the tags joined as the ranker received them. An unknown
// id is no error: callers recognise it by rowid 0.
Result<EpisodeIndex::OldRow> EpisodeIndex::OldRowOf(sqlite::SqliteDB& db, const std::string& id) {
  auto stmt = db.Cached("SELECT rowid, task_desc, tags FROM episode_index WHERE id = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto b = stmt->Bind(1, id); !b) return Fail(b.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  OldRow out;
  if (*row) out = {stmt->Int(0), stmt->Text(1), stmt->Text(2)};
  (void)stmt->Reset();
  return out;
}

Result<int64_t> EpisodeIndex::RowidOf(sqlite::SqliteDB& db, const std::string& id) {
  auto stmt = db.Cached("SELECT rowid FROM episode_index WHERE id = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto b = stmt->Bind(1, id); !b) return Fail(b.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // Zero stands for "no such row"; the rowids SQLite assigns to new rows start at 1.
  return *row ? stmt->Int(0) : 0;
}

Result<std::vector<int64_t>> EpisodeIndex::Rowids() {
  return WithConn([&](sqlite::SqliteDB& db) -> Result<std::vector<int64_t>> {
    auto stmt = db.Prepare("SELECT rowid FROM episode_index ORDER BY rowid");
    if (!stmt) return Fail(stmt.error());
    std::vector<int64_t> out;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) return out;
      out.push_back(stmt->Int(0));
    }
  });
}

// Tells whether the table holds exactly these rows, in this order and with these texts. Both sides
// are walked together up to the first difference: a longer table fails at i >= n, a shorter one at
// i != n. Rowids are appended as rows agree, so after false or an error the list is only partly
// filled.
Result<bool> EpisodeIndex::Matches(const EpisodeRows& rows, std::vector<int64_t>* rowids) {
  return WithConn([&](sqlite::SqliteDB& db) -> Result<bool> {
    auto stmt = db.Prepare("SELECT rowid, id, task_desc, tags FROM episode_index ORDER BY rowid");
    if (!stmt) return Fail(stmt.error().Wrap("index compare"));
    const size_t n = rows.id.size();
    for (size_t i = 0;; ++i) {
      auto row = stmt->Step();
      if (!row) return Fail(row.error().Wrap("index compare"));
      if (!*row) {
        if (i != n) return false;
        break;
      }
      if (i >= n) return false;
      if (stmt->Text(1) != rows.id[i] || stmt->Text(2) != rows.task[i] ||
          stmt->Text(3) != rows.tags[i]) {
        return false;
      }
      if (rowids) rowids->push_back(stmt->Int(0));
    }
    // Each full-text table holds one size record per row it indexed.
    for (const char* table : {"episode_index_fts_docsize", "episode_index_tri_docsize"}) {
      // Counting the full-text table itself would be answered from its content table,
      // episode_index, and could not show a gap in the index.
      auto sizes = db.Prepare(fmt::format("SELECT count(*) FROM {}", table));
      if (!sizes) return Fail(sizes.error().Wrap("index compare"));
      auto row = sizes->Step();
      if (!row) return Fail(row.error().Wrap("index compare"));
      if (!*row || sizes->Int(0) != static_cast<int64_t>(n)) return false;
    }
    // The comparison has counted the rows on the way, so Count need not do it again.
    rows_ = static_cast<int64_t>(n);
    return true;
  });
}

// Writes one episode's row and brings the row count and the ranker along under one hold of the
// connection. The old content is read first, then the row is written, then the ranker drops the
// old text and takes the new. An empty id succeeds without writing and leaves *rowid_out as it
// was.
Status EpisodeIndex::Upsert(const Episode& ep, int64_t* rowid_out) {
  if (ep.id.empty()) return OK();
  return WithConn([&](sqlite::SqliteDB& db) -> Status {
    // The ranker forgets a row by the content it was given: read before
    // the upsert replaces it.
    std::optional<OldRow> old;
    if (ranker_live_ || filling_) {
      auto was = OldRowOf(db, ep.id);
      if (!was) return Fail(was.error());
      old = std::move(*was);
    }
    // Whether the upsert adds a row or replaces one: the count follows.
    int64_t had = old ? old->rowid : 0;
    // With the count unknown there is nothing to keep up to date, so the extra lookup is saved.
    if (!old && rows_.load() >= 0) {
      auto was = RowidOf(db, ep.id);
      if (!was) return Fail(was.error());
      had = *was;
    }
    auto stmt = db.Cached(kUpsert);
    if (!stmt) return Fail(stmt.error());
    if (auto st = RunUpsert(*stmt, ep); !st) return st;
    // Only a new id adds a row; a replaced one leaves the count alone.
    if (had == 0 && rows_.load() >= 0) rows_.fetch_add(1);
    if (rowid_out) {
      auto rowid = RowidOf(db, ep.id);
      if (!rowid) return Fail(rowid.error());
      *rowid_out = *rowid;
    }
    // The flags cannot have changed since they were tested above, as the connection was held
    // throughout, so old has a value below this line.
    if (!ranker_live_ && !filling_) return OK();
    if (old->rowid != 0 && RankerHolds(old->rowid)) {
      ranker_->Remove(old->rowid, old->task, old->tags);
    }
    auto rowid = RowidOf(db, ep.id);
    // The row is written but cannot be mirrored. Turning the flags off makes the next search
    // reload the ranker from the table, so it does not go on without this row.
    if (!rowid || *rowid == 0) {
      ranker_live_ = false;
      filling_ = false;
      return rowid ? Fail(Error::New("index row missing after upsert")) : Fail(rowid.error());
    }
    // A row the fill has not reached yet is read by it as it is now.
    if (RankerHolds(*rowid) && !ranker_->Put(*rowid, ep.task_desc, JoinTags(ep))) {
      ranker_.reset();  // SQLite ranks from now on
      ranker_live_ = false;
      filling_ = false;
    }
    return OK();
  });
}

// Removes the rows and their ledger entries in one transaction, so no id is left with only one of
// them. The count and the ranker change after the commit, which keeps them as they were when a
// step fails.
Status EpisodeIndex::DeleteEntries(const std::vector<std::string>& ids) {
  if (ids.empty()) return OK();
  return WithConn([&](sqlite::SqliteDB& db) -> Status {
    auto tx = db.Begin();
    if (!tx) return Fail(tx.error().Wrap("index delete begin"));
    struct Step {
      const char* sql;
      const char* what;
    };
    static constexpr Step kSteps[] = {
        {"DELETE FROM episode_index WHERE id = ?", "index delete"},
        {"DELETE FROM episode_recall WHERE episode_id = ?", "ledger delete"},
        {"DELETE FROM episode_recall_queries WHERE episode_id = ?", "ledger queries delete"},
    };
    // The ranker needs the old texts to forget a row, and after the deletion they can no longer be
    // read, so they are collected beforehand.
    std::vector<OldRow> gone;
    int64_t removed = 0;
    for (const std::string& id : ids) {
      if (id.empty()) continue;
      if (ranker_live_ || filling_) {
        auto old = OldRowOf(db, id);
        if (!old) return Fail(old.error().Wrap(fmt::format("index delete {}", id)));
        if (old->rowid != 0) gone.push_back(std::move(*old));
      }
      for (const Step& step : kSteps) {
        auto stmt = db.Cached(step.sql);
        Status st = stmt ? stmt->Bind(1, id) : Status(Fail(stmt.error()));
        if (st) st = stmt->Run();
        if (!st) return Fail(st.error().Wrap(fmt::format("{} {}", step.what, id)));
        // Only the statement's own rows: the triggers' are not counted.
        if (&step == &kSteps[0]) removed += db.Changes();
      }
    }
    if (auto st = tx->Commit(); !st) {
      return Fail(st.error().Wrap("index delete commit"));
    }
    // Counts the rows that really went: an id that is unknown, or given a second time, subtracts
    // nothing.
    if (rows_.load() >= 0) rows_.fetch_sub(removed);
    for (const OldRow& old : gone) {
      if (RankerHolds(old.rowid)) ranker_->Remove(old.rowid, old.task, old.tags);
    }
    return OK();
  });
}

// Keeps only id and rank of the hits. The map has no order, so callers compare the ranks
// themselves; with bm25 in FTS5 a lower value is the better match.
Result<std::unordered_map<std::string, double>> EpisodeIndex::Search(
    const std::vector<std::string>& terms, int64_t limit) {
  auto rows = SearchRows(terms, limit);
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::string, double> hits;
  for (IndexHit& h : *rows) hits[std::move(h.id)] = h.rank;
  return hits;
}

// Finds rows for the terms by one of two routes: the ranker when it is live and Top gives an
// answer, otherwise the full-text query. Both fill in the id, the rank and the stored texts.
Result<std::vector<IndexHit>> EpisodeIndex::SearchRows(const std::vector<std::string>& terms,
                                                       int64_t limit) {
  using Hits = std::vector<IndexHit>;
  const std::string expr = MatchExpr(terms);
  // FTS5 rejects an empty expression, and SQLite reads a negative LIMIT as no limit, so both cases
  // give no hits here.
  if (expr.empty() || limit <= 0) return Hits{};
  return WithConn([&](sqlite::SqliteDB& db) -> Result<Hits> {
    // Reading and cutting every row costs a few hundred milliseconds at
    // 100,000 episodes: while the background fill does it, SQLite ranks
    // (the same rows and ranks). Without a fill the search fills it.
    if (ranker_ && !ranker_live_ && !filling_) ReloadRanker(db);
    // Tested again because the reload may have failed and dropped the ranker; the query further
    // down then does the work.
    if (ranker_live_) {
      if (auto top = ranker_->Top(terms, limit)) {
        // The ranker keeps no ids: the few kept rows are looked up, in one
        // read transaction (not one lock of the log per row).
        auto tx = db.Begin();
        if (!tx) return Fail(tx.error());
        auto ids = db.Cached("SELECT id, task_desc, tags FROM episode_index WHERE rowid = ?");
        if (!ids) return Fail(ids.error());
        Hits hits;
        hits.reserve(top->size());
        for (const auto& [rowid, rank] : *top) {
          if (auto b = ids->Bind(1, rowid); !b) return Fail(b.error());
          auto row = ids->Step();
          if (!row) return Fail(row.error());
          if (*row) hits.push_back({ids->Text(0), rank, ids->Text(1), ids->Text(2)});
          (void)ids->Reset();
        }
        if (auto st = tx->Commit(); !st) return Fail(st.error());
        return hits;
      }
    }
    auto stmt = db.Cached(
        // bm25() with no weights is what the rank column yields, at half the
        // cost per match; ids are read for the kept rows only.
        "SELECT i.id, f.r, i.task_desc, i.tags FROM (SELECT rowid, bm25(episode_index_fts) AS r "
        "FROM episode_index_fts WHERE episode_index_fts MATCH ? ORDER BY r LIMIT ?) AS f "
        "JOIN episode_index AS i ON i.rowid = f.rowid");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->BindAll(expr, limit); !b) return Fail(b.error());
    Hits hits;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      hits.push_back({stmt->Text(0), stmt->Double(1), stmt->Text(2), stmt->Text(3)});
    }
    return hits;
  });
}

// Returns the rows whose task text or joined tags contain the needle, as one quoted phrase limited
// to that column: the needle a"b in tags becomes tags : "a""b". The trigram index knows only runs
// of three characters, so a shorter needle finds nothing. Tags are stored as one text, so a match
// can reach from one tag into the next.
Result<std::vector<int64_t>> EpisodeIndex::SubstringRows(std::string_view needle, bool in_tags) {
  using Rows = std::vector<int64_t>;
  std::string expr = in_tags ? "tags : \"" : "task_desc : \"";
  expr += text::ReplaceAll(needle, "\"", "\"\"");
  expr += '"';
  return WithConn([&](sqlite::SqliteDB& db) -> Result<Rows> {
    auto stmt = db.Cached("SELECT rowid FROM episode_index_tri WHERE episode_index_tri MATCH ?");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, expr); !b) return Fail(b.error());
    Rows rows;
    for (;;) {
      auto row = stmt->Step();
      if (!row) {
        (void)stmt->Reset();
        return Fail(row.error());
      }
      if (!*row) return rows;
      rows.push_back(stmt->Int(0));
    }
  });
}

// Calls fn while the connection is held, so a slow fn keeps other calls waiting. Tags arrive as
// the joined text. Without an ORDER BY the order of the rows is not promised, unlike in Rowids and
// Matches.
Status EpisodeIndex::EachRow(
    const std::function<void(int64_t, const std::string&, const std::string&)>& fn) {
  return WithConn([&](sqlite::SqliteDB& db) -> Status {
    auto stmt = db.Cached("SELECT rowid, task_desc, tags FROM episode_index");
    if (!stmt) return Fail(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) {
        (void)stmt->Reset();
        return Fail(row.error());
      }
      if (!*row) return OK();
      fn(stmt->Int(0), stmt->Text(1), stmt->Text(2));
    }
  });
}

Result<int64_t> EpisodeIndex::Count() {
  // Counting reads the whole id index: 15-20 ms at a million rows, on every
  // listing of episodes.
  if (const int64_t known = rows_.load(); known >= 0) return known;
  return WithConn([&](sqlite::SqliteDB& db) -> Result<int64_t> {
    auto n = CountRows(db);
    // Stored while the connection is still held, so no upsert or deletion can come between
    // counting and remembering.
    if (n) rows_ = *n;
    return n;
  });
}

Result<std::unordered_map<std::string, RecallState>> EpisodeIndex::LoadRecall() {
  using States = std::unordered_map<std::string, RecallState>;
  return WithConn([&](sqlite::SqliteDB& db) -> Result<States> {
    auto stmt = db.Prepare(
        "SELECT episode_id, recall_count, unique_queries, last_recalled_at, promoted_at, archived "
        "FROM episode_recall");
    if (!stmt) return Fail(stmt.error());
    auto text_or_null = [&](int col) -> std::optional<std::string> {
      if (stmt->IsNull(col)) return std::nullopt;
      return stmt->Text(col);
    };
    States states;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      RecallState s;
      s.count = stmt->Int(1);
      s.unique_queries = stmt->Int(2);
      s.last_recalled_at = ParseStoredTime(text_or_null(3));
      s.promoted_at = ParseStoredTime(text_or_null(4));
      // The table has no separate flag: an episode counts as promoted when it has a readable time
      // of promotion.
      s.promoted = !IsZero(s.promoted_at);
      s.archived = stmt->Int(5) != 0;
      states[stmt->Text(0)] = s;
    }
    return states;
  });
}

Result<bool> EpisodeIndex::RecordRecall(std::string_view id, std::string_view query_hash,
                                        Time now) {
  auto fresh = RecordRecalls({id}, query_hash, now);
  if (!fresh) return Fail(fresh.error());
  // One id was passed in and the result has one entry per id, so the first element exists.
  return (*fresh)[0] != 0;
}

// Counts one recall per id and tells for each whether the query is new to it. The first recall of
// an id with hash h1 gives count 1, unique 1 and fresh 1; h1 again gives count 2, unique 1 and
// fresh 0; then h2 gives 3, 2 and 1. One transaction covers all ids, so the counters and the
// remembered pairs cannot drift apart.
Result<std::vector<char>> EpisodeIndex::RecordRecalls(const std::vector<std::string_view>& ids,
                                                      std::string_view query_hash, Time now) {
  return WithConn([&](sqlite::SqliteDB& db) -> Result<std::vector<char>> {
    auto tx = db.Begin();
    if (!tx) return Fail(tx.error());
    const std::string at = FormatStoredTime(now);
    std::vector<char> fresh;
    fresh.reserve(ids.size());
    for (std::string_view id : ids) {
      auto pair = db.Cached(
          "INSERT OR IGNORE INTO episode_recall_queries (episode_id, query_hash, first_seen_at) "
          "VALUES (?, ?, ?)");
      if (!pair) return Fail(pair.error());
      if (auto st = pair->BindAll(id, query_hash, at); !st) return Fail(st.error());
      if (auto st = pair->Run(); !st) return Fail(st.error());
      // INSERT OR IGNORE changes no row for a known pair. This has to be read before the next
      // statement replaces the number of changes.
      const bool is_new = db.Changes() > 0;
      auto row = db.Cached(
          "INSERT INTO episode_recall (episode_id, recall_count, unique_queries, last_recalled_at) "
          "VALUES (?, 1, ?, ?) ON CONFLICT(episode_id) DO UPDATE SET "
          "recall_count = recall_count + 1, "
          "unique_queries = unique_queries + excluded.unique_queries, "
          "last_recalled_at = excluded.last_recalled_at");
      if (!row) return Fail(row.error());
      if (auto st = row->BindAll(id, int64_t{is_new ? 1 : 0}, at); !st) return Fail(st.error());
      if (auto st = row->Run(); !st) return Fail(st.error());
      fresh.push_back(is_new ? 1 : 0);
    }
    if (auto st = tx->Commit(); !st) return Fail(st.error());
    return fresh;
  });
}

// The IS NULL condition lets the first promotion win: a later call keeps the original time and
// returns false. An id without a ledger row also gives false, as nothing is created here.
Result<bool> EpisodeIndex::MarkPromoted(std::string_view id, Time now) {
  return WithConn([&](sqlite::SqliteDB& db) -> Result<bool> {
    auto stmt = db.Cached(
        "UPDATE episode_recall SET promoted_at = ? WHERE episode_id = ? AND promoted_at IS NULL");
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->BindAll(FormatStoredTime(now), id); !st) return Fail(st.error());
    if (auto st = stmt->Run(); !st) return Fail(st.error());
    return db.Changes() > 0;
  });
}

// Sets the flag for all ids or, on a failure before the commit, reports the error without
// committing. An id with no ledger row gets one with zero counters, so an episode can be archived
// before it was ever recalled. On an existing row only archived changes.
Status EpisodeIndex::SetArchived(const std::vector<std::string>& ids, bool archived) {
  if (ids.empty()) return OK();
  return WithConn([&](sqlite::SqliteDB& db) -> Status {
    auto tx = db.Begin();
    if (!tx) return Fail(tx.error());
    for (const std::string& id : ids) {
      if (id.empty()) continue;
      auto stmt = db.Cached(
          "INSERT INTO episode_recall (episode_id, archived) VALUES (?, ?) "
          "ON CONFLICT(episode_id) DO UPDATE SET archived = excluded.archived");
      if (!stmt) return Fail(stmt.error());
      if (auto st = stmt->BindAll(id, int64_t{archived ? 1 : 0}); !st) return Fail(st.error());
      if (auto st = stmt->Run(); !st) return Fail(st.error());
    }
    return tx->Commit();
  });
}

}  // namespace talven::memory
