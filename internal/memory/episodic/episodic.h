// Episodic memory: one Episode per finished agent run, appended as a JSON line
// to a file per local day under "episodes", deletions appended as tombstones
// to "tombstones.jsonl" (no file is ever rewritten), and beside them the
// full-text index and recall ledger of "episodes/index.db" (episode_index.h).
// The records stay in the day files and are read back when asked for; what
// is held per episode is what a search needs without a read: its id, where
// its line stands, its time and status weight. The texts are searched on
// disk: the index's trigram table finds the substrings, and only the CJK
// character pairs are kept in memory (episode_pairs.h). Scored search,
// recall accounting and pruning live in episodic_search.cpp. A start reads
// what is held from a snapshot beside the index when the files still
// match it (episodic_snapshot.cpp) instead of parsing every line.
//
// When the index cannot be opened, or one of its operations fails, the store
// goes on without it: searches fall back to a substring scan over the held
// episodes and the ledger stops changing, with one warning.
//
// Owned by the memory system; safe from any thread. One read-write lock
// guards the held episodes, the ledger states, the tombstones and the index
// handle; every index and ledger operation runs under it.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/memory/episodic/episode.h"
#include "internal/memory/episodic/episode_ids.h"
#include "internal/memory/episodic/episode_index.h"
#include "internal/memory/episodic/episode_pairs.h"
#include "internal/memory/retrieval.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

// "memory episode: not found" (the gateway answers 404 for it).
extern const Error ErrEpisodeNotFound;

// The longest day-file or tombstone line that loading reads.
inline constexpr int64_t kEpisodeLineMaxBytes = 1048576;
// A tool call's params larger than this are stored as a note of their size,
// so a whole episode line stays readable.
inline constexpr size_t kMaxStoredParamsBytes = 65536;

struct RetrievalStats {
  int64_t entries = 0;         // held episodes, archived ones included
  int64_t indexed = 0;         // full-text rows; 0 when the index is unusable
  bool index_ok = false;       // an index is open and healthy
  int64_t recall_tracked = 0;  // ledger states held
  int64_t promoted = 0;
  int64_t archived = 0;
};

struct EpisodicOptions {
  std::shared_ptr<logger::Logger> log;  // default: the process-wide logger
  NowFunc clock;                        // default: the system clock
};

using RetrievalConfigSource = std::function<RetrievalConfig()>;

class EpisodicMemory {
 public:
  ~EpisodicMemory();
  EpisodicMemory(const EpisodicMemory&) = delete;
  EpisodicMemory& operator=(const EpisodicMemory&) = delete;

  // Installs the function that yields the live retrieval settings; called
  // under the store's lock, so it must not call back into this store.
  void SetRetrievalConfigSource(RetrievalConfigSource fn);

  // Stamps the episode with the current time, appends it to today's day file,
  // then holds, indexes and prunes. Only the file append can fail it.
  Status Record(Episode ep);

  // Held episodes whose timestamp in whole Unix seconds lies in [start, end],
  // as stored (without ledger counters), in held order; a record that can no
  // longer be read back from its day file is left out, with a warning.
  std::vector<EpisodePtr> List(int64_t start, int64_t end) const;
  // A copy with ledger counters; none for an empty or unknown id.
  std::optional<Episode> Get(std::string_view id) const;
  int64_t Count() const;
  // The last limit held episodes, newest first, with ledger counters.
  std::vector<Episode> Recent(int64_t limit) const;
  RetrievalStats Stats() const;

  // The best-scoring episodes for a query, best first, at most limit; counts
  // the recall of each returned episode. A blank query gives Recent(limit)
  // with score 1 and leaves the ledger alone.
  std::vector<ScoredEpisode> SearchScored(std::string_view query, int64_t limit);
  std::vector<Episode> Search(std::string_view query, int64_t limit);
  // Counts the recall of episodes that another channel found for query
  // (each item's episode.id and score are read).
  void NoteSemanticRecall(const std::vector<ScoredEpisode>& items, std::string_view query);

