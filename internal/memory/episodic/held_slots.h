// What episodic memory holds per episode record, by slot (load order, then
// recording order), and per day file: everything a search needs without
// reading a record back. The store fills it while loading and recording,
// the snapshot codec writes it out and reads it back, the searcher reads it.
//
// A plain value without a lock of its own: EpisodicMemory's lock guards the
// store that owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/memory/episodic/episode_ids.h"
#include "internal/memory/episodic/episode_pairs.h"
#include "pkg/base/times.h"

namespace talven::memory {

// Where a held record's line stands: its day file (an index into
// HeldSlots::files), the offset of its first byte and its length.
struct EpisodeWhere {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t file = 0;
};

// Per slot, what a search scores besides the text, so that scoring
// thousands of candidates reads one dense array.
struct SlotFacts {
  Time timestamp;
  double status_weight = 1;
};

// What holding one record takes from it.
struct HeldRecord {
  std::string id, task;
  std::vector<std::string> tags;
  Time timestamp;
  double status_weight = 1;
  EpisodeWhere where;
  // The CJK pairs of its lower-cased texts, and whether the trigram
  // table may fold them unlike lower-casing does (FoldsOddly()).
  EpisodePairs::SlotPairs pairs;
  bool odd = false;
  bool spaced_tag = false;  // a tag holds a blank

  // Fills the pairs and flags from the texts.
  void Describe();
};

struct HeldSlots {
  // Per slot, kOddFold: the trigram table may fold its texts unlike
  // lower-casing does, so its substrings are checked on the record itself;
  // kSpacedTag: a tag holds a blank, so the index's tags joined by blanks
  // do not tell its tags apart.
  static constexpr char kOddFold = 1, kSpacedTag = 2;

  EpisodeIDs ids;
  std::vector<EpisodeWhere> where;
  std::vector<std::string> files;  // day-file names
  std::unordered_map<std::string, uint32_t> file_index;
  // Per slot: has an id and is the last one held with it.
  std::vector<char> latest;
  // Per slot: the recall ledger may hold the id (never 0 when it does).
  std::vector<char> may_have_recall;
  // The slots with may_have_recall set: a search that looks at a few slots
  // only finds the ones recall may lift without a pass over every slot.
  std::vector<uint32_t> recall_slots;
  std::vector<SlotFacts> facts;
  // Per run of kRunSlots slots from the first: the newest timestamp in the
  // run, and the newest at or below its end (Time::max() for a slot
  // without one, which ranks as new). A search going from the last slot
  // down knows from them which runs, and when all the rest, hold no slot
  // new enough to matter.
  static constexpr uint32_t kRunSlots = 256;
  std::vector<Time> run_newest, newest_through;
  std::vector<char> text_flags;
  // The slots with kOddFold, in order: a search checks them one by one, and
  // finding them is no pass over every slot.
  std::vector<uint32_t> odd_slots;
  EpisodePairs pairs;  // the CJK pairs of the slots' texts
  // By index rowid: the slot of the record the row holds (kNone when none).
  std::vector<uint32_t> slot_of_row;
  bool rows_known = false;
  // By file (as files): the offset just past the last line held, so that
  // a file holding only what is held ends there; -1 when not known (a
  // line was written by someone else, or the file ends inside a line).
  std::vector<int64_t> held_end;

  size_t size() const { return ids.size(); }
  // The slot of the last held record with this id, or EpisodeIDs::kNone.
  uint32_t SlotOf(std::string_view id) const { return ids.Find(id); }
  // The held slot whose text index row rowid holds, EpisodeIDs::kNone when none.
  uint32_t SlotOfRow(int64_t rowid) const {
    return rowid > 0 && static_cast<uint64_t>(rowid) < slot_of_row.size()
               ? slot_of_row[static_cast<size_t>(rowid)]
               : EpisodeIDs::kNone;
  }
  uint32_t FileIndex(const std::string& name);
  // The newest timestamp a slot in the run of slot may have, and one at or
  // below slot.
  Time NewestInRun(uint32_t slot) const { return run_newest[slot / kRunSlots]; }
  Time NewestUpTo(uint32_t slot) const { return newest_through[slot / kRunSlots]; }
  // Sets may_have_recall of the slot.
  void MarkRecall(uint32_t slot);
  // Holds one more slot, without CJK pairs.
  void HoldSlot(std::string_view id, const SlotFacts& slot_facts, const EpisodeWhere& at,
                char flags, bool recalled);
  // Holds one more slot with its pairs.
  void Hold(const HeldRecord& rec, bool recalled);
  // Points the index row rowid at slot; forgets every row's slot when the
  // rowid is out of reach.
  void MapRow(int64_t rowid, uint32_t slot);
  // Drops every slot of the ids; the later slots move down.
  void Remove(const std::vector<std::string>& gone_ids);
  // Forgets every held record.
  void Clear();
  // Releases spare capacity after a bulk load.
  void Shrink();

 private:
  // Takes the slot's timestamp into the runs; slots come in order.
  void NoteNewest(size_t slot);
};

}  // namespace talven::memory
