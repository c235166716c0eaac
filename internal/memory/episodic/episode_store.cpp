/*
 * Keeps episodes in step between append-only day files, slots in memory and an optional index. A
 * new record is appended first, and the offset that append returns is what HoldRecorded turns into
 * a slot, an index row and a snapshot step. Reads go the other way, from a slot's file, offset and
 * length back to the parsed line. Recall counts, promotions and archiving are written to the index
 * before the ledger in memory, so a failed write leaves no state there that the index lacks. An
 * index failure marks the index unhealthy and the store carries on without it, while a failed file
 * append is returned to the caller.
 */
#include "internal/memory/episodic/episode_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <unordered_set>

#include "internal/fsutil/fsutil.h"
#include "internal/jsonl/jsonl.h"
#include "internal/memory/retrieval_terms.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

constexpr const char* kTombstoneFileName = "tombstones.jsonl";

// The record whose line stands at offset, through an open descriptor of its file.
Result<Episode> ReadRecordAt(int fd, uint64_t offset, uint32_t length) {
  // The length is that of the line without its line end, as HoldRecorded stores it, so the buffer
  // is filled exactly or the read fails.
  std::string raw(length, '\0');
  size_t got = 0;
  while (got < raw.size()) {
    // pread may return fewer bytes than asked, so each turn continues at offset + got. It takes
    // its own position, so one descriptor serves slots in any order.
    const ssize_t n =
        pread(fd, raw.data() + got, raw.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", "", errno));
    // Zero bytes means the file ends before the record does; without this exit the loop would
    // never finish.
    if (n == 0) return Fail(Error::New("record past the end of its file"));
    got += static_cast<size_t>(n);
  }
  return ParseEpisode(jsonl::TrimLine(raw));
}

}  // namespace

std::string QueryHash(std::string_view query) {
  // Case and outer spaces do not make a new query: " Fix Tests " and "fix tests" get the same
  // hash, while a difference in inner spacing gives another.
  std::string norm = LowerText(text::TrimSpace(query));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(norm.data()), norm.size());
  return hex::Encode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

EpisodeStore::EpisodeStore(std::string dir, std::shared_ptr<logger::Logger> log)
    : data_dir_(std::move(dir)), log_(std::move(log)) {}

void EpisodeStore::Hold(const HeldRecord& rec) {
  // The flag says whether the ledger already has a state for this id, which lets Prune skip the
  // lookup for slots without one. An empty ledger is ruled out first, so a store without recalls
  // does no lookup per record.
  held_.Hold(rec, !rec.id.empty() && ledger_.size() > 0 && ledger_.States().count(rec.id) > 0);
}

// ---- reading ----

std::vector<std::optional<Episode>> EpisodeStore::ReadSlots(
    const std::vector<uint32_t>& slots) const {
  // Each entry starts empty and a failed slot is skipped, so out[i] belongs to slots[i] whatever
  // fails.
  std::vector<std::optional<Episode>> out(slots.size());
  // One descriptor per day file for the whole call.
  std::unordered_map<uint32_t, Result<os::File>> files;
  for (size_t i = 0; i < slots.size(); ++i) {
    const EpisodeWhere& w = held_.where[slots[i]];
    auto it = files.find(w.file);
    if (it == files.end()) {
      // A failed open is kept in the map too, so a missing day file is tried once per call, though
      // each of its slots still gets its own warning.
      it =
          files
              .emplace(w.file, os::File::Open(path::Join(data_dir_, held_.files[w.file]), O_RDONLY))
              .first;
    }
    Result<Episode> ep = !it->second ? Result<Episode>(Fail(it->second.error()))
                                     : ReadRecordAt(it->second->fd(), w.offset, w.length);
    // A changed day file could still hold a valid line at this offset, so parsing alone does not
    // prove that it is the slot's episode.
    if (ep && ep->id != held_.ids.ID(slots[i])) {
      ep = Fail(Error::New("the line there holds another episode"));
    }
    if (!ep) {
      log_->Warn("episodic memory: record unreadable, left out", "file", held_.files[w.file],
                 "offset", w.offset, "error", ep.error());
      continue;
    }
    out[i] = std::move(*ep);
  }
  return out;
}

