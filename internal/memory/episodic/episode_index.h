// The episode index "episodes/index.db": an FTS5 full-text index of the held
// episodes' task texts and tags (derived rows, kept across starts while they
// match the day files and rebuilt from them otherwise) and the
// recall ledger (how often and for how many distinct queries each episode was
// returned, promotion and archiving; persists across starts), and beside
// them the count of writes to the rows (sidefile's counter) and the stamp
// the owner's snapshot file was saved with, which tell whether the
// snapshot still speaks for them.
//
// Owned and called only by EpisodicMemory, always under its own lock; the
// index logs nothing and returns every failure, and the owner decides what a
// failure means (it marks the index unhealthy and degrades). The one
// connection is additionally serialised inside, so concurrent count() calls
// made under the owner's read lock take turns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/memory/episodic/episode.h"
#include "internal/memory/episodic/episode_ranker.h"
#include "internal/memory/retrieval.h"
#include "internal/sidefile/side_file.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::memory {

// "episodic index closed": an operation on an index without a database.
extern const Error kErrIndexClosed;

inline const std::vector<std::string> kEpisodeIndexPragmas = {
    "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL"};

// The full-text rows, in row order: per id its task text and its tags
// joined by single blanks.
struct EpisodeRows {
  std::vector<std::string> id, task, tags;
};

// One row per id of the episodes, placed at the id's first record and
// holding its last one; none for an empty id.
EpisodeRows RowsOf(const std::vector<EpisodePtr>& episodes);

// One row a full-text search kept: its id and rank, and its texts as the row
// holds them (the tags joined by blanks).
struct IndexHit {
  std::string id;
  double rank = 0;
  std::string task, tags;
};

class EpisodeIndex {
 public:
  EpisodeIndex(const EpisodeIndex&) = delete;
  EpisodeIndex& operator=(const EpisodeIndex&) = delete;
  ~EpisodeIndex();

  // True from a successful open until close, or until the owner marks it false.
  bool healthy = false;

  Status Close();
  // Replaces every full-text row by the rows given.
  Status Rebuild(const EpisodeRows& rows);
  // True when the rows are exactly the ones given, in the same order (the
  // order breaks rank ties), so the index can be kept as is.
  // The rowids of the rows, in order, go to *rowids when they match.
  Result<bool> Matches(const EpisodeRows& rows, std::vector<int64_t>* rowids = nullptr);
  // Every row's rowid, ascending.
  Result<std::vector<int64_t>> Rowids();
  // The same for the rows of the episodes (RowsOf).
  Status Rebuild(const std::vector<EpisodePtr>& episodes) { return Rebuild(RowsOf(episodes)); }
  Result<bool> Matches(const std::vector<EpisodePtr>& episodes) {
    return Matches(RowsOf(episodes));
  }
  // *rowid (when given) is set to the row's rowid.
  Status Upsert(const Episode& ep, int64_t* rowid = nullptr);
  // Removes each id's index row, ledger row and ledger query rows.
  Status DeleteEntries(const std::vector<std::string>& ids);
  // Episode id to FTS5 rank (more negative is better) for the full-text
  // query MatchExpr(terms), at most limit rows: the best ranks, lower rowids
  // first among equal ones.
  Result<std::unordered_map<std::string, double>> Search(const std::vector<std::string>& terms,
                                                         int64_t limit);
  // The same rows with their texts, in no particular order.
  Result<std::vector<IndexHit>> SearchRows(const std::vector<std::string>& terms, int64_t limit);
  // The number of rows. Kept in memory once known (from a compare, a
  // rebuild, the owner's word or one count) and followed through every
  // write made here, so asking costs no read of the table.
  Result<int64_t> Count();
  // The owner vouches that the table holds this many rows (its snapshot,
  // still in step with the rows, names them all).
  void AssumeRowCount(int64_t rows) { rows_.store(rows); }
  // The rowids of the rows whose task text (with in_tags: whose tags, joined
  // by blanks) holds needle, as the trigram table matches: ASCII letters
  // folded, at least three characters, no rank and no order.
  Result<std::vector<int64_t>> SubstringRows(std::string_view needle, bool in_tags);
  // Calls fn(rowid, task text, tags joined by blanks) for every row.
  Status EachRow(const std::function<void(int64_t, const std::string&, const std::string&)>& fn);

  // Fills the in-memory ranker from the rows on a thread of its own, a batch
  // of rows per hold of the connection, so neither the start nor the first
  // search waits for it; SQLite ranks the searches made meanwhile.
  void FillRankerInBackground();
  // Returns once the background fill has ended (done, failed or stopped).
  void WaitRankerFill();
  // True while the in-memory ranker holds every row (searches use it). For
  // tests only: searches check the ranker themselves.
  bool RankerFilled();