  struct DeleteResult {
    std::vector<std::string> deleted;
    std::vector<std::string> missing;
  };
  // ErrEpisodeNotFound when the trimmed id is empty or nothing was deleted.
  Status Delete(std::string_view id);
  Result<DeleteResult> DeleteMany(const std::vector<std::string>& ids);
  // The number of distinct ids deleted.
  Result<int64_t> ClearAll();

  // Closes the index; episodes stay held, recorded and returned.
  Status Close();
  // Returns once the index's in-memory ranking, filled in the background
  // after open, is ready (or its fill ended otherwise). Searches do not need
  // it; tests and benchmarks that time them do.
  void WaitIndexWarm();

  // The folder "episodes".
  const std::string& DataDir() const { return data_dir_; }

 private:
  friend Result<std::unique_ptr<EpisodicMemory>> NewEpisodicMemory(const std::string& data_dir,
                                                                   EpisodicOptions opts);
  EpisodicMemory(std::string dir, EpisodicOptions opts);

  Time now() const { return clock_ ? clock_() : talven::Now(); }
  // Where a held record's line stands: its day file (an index into files_),
  // the offset of its first byte and its length.
  struct Where {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t file = 0;
  };
  // What holding one record takes from it.
  struct Held {
    std::string id, task;
    std::vector<std::string> tags;
    Time timestamp;
    double status_weight = 1;
    Where where;
    // The CJK pairs of its lower-cased texts, and whether the trigram
    // table may fold them unlike lower-casing does (FoldsOddly()).
    EpisodePairs::SlotPairs pairs;
    bool odd = false;
    bool spaced_tag = false;  // a tag holds a blank
  };
  // Fills h's pairs and flags from its texts.
  static void Describe(Held* h);
  void HoldLocked(const Held& ep) REQUIRES(mu_);
  struct SlotFacts;
  // Holds one more slot, without CJK pairs.
  void HoldSlotLocked(std::string_view id, const SlotFacts& facts, const Where& where, char flags)
      REQUIRES(mu_);
  uint32_t FileIndexLocked(const std::string& name) REQUIRES(mu_);
  // The record of a held slot read back from its day file; none (with a
  // warning) when it cannot be.
  std::optional<Episode> ReadLocked(size_t slot) const REQUIRES_SHARED(mu_);
  // The records of the slots, in order; none for each that cannot be read.
  std::vector<std::optional<Episode>> ReadSlotsLocked(const std::vector<uint32_t>& slots) const
      REQUIRES_SHARED(mu_);
  // The readable ones of them, in order.
  std::vector<Episode> ReadManyLocked(const std::vector<uint32_t>& slots) const
      REQUIRES_SHARED(mu_);
  // The slot of the last held record with this id, or EpisodeIDs::kNone.
  uint32_t SlotOfLocked(std::string_view id) const REQUIRES_SHARED(mu_) { return ids_.Find(id); }

  // Loading and the index's life (episodic.cpp). The texts of the index's
  // rows, one per id, are gathered while loading for the index to be
  // compared with and rebuilt from, and dropped once it is open.
  using IndexRows = EpisodeRows;
  // Opening: the tombstones, then what the snapshot kept beside the index
  // holds (LoadSnapshotLocked) or else every day file parsed and the index
  // compared with them (LoadFromDisk, OpenIndex).
  void Load();
  // *row_of_slot: each slot's row in *rows (EpisodeIDs::kNone for an empty
  // id); tomb is how loading the tombstones went.
  Status LoadFromDisk(Status tomb, IndexRows* rows, std::vector<uint32_t>* row_of_slot);
  Status LoadTombstones() REQUIRES(mu_);
  // The day files' names, in name order.
  Result<std::vector<std::string>> DayFileNames() const;
  // One day file's held records and what was skipped reading it.
  struct DayFile {
    std::string name;
    std::vector<Held> episodes;  // without the ones a tombstone hides
    int64_t too_long = 0, corrupt = 0;
    Status status;
    int64_t end = -1;  // just past the last line end read; -1 when not at one
  };
  // Reads and parses only (from the offset from on); safe from several
  // threads while the tombstones given stay unchanged.
  DayFile ParseDayFile(const std::string& name,
                       const std::unordered_map<std::string, Time>& tombstones,
                       int64_t from = 0) const;
  // Logs what was skipped reading the file.
  void NoteSkipped(const DayFile& file) const;
  // Holds the file's episodes and logs what was skipped.
  void HoldDayFile(DayFile& file, IndexRows* rows, std::vector<uint32_t>* row_of_slot)
      REQUIRES(mu_);
  void OpenIndex(Result<std::unique_ptr<EpisodeIndex>> idx, const IndexRows& rows,
                 const std::vector<uint32_t>& row_of_slot);
  // Loads the ledger and takes the index on, its rows mapped to slots.
  void AdoptIndexLocked(std::unique_ptr<EpisodeIndex> idx) REQUIRES(mu_);
  // Forgets every held record (a snapshot that could not be used).
  void ClearHeldLocked() REQUIRES(mu_);