// Unreadable records are dropped, so positions in the result need not match those in slots;
// ReadSlots keeps them aligned.
std::vector<Episode> EpisodeStore::ReadMany(const std::vector<uint32_t>& slots) const {
  std::vector<Episode> out;
  out.reserve(slots.size());
  for (std::optional<Episode>& ep : ReadSlots(slots)) {
    if (ep) out.push_back(std::move(*ep));
  }
  return out;
}

std::optional<Episode> EpisodeStore::Read(size_t slot) const {
  std::vector<Episode> one = ReadMany({static_cast<uint32_t>(slot)});
  if (one.empty()) return std::nullopt;
  return std::move(one[0]);
}

// ---- recording ----

Result<std::pair<std::string, int64_t>> EpisodeStore::AppendToDisk(std::string_view line,
                                                                   Time at) const {
  // Named by the local date of the recording, so one run lands in one file.
  std::string name = FormatDate(at) + ".jsonl";
  auto offset = jsonl::AppendRawAt(path::Join(data_dir_, name), line, fsutil::kPrivateFileMode);
  if (!offset) return Fail(offset.error());
  return std::make_pair(std::move(name), *offset);
}

void EpisodeStore::HoldRecorded(const Episode& ep, const std::string& file, int64_t offset,
                                size_t line_bytes) {
  HeldRecord h;
  h.id = ep.id;
  h.task = ep.task_desc;
  h.tags = ep.TagList();
  h.timestamp = ep.timestamp;
  h.status_weight = StatusWeight(ep.status);
  // The stored length leaves out the line end: a line of 120 bytes written at offset 500 is held
  // as offset 500, length 119.
  h.where = {static_cast<uint64_t>(offset), static_cast<uint32_t>(line_bytes - 1),
             held_.FileIndex(file)};
  // The file ends where this line does only when it was appended right
  // where the held part ended.
  int64_t& end = held_.held_end[h.where.file];
  // With the held end at 500, a 120-byte line at 500 moves it to 620. A line at 560 means other
  // bytes lie between, so the end becomes -1, and it stays so because no later offset equals -1.
  end = end == offset ? offset + static_cast<int64_t>(line_bytes) : -1;
  h.Describe();
  Hold(h);
  // Hold has just put the record in the last slot, so its number is size() - 1; this must follow
  // Hold directly.
  IndexRecord(ep, static_cast<uint32_t>(held_.size() - 1));
  // The snapshot plus this line past it still make what the index holds,
  // unless a tombstone hides the line from the next start.
  if (tombstones_.count(ep.id) > 0) snapshot_in_step_ = false;
  // IndexRecord may just have marked the index unhealthy, so usability is asked again here.
  if (snapshot_in_step_ && IndexUsable()) FollowSnapshot(*idx_);
}

void EpisodeStore::FollowSnapshot(EpisodeIndex& idx) {
  if (auto st = idx.FollowSnapshot(); !st) {
    // Only the snapshot is given up, not the index: it stays usable, and Close sees the cleared
    // flag and saves a new snapshot.
    snapshot_in_step_ = false;
    log_->Warn("episodic snapshot left behind, the next start parses the day files", "error",
               st.error());
  }
}

void EpisodeStore::IndexRecord(const Episode& ep, uint32_t slot) {
  if (!IndexUsable()) return;
  int64_t rowid = 0;
  if (auto st = idx_->Upsert(ep, &rowid); !st) {
    MarkUnhealthy();
    log_->Warn("episodic index upsert failed, retrieval degrades to substring scan", "error",
               st.error());
    return;
  }
  // The row is mapped to its slot only after the upsert succeeded, since rowid means nothing
  // before that.
  held_.MapRow(rowid, slot);
}

// ---- the recall ledger ----

void EpisodeStore::NoteRecallHeld(const std::string& id) {
  const uint32_t slot = held_.SlotOf(id);
  // The ledger can be given a state for an id that no slot holds; there is then nothing to mark.
  if (slot != EpisodeIDs::kNone) held_.MarkRecall(slot);
}

void EpisodeStore::SetRecall(const std::string& id, const RecallState& s) {
  ledger_.Set(id, s);
  NoteRecallHeld(id);
}