  // The stamp the owner's snapshot file must bear to stand for the rows:
  // none once a row changed since it was saved or last followed (every
  // write to the rows, by any connection, is counted).
  Result<std::optional<sidefile::Stamp>> SnapshotStamp();
  // The count of writes and the epoch as they stand: what a snapshot saved
  // now is stamped with.
  Result<sidefile::Stamp> WriteStamp();
  // The owner saved its snapshot file stamped `saved`.
  Status SaveSnapshot(const sidefile::Stamp& saved);
  // The snapshot stands for the rows at the current count: the owner
  // vouches that the writes since were the upserts of records its day
  // files hold past what the snapshot covers.
  Status FollowSnapshot();

  Result<std::unordered_map<std::string, RecallState>> LoadRecall();
  // Counts one recall; true when the (episode, query hash) pair is new. For
  // tests only: the store counts a search's recalls with RecordRecalls.
  Result<bool> RecordRecall(std::string_view id, std::string_view query_hash, Time now);
  // RecordRecall() for each id in order, in one transaction (all or none):
  // one commit per search instead of one per result.
  Result<std::vector<char>> RecordRecalls(const std::vector<std::string_view>& ids,
                                          std::string_view query_hash, Time now);
  // Sets promoted_at once; true when a row changed.
  Result<bool> MarkPromoted(std::string_view id, Time now);
  Status SetArchived(const std::vector<std::string>& ids, bool archived);

 private:
  friend Result<std::unique_ptr<EpisodeIndex>> OpenEpisodeIndex(const std::string& db_path);
  explicit EpisodeIndex(std::unique_ptr<sqlite::SqliteDB> db) : db_(std::move(db)) {}

  // Runs fn(db) with exclusive use of the connection; kErrIndexClosed without one.
  template <class F>
  auto WithConn(F&& fn) -> decltype(fn(std::declval<sqlite::SqliteDB&>()));

  // Refills the ranker from every row; drops it when they cannot be read.
  void ReloadRanker(sqlite::SqliteDB& db);
  // The background fill: batches until every row is in or it is stopped.
  void FillLoop();
  // One batch under the connection lock; true when rows are left.
  bool FillBatch(sqlite::SqliteDB& db);
  void StopFill();
  // The ranker follows a write to this row (it is live, or the background
  // fill already passed the row).
  bool RankerHolds(int64_t rowid) const {
    return ranker_live_ || (filling_ && rowid <= filled_up_to_);
  }
  // The rowid of the row holding id, 0 when none.
  Result<int64_t> RowidOf(sqlite::SqliteDB& db, const std::string& id);
  // The row holding id as it stands; rowid 0 when none.
  struct OldRow {
    int64_t rowid = 0;
    std::string task, tags;
  };
  Result<OldRow> OldRowOf(sqlite::SqliteDB& db, const std::string& id);

  std::unique_ptr<sqlite::SqliteDB> db_;
  // Answers the searches it can in memory while it follows every write;
  // none when the connection offers no tokenizer (SQLite then ranks).
  std::unique_ptr<EpisodeRanker> ranker_;
  // The ranker holds every row and follows each write; false from the
  // start and after a rebuild until a fill completes.
  bool ranker_live_ = false;
  // A background fill is under way: the ranker holds the rows up to
  // filled_up_to_ (by rowid) and follows the writes to those.
  bool filling_ = false;
  int64_t filled_up_to_ = 0;
  Mutex filler_mu_;  // one joiner at a time
  std::thread filler_ GUARDED_BY(filler_mu_);
  std::atomic<bool> stop_fill_{false};
  std::atomic<int> waiters_{0};  // callers of WithConn waiting for the connection
  // The number of rows; -1 while not known. Changed under the connection
  // (writes come from the owner's exclusive lock); read by Count under the
  // owner's shared one, hence atomic.
  std::atomic<int64_t> rows_{-1};
};

// Opens the database by its plain path and creates the schema when absent.
Result<std::unique_ptr<EpisodeIndex>> OpenEpisodeIndex(const std::string& db_path);

// The FTS5 expression for terms: each term with its NUL bytes made blanks,
// trimmed and, when not empty, as a quoted string (inner quotes doubled),
// joined by " OR "; "" when none is left.
std::string MatchExpr(const std::vector<std::string>& terms);

// A ledger time text; null, empty or not RFC 3339 gives the zero time.
Time ParseStoredTime(const std::optional<std::string>& value);

// The ledger's time text: RFC 3339 with up to nine fraction digits.
std::string FormatStoredTime(Time t);

}  // namespace talven::memory