  // The snapshot (episodic_snapshot.cpp, the file "index.snapshot" named
  // by its checksum in the index): every held slot, the CJK pair lists and
  // which index row each id has, stamped with the day files and
  // the tombstone file as they stood (size, time, a hash of their last
  // bytes). A start whose files match it takes the slots from it instead of
  // parsing every line; a day file that grew is parsed past what it covers.
  // Anything else, or any doubt, falls back to the full parse.
  //
  // True when the held state now stands as the full parse would leave it.
  bool LoadSnapshotLocked(EpisodeIndex& idx) REQUIRES(mu_);
  // Saves one when the held state can be stamped; quiet otherwise.
  void SaveSnapshotLocked() REQUIRES(mu_);
  // The encoded snapshot; empty when the held state cannot be stamped.
  std::string EncodeSnapshotLocked() const REQUIRES_SHARED(mu_);
  // Points the index row rowid at slot; forgets every row's slot when the
  // rowid is out of reach.
  void MapRowLocked(int64_t rowid, uint32_t slot) REQUIRES(mu_);
  // The held slot whose text index row rowid holds, EpisodeIDs::kNone when none.
  uint32_t SlotOfRowLocked(int64_t rowid) const REQUIRES_SHARED(mu_) {
    return rowid > 0 && static_cast<uint64_t>(rowid) < slot_of_row_.size()
               ? slot_of_row_[static_cast<size_t>(rowid)]
               : EpisodeIDs::kNone;
  }
  // The index's rows can stand for the held texts: it is usable and each of
  // its rows is known by slot.
  bool IndexTextsLocked() const REQUIRES_SHARED(mu_) { return IndexUsableLocked() && rows_known_; }
  bool IndexUsableLocked() const REQUIRES_SHARED(mu_) { return idx_ && idx_->healthy; }
  void MarkUnhealthyLocked() REQUIRES(mu_) {
    if (idx_) idx_->healthy = false;
  }
  // The day file's name and the offset the line was written at.
  Result<std::pair<std::string, int64_t>> AppendToDisk(std::string_view line, Time at);
  void IndexLocked(const Episode& ep, uint32_t slot) REQUIRES(mu_);
  RecallState StateLocked(const std::string& id) const REQUIRES_SHARED(mu_);
  void AddRecallLocked(Episode* ep) const REQUIRES_SHARED(mu_);
  std::vector<Episode> RecentLocked(int64_t limit) const REQUIRES_SHARED(mu_);
  Result<DeleteResult> DeleteLocked(const std::vector<std::string>& ids) REQUIRES(mu_);
  Status AppendTombstonesToDisk(const std::vector<std::string>& ids, Time at) REQUIRES(mu_);
  void RemoveFromMirrorLocked(const std::vector<std::string>& ids) REQUIRES(mu_);
  void PurgeDerivedLocked(const std::vector<std::string>& ids) REQUIRES(mu_);