void EpisodeStore::NoteRecall(const std::vector<RecalledEpisode>& results, std::string_view query,
                              Time t, const RetrievalConfig& cfg) {
  if (results.empty() || !IndexUsable()) return;
  const std::string hash = QueryHash(query);
  std::vector<std::string_view> ids;
  ids.reserve(results.size());
  for (const RecalledEpisode& r : results) ids.push_back(r.id);
  // The answer is read by position: (*fresh)[i] tells whether this query hash is new for
  // results[i]. The ids are views into results, which outlives the call.
  auto fresh = idx_->RecordRecalls(ids, hash, t);
  if (!fresh) {
    MarkUnhealthy();
    log_->Warn("episodic recall ledger write failed, retrieval stays read-only", "error",
               fresh.error());
    return;
  }
  // Every count is in the ledger now, so each is held even when a promotion
  // write fails (which ends the promotions).
  bool promoting = true;
  for (size_t i = 0; i < results.size(); ++i) {
    const RecalledEpisode& r = results[i];
    RecallState s = ledger_.State(r.id);
    // The state is a copy, stored again by SetRecall below. From a count of 2 with 1 unique query,
    // a new query gives 3 and 2, a repeated one 3 and 1, and ShouldPromote judges these raised
    // numbers.
    ++s.count;
    s.last_recalled_at = t;
    if ((*fresh)[i]) ++s.unique_queries;
    if (promoting && cfg.ShouldPromote(s, r.score)) {
      auto written = idx_->MarkPromoted(r.id, t);
      if (!written) {
        MarkUnhealthy();
        log_->Warn("episodic promotion write failed, retrieval stays read-only", "error",
                   written.error());
        promoting = false;
      } else if (*written) {
        s.promoted = true;
        s.promoted_at = t;
      }
    }
    SetRecall(r.id, s);
  }
}

void EpisodeStore::Prune(const RetrievalConfig& cfg, Time t) {
  if (cfg.max_entries <= 0 || !IndexUsable()) return;
  std::vector<EvictionEntry> entries;
  entries.reserve(held_.size());
  std::string id;
  for (size_t i = 0; i < held_.size(); ++i) {
    if (!held_.latest[i]) continue;  // one entry per id, none for an empty one
    id.assign(held_.ids.ID(i));
    // A slot without the mark gets a default state, which is neither archived nor promoted, and so
    // needs no ledger lookup.
    RecallState state = held_.may_have_recall[i] ? ledger_.State(id) : RecallState{};
    if (state.archived) continue;
    const SlotFacts& f = held_.facts[i];
    entries.push_back(
        {id, cfg.StandingOf(f.status_weight, f.timestamp, state, t), f.timestamp, state});
  }
  const int64_t active = static_cast<int64_t>(entries.size());
  // Archived episodes were left out above, so they do not count against the limit: 1050 active
  // with a limit of 1000 gives an excess of 50.
  const int64_t excess = active - cfg.max_entries;
  if (excess <= 0) return;
  std::vector<std::string> victims = cfg.EvictionPlan(entries, cfg.LossQuota(active));
  // A plan of 80 ids for an excess of 50 is cut to its first 50, so pruning never goes below
  // max_entries. A shorter plan is taken as it is and leaves the store over the limit.
  if (static_cast<int64_t>(victims.size()) > excess) victims.resize(static_cast<size_t>(excess));
  if (victims.empty()) {
    log_->Warn("episodic memory over capacity but eviction is blocked by safety valve", "active",
               active, "max_entries", cfg.max_entries, "max_loss_fraction",
               cfg.max_prior_entry_loss_fraction);
    return;
  }
  // The index is written first; if that fails, the ledger still shows the victims as active.
  if (auto st = idx_->SetArchived(victims, true); !st) {
    MarkUnhealthy();
    log_->Warn("episodic archive write failed, pruning skipped", "error", st.error());
    return;
  }
  for (const std::string& victim : victims) {
    RecallState s = ledger_.State(victim);
    s.archived = true;
    SetRecall(victim, s);
  }
  log_->Info("episodic memory pruned", "archived", victims.size(), "active_before", active,
             "max_entries", cfg.max_entries);
}

RetrievalStats EpisodeStore::Stats() const {
  RetrievalStats s;
  s.entries = static_cast<int64_t>(held_.size());
  s.index_ok = IndexUsable();
  s.recall_tracked = static_cast<int64_t>(ledger_.size());
  s.promoted = ledger_.Promoted();
  s.archived = ledger_.Archived();
  if (s.index_ok) {
    auto n = idx_->Count();
    // A failed count is reported as 0 rows and does not mark the index unhealthy.
    s.indexed = n ? *n : 0;
  }
  return s;
}

