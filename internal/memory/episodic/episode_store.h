// The store of episodic memory: one Episode per finished agent run, appended
// as a JSON line to a file per local day under "episodes", deletions
// appended as tombstones to "tombstones.jsonl" (no file is ever rewritten),
// and beside them the full-text index and recall ledger of
// "episodes/index.db" (episode_index.h).
//
// It owns the held slots (held_slots.h) and keeps them in step with the
// files: loading (the snapshot when the files still match it, else every
// day file parsed on a few helper threads and the index compared with
// them), recording, reading records back, deleting, the recall ledger's
// states with their promoted and archived counts, archiving over capacity,
// and the index handle that every write goes through. When the index cannot
// be opened, or one of its operations fails, the store goes on without it,
// with one warning.
//
// The recall ledger's states are a room of their own (recall_ledger.h); a
// search sees the store through EpisodeView, which reads and changes nothing
// stored or held but one cache: the bits of a CJK pair list, filled on first
// use.
//
// Not thread-safe: EpisodicMemory's lock guards it whole; every method runs
// under that lock except AppendToDisk, which touches no held state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/memory/episodic/episode.h"
#include "internal/memory/episodic/episode_index.h"
#include "internal/memory/episodic/held_slots.h"
#include "internal/memory/episodic/recall_ledger.h"
#include "internal/memory/retrieval.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

// The longest day-file or tombstone line that loading reads.
inline constexpr int64_t kEpisodeLineMaxBytes = 1048576;
// A tool call's params larger than this are stored as a note of their size,
// so a whole episode line stays readable.
inline constexpr size_t kMaxStoredParamsBytes = 65536;

// An episode a search returned, with its score: what the ledger counts.
struct RecalledEpisode {
  std::string id;
  double score;
};

// The first 8 bytes of the SHA-256 of the trimmed, lower-cased query, as 16
// hex digits: what the ledger takes for one and the same query.
std::string QueryHash(std::string_view query);

class EpisodeStore {
 public:
  EpisodeStore(std::string dir, std::shared_ptr<logger::Logger> log);

  // Reads the tombstones, then takes the held slots from the snapshot or
  // else parses every day file, and opens the index (episode_store_load.cpp).
  void Load();

  const HeldSlots& held() const { return held_; }
  logger::Logger& Log() const { return *log_; }
  // The open index, usable or not; null when none.
  EpisodeIndex* IndexHandle() { return idx_.get(); }
  bool IndexUsable() const { return idx_ && idx_->healthy; }
  // The index's rows can stand for the held texts: it is usable and each of
  // its rows is known by slot.
  bool IndexTexts() const { return IndexUsable() && held_.rows_known; }

  // The records of the slots, in order; none (with a warning) for each that
  // cannot be read back from its day file.
  std::vector<std::optional<Episode>> ReadSlots(const std::vector<uint32_t>& slots) const;
  // The readable ones of them, in order.
  std::vector<Episode> ReadMany(const std::vector<uint32_t>& slots) const;
  std::optional<Episode> Read(size_t slot) const;

  // Appends the line to the day file of at; the file's name and the offset
  // the line was written at.
  Result<std::pair<std::string, int64_t>> AppendToDisk(std::string_view line, Time at) const;
  // Holds and indexes a recorded episode whose line (with its end) was
  // appended at offset of the day file.
  void HoldRecorded(const Episode& ep, const std::string& file, int64_t offset, size_t line_bytes);

  const RecallLedger& Ledger() const { return ledger_; }
  void AddRecall(Episode* ep) const { ledger_.AddTo(ep); }
  // Counts the recall of each result for the query in the ledger, promoting
  // the ones cfg says.
  void NoteRecall(const std::vector<RecalledEpisode>& results, std::string_view query, Time t,
                  const RetrievalConfig& cfg);
  // Archives the weakest episodes over cfg.max_entries.
  void Prune(const RetrievalConfig& cfg, Time t);
  RetrievalStats Stats() const;

  // Tombstones the held ones of the trimmed ids at the time given.
  Result<EpisodeDeleteResult> Delete(const std::vector<std::string>& ids, Time at);

  // Saves the snapshot when it is behind, then closes the index.
  Status Close();

 private:
  using IndexRows = EpisodeRows;
  // One day file's held records and what was skipped reading it.
  struct DayFile {
    std::string name;
    std::vector<HeldRecord> episodes;  // without the ones a tombstone hides
    int64_t too_long = 0, corrupt = 0;
    Status status;
    int64_t end = -1;  // just past the last line end read; -1 when not at one
  };