  // Search, recall accounting and pruning (episodic_search.cpp).
  RetrievalConfig RetrievalCfgLocked() const REQUIRES_SHARED(mu_);
  struct Candidate {
    uint32_t slot;  // a held slot
    MatchSignals signals;
  };
  // Calls emit(candidate) for each episode that may match the terms, except
  // ones hopeless(signals) rules out: it is true when no candidate with those
  // signals or weaker ones can be kept any more, unless recall raises its
  // score (may_have_recall_).
  template <class F, class H>
  void GatherCandidatesLocked(const std::vector<std::string>& terms, int64_t limit, F&& emit,
                              H&& hopeless) REQUIRES(mu_);
  // The lower-cased texts of every slot a scan looks at (the last record of
  // each id), read once per search when a needle needs them: from the
  // index's rows (from_index, IndexTextsLocked()) or from the day files.
  struct ScanText {
    uint32_t slot;
    std::string task;
    std::vector<std::string> tags;
  };
  Status LoadScanTextsLocked(std::vector<ScanText>* out, bool from_index) const
      REQUIRES_SHARED(mu_);
  // Calls fn(slot, in_task) once for each slot whose lower-cased task text
  // holds the needle (unless tags_only) and once for each one with a tag
  // holding it.
  template <class F>
  void EachSubstringHitLocked(std::string_view needle, bool tags_only,
                              std::optional<std::vector<ScanText>>* texts, F& fn) REQUIRES(mu_);
  struct Recalled {
    std::string id;
    double score;
  };
  void NoteRecallLocked(const std::vector<Recalled>& results, std::string_view query, Time t,
                        const RetrievalConfig& cfg) REQUIRES(mu_);
  void PruneLocked() REQUIRES(mu_);

  static constexpr const char* kTombstoneFile = "tombstones.jsonl";
  static constexpr const char* kIndexFile = "index.db";

  const std::string data_dir_;
  const std::shared_ptr<logger::Logger> log_;
  const NowFunc clock_;

  mutable SharedMutex mu_;
  // The held records by slot: load order, then recording order.
  EpisodeIDs ids_ GUARDED_BY(mu_);
  std::vector<Where> where_ GUARDED_BY(mu_);
  std::vector<std::string> files_ GUARDED_BY(mu_);  // day-file names
  std::unordered_map<std::string, uint32_t> file_index_ GUARDED_BY(mu_);
  // Per slot: has an id and is the last one held with it.
  std::vector<char> latest_ GUARDED_BY(mu_);
  // Per slot: recall_ may hold the id (never 0 when it does).
  std::vector<char> may_have_recall_ GUARDED_BY(mu_);
  // Per slot, what a search scores besides the text, so that scoring
  // thousands of candidates reads one dense array.
  struct SlotFacts {
    Time timestamp;
    double status_weight = 1;
  };
  std::vector<SlotFacts> facts_ GUARDED_BY(mu_);
  std::vector<int32_t> scratch_cand_of_ GUARDED_BY(mu_);  // GatherCandidatesLocked's, per slot
  std::vector<uint32_t> scratch_slots_ GUARDED_BY(mu_);   // likewise, per candidate
  // What the needles of a search found in one candidate: the terms found
  // whole (a bit each), whether a tag holds a term, and the pairs of each
  // term found in its task text, counted with repeats (a term has at most
  // 31); then the coverage they add up to.
  struct NeedleHits {
    uint8_t whole = 0;
    bool tag_hit = false;
    std::array<uint8_t, kMaxQueryTerms> pairs{};
    double coverage = 0;
  };
  std::vector<NeedleHits> scratch_hits_ GUARDED_BY(mu_);  // GatherCandidatesLocked's, per candidate
  // Sets may_have_recall on the held slot of an id that recall_ now holds.
  void NoteRecallHeldLocked(const std::string& id) REQUIRES(mu_);
  // Every change of recall_ goes through these, so that the promoted and
  // archived counts follow it.
  void SetRecallLocked(const std::string& id, const RecallState& s) REQUIRES(mu_);
  void EraseRecallLocked(const std::string& id) REQUIRES(mu_);
  // Per slot, kOddFold: the trigram table may fold its texts unlike
  // lower-casing does, so its substrings are checked on the record itself;
  // kSpacedTag: a tag holds a blank, so the index's tags joined by blanks
  // do not tell its tags apart.
  static constexpr char kOddFold = 1, kSpacedTag = 2;
  std::vector<char> text_flags_ GUARDED_BY(mu_);
  // The slots with kOddFold, in order: a search checks them one by one, and
  // finding them is no pass over every slot.
  std::vector<uint32_t> odd_slots_ GUARDED_BY(mu_);
  EpisodePairs pairs_ GUARDED_BY(mu_);  // the CJK pairs of the slots' texts
  // By index rowid: the slot of the record the row holds (kNone when none).
  std::vector<uint32_t> slot_of_row_ GUARDED_BY(mu_);
  bool rows_known_ GUARDED_BY(mu_) = false;
  // By file (as files_): the offset just past the last line held, so that
  // a file holding only what is held ends there; -1 when not known (a
  // line was written by someone else, or the file ends inside a line).
  std::vector<int64_t> held_end_ GUARDED_BY(mu_);
  int64_t tomb_end_ GUARDED_BY(mu_) = -1;  // likewise for the tombstone file
  // The saved snapshot plus the records appended past it are what is
  // held, and every index write since was counted into it.
  bool snapshot_in_step_ GUARDED_BY(mu_) = false;
  size_t snapshot_slots_ GUARDED_BY(mu_) = 0;          // slots held when it was saved or loaded
  std::unique_ptr<EpisodeIndex> idx_ GUARDED_BY(mu_);  // none while no usable index is open
  std::unordered_map<std::string, RecallState> recall_ GUARDED_BY(mu_);
  int64_t promoted_ GUARDED_BY(mu_) = 0;  // states of recall_ marked promoted
  int64_t archived_ GUARDED_BY(mu_) = 0;  // and archived
  std::unordered_map<std::string, Time> tombstones_ GUARDED_BY(mu_);
  const RetrievalConfig rcfg_ = DefaultRetrievalConfig();
  std::atomic<std::shared_ptr<const RetrievalConfigSource>> rcfg_src_;
};