// ---- deletion ----

Status EpisodeStore::AppendTombstonesToDisk(const std::vector<std::string>& ids, Time at) {
  const std::string when = FormatRFC3339Nano(at);
  // The lines go out as one payload in a single append, all with the same deletion time.
  std::string payload;
  for (const std::string& id : ids) {
    payload += "{\"id\":";
    json::AppendQuoted(&payload, id);
    payload += ",\"deleted_at\":";
    json::AppendQuoted(&payload, when);
    payload += "}\n";
  }
  auto offset = jsonl::AppendRawAt(path::Join(data_dir_, kTombstoneFileName), payload,
                                   fsutil::kPrivateFileMode);
  if (!offset) {
    tomb_end_ = -1;  // a torn write may have been cut back or not
    return Fail(offset.error().Wrap("episodic memory: write tombstones"));
  }
  // The same rule as for day files: the end moves on only when the payload landed exactly where
  // the known part stopped, else it is unknown and stays -1.
  tomb_end_ = tomb_end_ == *offset ? *offset + static_cast<int64_t>(payload.size()) : int64_t{-1};
  return OK();
}

void EpisodeStore::PurgeDerived(const std::vector<std::string>& ids) {
  if (!IndexUsable()) return;
  if (auto st = idx_->DeleteEntries(ids); !st) {
    MarkUnhealthy();
    log_->Warn("episodic index/ledger cleanup failed, retrieval degrades to substring scan",
               "error", st.error(), "count", ids.size());
  }
}

Result<EpisodeDeleteResult> EpisodeStore::Delete(const std::vector<std::string>& ids, Time at) {
  EpisodeDeleteResult r;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id(text::TrimSpace(raw));
    // Blank ids and repeats after trimming are dropped, so "a" and " a " count as one and land in
    // just one of the two lists.
    if (id.empty() || !seen.insert(id).second) continue;
    (held_.SlotOf(id) != EpisodeIDs::kNone ? r.deleted : r.missing).push_back(std::move(id));
  }
  if (r.deleted.empty()) return r;
  // The tombstones must be on disk before anything in memory changes: if this fails, the episodes
  // are still held and the caller gets the error. A failed index cleanup further down does not
  // undo the deletion.
  if (auto st = AppendTombstonesToDisk(r.deleted, at); !st) return Fail(st.error());
  for (const std::string& id : r.deleted) tombstones_[id] = at;
  snapshot_in_step_ = false;  // saved again at close
  for (const std::string& id : r.deleted) ledger_.Erase(id);
  held_.Remove(r.deleted);
  PurgeDerived(r.deleted);
  return r;
}

Status EpisodeStore::Close() {
  if (!idx_) return OK();
  // A snapshot that is in step but has fewer slots than are held is still valid; saving it anew
  // spares the next start parsing the lines past it. This comes before the index is closed,
  // because the snapshot bears a stamp the index keeps.
  if (!snapshot_in_step_ || snapshot_slots_ != held_.size()) SaveSnapshot();
  Status st = idx_->Close();
  // Dropping the handle even after a failed close makes a second Close return OK without doing
  // anything.
  idx_.reset();
  return st;
}

// ---- the view a search has ----

Result<std::vector<IndexHit>> EpisodeView::SearchRows(const std::vector<std::string>& terms,
                                                      int64_t limit) const {
  // Only a missing index is refused here; an unhealthy one is still asked, so callers check
  // IndexUsable for that.
  if (!store_.idx_) return Fail(kErrIndexClosed);
  return store_.idx_->SearchRows(terms, limit);
}

Result<std::vector<int64_t>> EpisodeView::SubstringRows(std::string_view needle,
                                                        bool in_tags) const {
  if (!store_.idx_) return Fail(kErrIndexClosed);
  return store_.idx_->SubstringRows(needle, in_tags);
}

Status EpisodeView::EachRow(
    const std::function<void(int64_t, const std::string&, const std::string&)>& fn) const {
  if (!store_.idx_) return Fail(kErrIndexClosed);
  return store_.idx_->EachRow(fn);
}

}  // namespace talven::memory