  void Hold(const HeldRecord& rec);
  Status LoadTombstones();
  // The day files' names, in name order.
  Result<std::vector<std::string>> DayFileNames() const;
  // Reads and parses only (from the offset from on); safe from several
  // threads while the tombstones given stay unchanged.
  DayFile ParseDayFile(const std::string& name,
                       const std::unordered_map<std::string, Time>& tombstones,
                       int64_t from = 0) const;
  // Parses the files on up to 3 helper threads.
  std::vector<DayFile> ParseDayFiles(const std::vector<std::string>& names) const;
  void NoteSkipped(const DayFile& file) const;
  // Holds the file's episodes and gathers the index's rows from them:
  // *row_of_slot is each slot's row in *rows (EpisodeIDs::kNone for an
  // empty id).
  void HoldDayFile(DayFile& file, IndexRows* rows, std::vector<uint32_t>* row_of_slot);
  // tomb is how loading the tombstones went.
  Status LoadFromDisk(Status tomb, IndexRows* rows, std::vector<uint32_t>* row_of_slot);
  void OpenIndex(Result<std::unique_ptr<EpisodeIndex>> idx, const IndexRows& rows,
                 const std::vector<uint32_t>& row_of_slot);
  // Loads the ledger and takes the index on, its rows mapped to slots.
  void AdoptIndex(std::unique_ptr<EpisodeIndex> idx);

  // The snapshot (episode_snapshot.h): true when the held state now stands
  // as the full parse would leave it.
  bool LoadSnapshot(EpisodeIndex& idx);
  // Holds and indexes what was written past the snapshot; false when the
  // index could not take it.
  bool HoldPastSnapshot(EpisodeIndex& idx, std::vector<std::pair<std::string, int64_t>>& parse);
  // Saves one when the held state can be stamped; quiet otherwise.
  void SaveSnapshot();
  // Keeps the snapshot in step after an index write past it.
  void FollowSnapshot(EpisodeIndex& idx);

  void IndexRecord(const Episode& ep, uint32_t slot);
  void MarkUnhealthy() {
    if (idx_) idx_->healthy = false;
  }
  // Every change of the ledger goes through these, so that may_have_recall
  // follows it.
  void NoteRecallHeld(const std::string& id);
  void SetRecall(const std::string& id, const RecallState& s);
  Status AppendTombstonesToDisk(const std::vector<std::string>& ids, Time at);
  void PurgeDerived(const std::vector<std::string>& ids);

  const std::string data_dir_;
  const std::shared_ptr<logger::Logger> log_;

  HeldSlots held_;
  int64_t tomb_end_ = -1;  // as held_.held_end, for the tombstone file
  std::unordered_map<std::string, Time> tombstones_;
  // The saved snapshot plus the records appended past it are what is
  // held, and every index write since was counted into it.
  bool snapshot_in_step_ = false;
  size_t snapshot_slots_ = 0;          // slots held when it was saved or loaded
  std::unique_ptr<EpisodeIndex> idx_;  // none while no usable index is open
  RecallLedger ledger_;

  friend class EpisodeView;
};

// What a search may see of the store: the held slots, the records read
// back, the ledger's states and the index's reads. It changes no episode,
// slot, ledger state or index row; the one thing it fills is a cache of the
// held pair lists (PairBits: the bits of a CJK pair list, made on first use,
// episode_pairs.h). Used under the owner's lock, held for writing (for that
// cache).
class EpisodeView {
 public:
  explicit EpisodeView(EpisodeStore& store) : store_(store) {}

  const HeldSlots& held() const { return store_.held_; }
  const EpisodePairs::Bits* PairBits(std::string_view needle) const {
    return store_.held_.pairs.BitsOf(needle);
  }
  const RecallLedger& Ledger() const { return store_.ledger_; }
  logger::Logger& Log() const { return store_.Log(); }
  bool IndexUsable() const { return store_.IndexUsable(); }
  bool IndexTexts() const { return store_.IndexTexts(); }
  std::vector<std::optional<Episode>> ReadSlots(const std::vector<uint32_t>& slots) const {
    return store_.ReadSlots(slots);
  }
  // The index's reads (EpisodeIndex); kErrIndexClosed without an index.
  Result<std::vector<IndexHit>> SearchRows(const std::vector<std::string>& terms,
                                           int64_t limit) const;
  Result<std::vector<int64_t>> SubstringRows(std::string_view needle, bool in_tags) const;
  Status EachRow(
      const std::function<void(int64_t, const std::string&, const std::string&)>& fn) const;

 private:
  EpisodeStore& store_;
};

}  // namespace talven::memory