// Opens episodic memory under the data directory (creating "episodes", 0750).
// Load and index problems are logged, not returned; the only error is
// "episodic memory: create dir: %w".
Result<std::unique_ptr<EpisodicMemory>> NewEpisodicMemory(const std::string& data_dir,
                                                          EpisodicOptions opts = {});

// The first 8 bytes of the SHA-256 of the trimmed, lower-cased query, as 16
// hex digits: what the ledger takes for one and the same query.
std::string QueryHash(std::string_view query);

// The view of episodes given to the note extractor and the failure reflector.
class EpisodicStore {
 public:
  virtual ~EpisodicStore() = default;
  virtual Status Append(const Context& ctx, const Episode& ep) = 0;
  virtual Result<int64_t> Count(const Context& ctx) = 0;
  // Bounds in Unix seconds, both included.
  virtual Result<std::vector<EpisodePtr>> List(const Context& ctx, int64_t start, int64_t end) = 0;
  virtual Result<std::vector<Episode>> Search(const Context& ctx, std::string_view query,
                                              int64_t limit) = 0;
};

// EpisodicStore over an EpisodicMemory (may be absent: every call then fails
// with "episodic store not configured"). Adds no locking of its own.
class EpisodicAdapter : public EpisodicStore {
 public:
  explicit EpisodicAdapter(EpisodicMemory* em) : em_(em) {}
  Status Append(const Context& ctx, const Episode& ep) override;
  Result<int64_t> Count(const Context& ctx) override;
  Result<std::vector<EpisodePtr>> List(const Context& ctx, int64_t start, int64_t end) override;
  Result<std::vector<Episode>> Search(const Context& ctx, std::string_view query,
                                      int64_t limit) override;

 private:
  Status Ready(const Context& ctx) const;
  EpisodicMemory* em_;
};

std::unique_ptr<EpisodicAdapter> NewEpisodicAdapter(EpisodicMemory* em);

}  // namespace talven::memory
