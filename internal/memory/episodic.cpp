/*
 * Appends episodes to JSON-lines day files and mirrors them in memory for reading, with an index
 * file beside them for retrieval. NewEpisodicMemory loads tombstones, then day files, then opens
 * the index, because each step relies on the one before. Recording and deleting write to disk
 * first, then change the mirror, and touch the index last, so an index failure is logged without
 * undoing the write. The mirror's vectors share slot numbers and are guarded by mu_, exclusive for
 * writers and shared for readers. The adapter puts a readiness check in front of the same calls.
 */
#include "internal/memory/episodic.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "internal/jsonl/jsonl.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"

namespace talven::memory {

// Delete returns this for a blank id as well as for one that is not held. DeleteMany instead lists
// unheld ids as missing and succeeds.
const Error ErrEpisodeNotFound = Error::Sentinel("memory episode: not found");

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr const char* kTombstoneFile = "tombstones.jsonl";
constexpr const char* kIndexFile = "index.db";
// Unix seconds of the zero time (0001-01-01T00:00:00Z), as readers expect it.
constexpr int64_t kZeroUnix = -62135596800;

int64_t UnixOf(Time t) { return IsZero(t) ? kZeroUnix : UnixSeconds(t); }

// Second line of defence after the params cap: texts clipped so a line can
// always be read back (a tool chain of many large summaries, a huge task).
constexpr int64_t kClipSummaryBytes = 4096;
constexpr int64_t kClipTaskBytes = 256 * 1024;
constexpr int64_t kClipTagBytes = 1024;

// The note is itself a JSON string, quotes included, because params are embedded raw in the line.
// A size of 70000 gives "[params omitted: 70000 bytes]".
std::string ParamsNote(size_t size) {
  std::string out;
  json::AppendQuoted(&out, fmt::format("[params omitted: {} bytes]", size));
  return out;
}

// Encodes ep as one day-file line (without its end) that loading can read
// back, replacing over-large params (and, if still too long, clipping texts)
// in ep itself so what is held matches what is stored.
Result<std::string> FitLine(Episode* ep) {
  auto cap_params = [&](size_t limit) {
    if (!ep->ToolChain) return;
    for (ToolCallRecord& rec : *ep->ToolChain) {
      if (rec.Params.size() > limit) rec.Params = ParamsNote(rec.Params.size());
    }
  };
  cap_params(maxStoredParamsBytes);
  auto line = MarshalEpisode(*ep);
  // An encoding error leaves here too. The comparison is strict so that the line plus the newline
  // added by Record still fits in episodeLineMaxBytes.
  if (!line || static_cast<int64_t>(line->size()) < episodeLineMaxBytes) return line;

  // With a limit of 0 only empty params are left alone; they are encoded as null.
  cap_params(0);
  if (ep->ToolChain) {
    for (ToolCallRecord& rec : *ep->ToolChain)
      rec.Result = clipBytes(rec.Result, kClipSummaryBytes);
  }
  ep->TaskDesc = clipBytes(ep->TaskDesc, kClipTaskBytes);
  if (ep->Tags) {
    for (std::string& tag : *ep->Tags) tag = clipBytes(tag, kClipTagBytes);
  }
  line = MarshalEpisode(*ep);
  if (line && static_cast<int64_t>(line->size()) >= episodeLineMaxBytes) {
    // Clipping bounds single texts but not the number of calls or tags, nor the id, strategy and
    // status, so a line can still be too long. Refusing it here keeps a line that loading would
    // skip out of the day file.
    return Fail(Errorf("episodic memory: episode too large to store ({} bytes)", line->size()));
  }
  return line;
}

}  // namespace

// Keeps the first 8 bytes of the SHA-256 digest, which gives 16 hex digits. Trimming and
// lowercasing come first, so " Deploy " and "deploy" hash alike.
std::string queryHash(std::string_view query) {
  std::string norm = lowerText(text::TrimSpace(query));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(norm.data()), norm.size());
  return hex::Encode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

// ---- construction and loading ----

EpisodicMemory::EpisodicMemory(std::string dir, EpisodicOptions opts)
    : dataDir_(std::move(dir)),
      log_(opts.log ? opts.log : logger::Get()),
      clock_(std::move(opts.clock)) {}

// A destructor cannot return the status, so a caller that needs to know whether closing worked has
// to call Close first.
EpisodicMemory::~EpisodicMemory() { (void)Close(); }

// Fails only when the directory cannot be created. Load and index errors are logged, and the store
// starts with whatever could be read. Loading has to come before openIndex, which compares the
// index with the held episodes.
Result<std::unique_ptr<EpisodicMemory>> NewEpisodicMemory(const std::string& dataDir,
                                                          EpisodicOptions opts) {
  std::string dir = path::Join(dataDir, "episodes");
  if (auto st = os::MkdirAll(dir, kDirMode); !st) {
    return Fail(st.error().Wrap("episodic memory: create dir"));
  }
  std::unique_ptr<EpisodicMemory> em(new EpisodicMemory(std::move(dir), std::move(opts)));
  if (auto st = em->loadFromDisk(); !st)
    em->log_->Warn("failed to load episodes", "error", st.error());
  em->openIndex();
  return em;
}

// Gives the episode the next slot in episodes_, latest_, facts_ and corpus_ together; adding to
// one without the others would shift later lookups. For a repeated id the newest slot wins:
// holding a, b, a leaves latest_ as 0, 1, 1 and byID_ mapping a to 2. An episode without an id
// gets no table entry and is marked 0. Needs mu_ held exclusively.
void EpisodicMemory::holdLocked(EpisodePtr ep) {
  const size_t slot = episodes_.size();
  if (!ep->ID.empty()) {
    auto [it, fresh] = byID_.try_emplace(ep->ID, slot);
    if (!fresh) {
      latest_[it->second] = 0;
      it->second = slot;
    }
  }
  latest_.push_back(ep->ID.empty() ? 0 : 1);
  facts_.push_back(
      {ep->Timestamp, statusWeight(ep->Status), !ep->ID.empty() && recall_.count(ep->ID) > 0});
  corpus_.add(ep->TaskDesc, ep->TagList());
  // The pointer is moved last because the lines above still read through it.
  episodes_.push_back(std::move(ep));
}

// At startup episodes are held before the recall ledger is read, so holdLocked could not set this
// flag yet. Only the newest slot of the id is marked.
void EpisodicMemory::noteRecallHeldLocked(const std::string& id) {
  auto it = byID_.find(id);
  if (it != byID_.end()) facts_[it->second].mayHaveRecall = true;
}

const Episode* EpisodicMemory::byIDLocked(const std::string& id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : episodes_[it->second].get();
}

// Must finish before a day file is parsed, since parseDayFile drops episodes by looking their ids
// up in tombstones_. Damaged lines are counted and skipped, and the returned status covers the
// scan itself.
Status EpisodicMemory::loadTombstones() {
  const std::string file = path::Join(dataDir_, kTombstoneFile);
  int64_t corrupt = 0, too_long = 0;
  Status st = jsonl::ScanSkipLong(
      file, episodeLineMaxBytes,
      [&](std::string line) {
        // Any line that names an id hides it, even with a damaged time:
        // a bad tombstone must never bring a deleted episode back.
        auto doc = json::Parse(text::ToValidUTF8(line));
        auto id = doc ? json::GetString(*doc, "id") : std::nullopt;
        if (!id || id->empty()) {
          ++corrupt;
          return;
        }
        auto at = json::GetString(*doc, "deleted_at");
        auto t = at ? ParseRFC3339(*at) : Result<Time>(kZeroTime);
        tombstones_[*id] = t ? *t : kZeroTime;
      },
      &too_long);
  if (too_long > 0) {
    log_->Warn("episodic memory: skipped over-long lines", "file", kTombstoneFile, "skipped",
               too_long);
  }
  if (st && corrupt > 0) {
    log_->Warn("episodic memory: skipped corrupt tombstone lines", "file", kTombstoneFile,
               "skipped", corrupt);
  }
  return st;
}

// Runs on several threads at once without taking a lock. That works because it only reads dataDir_
// and tombstones_, which do not change during the parse, and puts its findings in the returned
// value. Logging and changes to the mirror belong in holdDayFile.
EpisodicMemory::dayFile EpisodicMemory::parseDayFile(const std::string& name) const {
  dayFile out;
  out.name = name;
  out.status = jsonl::ScanSkipLong(
      path::Join(dataDir_, name), episodeLineMaxBytes,
      [&](std::string line) {
        auto ep = ParseEpisode(line);
        if (!ep) {
          ++out.corrupt;
          return;
        }
        if (tombstones_.count(ep->ID)) return;
        out.episodes.push_back(std::make_shared<const Episode>(std::move(*ep)));
      },
      &out.tooLong);
  return out;
}

// Episodes parsed before a read error are still held, and the error is only logged. The pointers
// are moved out of the file, so it can be held once.
void EpisodicMemory::holdDayFile(dayFile& file) {
  for (EpisodePtr& ep : file.episodes) holdLocked(std::move(ep));
  const std::string& name = file.name;
  if (file.tooLong > 0) {
    log_->Warn("episodic memory: skipped over-long lines", "file", name, "skipped", file.tooLong);
  }
  if (file.corrupt > 0) {
    log_->Warn("episodic memory: skipped corrupt lines", "file", name, "skipped", file.corrupt);
  }
  if (!file.status) {
    log_->Warn("episodic memory: 日档案读取中断（该文件剩余部分未载入）", "file", name, "error",
               file.status.error());
  }
}

// A tombstone error is kept until the day files are held and returned at the end, so the caller
// gets the data as well as the error. If the directory cannot be listed either, both errors are
// joined.
Status EpisodicMemory::loadFromDisk() {
  // Runs before the store is shared; the lock only keeps the analysis simple.
  std::unique_lock lock(mu_);
  Status tomb = loadTombstones();
  auto entries = os::ReadDir(dataDir_);
  if (!entries) {
    if (!tomb)
      return Fail(Error::Join(tomb.error().message() + "\n" + entries.error().message(),
                              {tomb.error(), entries.error()}));
    return Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const os::DirEntry& e : *entries) {
    // The tombstone file ends in .jsonl too and must not be read as a day file.
    if (e.name == kTombstoneFile || !e.name.ends_with(".jsonl")) continue;
    names.push_back(e.name);
  }
  // Parsing the lines is most of a start; the day files are parsed side by
  // side and then held one after the other in name order, exactly as one
  // pass would hold them.
  std::vector<dayFile> files(names.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one worker, so no two threads write the same element. The
    // vector has its full size beforehand and is not resized while they run.
    for (size_t i; (i = next.fetch_add(1)) < names.size();) files[i] = parseDayFile(names[i]);
  };
  // One helper per 8 files, at most 3, and one fewer than the cores because this thread works too.
  // For example, 40 files on 8 cores give min(5, 7, 3) = 3 helpers, and fewer than 8 files give
  // none. hardware_concurrency may return 0, and without the max the subtraction would wrap to a
  // huge number.
  const size_t helpers = std::min<size_t>(
      {names.size() / 8, std::max(1u, std::thread::hardware_concurrency()) - 1, 3});
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  // All workers must be done before files is read. Holding then stays on this thread because slot
  // numbers and the newest-wins rule for ids depend on the order.
  for (std::thread& t : threads) t.join();
  for (dayFile& file : files) holdDayFile(file);
  if (!tomb) return tomb;
  log_->Info("episodic memory loaded", "count", episodes_.size(), "tombstones", tombstones_.size());
  return OK();
}

// Returning early leaves idx_ unset, and the store carries on without an index. A failed ledger
// load is milder: the index is still used, with no recall state.
void EpisodicMemory::openIndex() {
  std::unique_lock lock(mu_);
  auto idx = openEpisodeIndex(path::Join(dataDir_, kIndexFile));
  if (!idx) {
    log_->Warn("episodic index unavailable, retrieval degrades to substring scan", "error",
               idx.error());
    return;
  }
  // Rebuilding costs seconds at a hundred thousand episodes; an index that
  // already holds exactly the day files' rows is kept.
  auto same = (*idx)->matches(episodes_);
  if (!same) {
    log_->Warn("episodic index compare failed, rebuilding it", "error", same.error());
  }
  // A failed compare is handled like a mismatch: the index is rebuilt.
  if (same && *same) {
    log_->Debug("episodic index matches the day files, kept");
  } else {
    if (auto st = (*idx)->rebuild(episodes_); !st) {
      log_->Warn("episodic index rebuild failed, retrieval degrades to substring scan", "error",
                 st.error());
      (void)(*idx)->close();
      return;
    }
  }
  auto states = (*idx)->loadRecall();
  if (!states) {
    log_->Warn("episodic recall ledger load failed, recall accounting starts from zero", "error",
               states.error());
  } else {
    recall_ = std::move(*states);
    for (const auto& [id, s] : recall_) noteRecallHeldLocked(id);
  }
  // Set only after the rows match and the ledger has been tried, so a half-prepared index is not
  // left in the member.
  idx_ = std::move(*idx);
  idx_->fillRankerInBackground();
  int64_t promoted = 0;
  for (const auto& [id, s] : recall_) promoted += s.Promoted ? 1 : 0;
  log_->Info("episodic index ready", "indexed", episodes_.size(), "recall_tracked", recall_.size(),
             "promoted", promoted);
}

void EpisodicMemory::SetRetrievalConfigSource(RetrievalConfigSource fn) {
  // An empty function is stored as a null pointer, not as a wrapper around nothing. The change
  // goes through rcfgSrc_ alone, without taking mu_.
  rcfgSrc_.store(fn ? std::make_shared<const RetrievalConfigSource>(std::move(fn)) : nullptr);
}

// ---- recording ----

Status EpisodicMemory::appendToDisk(std::string_view line, Time at) {
  // Named by the local date of the recording, so one run lands in one file.
  return jsonl::AppendRaw(path::Join(dataDir_, FormatDate(at) + ".jsonl"), line, kFileMode);
}

// Overwrites the caller's timestamp with the current time. Encoding and the append happen before
// mu_ is taken, so readers do not wait for the disk. If either fails, the mirror is unchanged and
// holds nothing that the day file lacks.
Status EpisodicMemory::Record(Episode ep) {
  if (ep.ID.empty()) return Fail("episodic memory: episode ID required");
  ep.Timestamp = now();
  ep.TimestampOffset.reset();  // stamped now, in the local zone
  // May shorten texts in ep, so it has to run before ep is moved into the mirror.
  auto line = FitLine(&ep);
  if (!line) return Fail(line.error());
  line->push_back('\n');
  if (auto st = appendToDisk(*line, ep.Timestamp); !st) return st;

  std::unique_lock lock(mu_);
  auto stored = std::make_shared<const Episode>(std::move(ep));
  holdLocked(stored);
  indexLocked(*stored);
  pruneLocked();
  return OK();
}

// A failed upsert does not fail the recording, because the line is already on disk and in the
// mirror. Marking the index unhealthy keeps later calls from relying on rows that lack this
// episode.
void EpisodicMemory::indexLocked(const Episode& ep) {
  if (!indexUsableLocked()) return;
  if (auto st = idx_->upsert(ep); !st) {
    markUnhealthyLocked();
    log_->Warn("episodic index upsert failed, retrieval degrades to substring scan", "error",
               st.error());
  }
}

// ---- reading ----

recallState EpisodicMemory::stateLocked(const std::string& id) const {
  // An id without a ledger entry reads as zero counts and unset flags, and the lookup adds no
  // entry.
  auto it = recall_.find(id);
  return it == recall_.end() ? recallState{} : it->second;
}

// Held episodes are shared and const, so current recall state is laid over a copy. It replaces
// whatever recall values came from the day-file line.
Episode EpisodicMemory::cloneWithRecallLocked(const Episode& ep) const {
  Episode out = ep;
  recallState s = stateLocked(ep.ID);
  out.RecallCount = s.Count;
  out.UniqueQueries = s.UniqueQueries;
  out.Promoted = s.Promoted;
  out.Archived = s.Archived;
  return out;
}

// Both bounds are inclusive Unix seconds. The result shares the held episodes, so it costs no
// copies and stays valid after a deletion, but it lacks the ledger's recall state that Get and
// Recent fill in.
std::vector<EpisodePtr> EpisodicMemory::List(int64_t start, int64_t end) const {
  std::shared_lock lock(mu_);
  std::vector<EpisodePtr> out;
  for (const EpisodePtr& ep : episodes_) {
    int64_t t = UnixOf(ep->Timestamp);
    if (t >= start && t <= end) out.push_back(ep);
  }
  return out;
}

// The id is matched exactly, without the trimming that Delete does. If it was recorded more than
// once, the newest episode is returned.
std::optional<Episode> EpisodicMemory::Get(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  const Episode* ep = byIDLocked(std::string(id));
  if (!ep) return std::nullopt;
  return cloneWithRecallLocked(*ep);
}

int64_t EpisodicMemory::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(episodes_.size());
}

// Newest first: with 5 episodes held and a limit of 2, slots 4 and 3 are returned. A zero or
// negative limit gives an empty list, and a limit above the count is cut to it before memory is
// reserved.
std::vector<Episode> EpisodicMemory::recentLocked(int64_t limit) const {
  int64_t n = std::min<int64_t>(limit, static_cast<int64_t>(episodes_.size()));
  std::vector<Episode> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(cloneWithRecallLocked(*episodes_[episodes_.size() - 1 - i]));
  }
  return out;
}

std::vector<Episode> EpisodicMemory::Recent(int64_t limit) const {
  std::shared_lock lock(mu_);
  return recentLocked(limit);
}

RetrievalStats EpisodicMemory::Stats() const {
  std::shared_lock lock(mu_);
  RetrievalStats s;
  s.Entries = static_cast<int64_t>(episodes_.size());
  s.IndexOK = indexUsableLocked();
  s.RecallTracked = static_cast<int64_t>(recall_.size());
  for (const auto& [id, st] : recall_) {
    s.Promoted += st.Promoted ? 1 : 0;
    s.Archived += st.Archived ? 1 : 0;
  }
  // If counting fails, Indexed is 0 while IndexOK stays true.
  if (s.IndexOK) {
    auto n = idx_->count();
    s.Indexed = n ? *n : 0;
  }
  return s;
}

// ---- deletion ----

Status EpisodicMemory::appendTombstonesToDisk(const std::vector<std::string>& ids, Time at) {
  // All ids of one call share this time and go out in a single append.
  const std::string when = FormatRFC3339Nano(at);
  std::string payload;
  for (const std::string& id : ids) {
    payload += "{\"id\":";
    json::AppendQuoted(&payload, id);
    payload += ",\"deleted_at\":";
    json::AppendQuoted(&payload, when);
    payload += "}\n";
  }
  if (auto st = jsonl::AppendRaw(path::Join(dataDir_, kTombstoneFile), payload, kFileMode); !st) {
    return Fail(st.error().Wrap("episodic memory: write tombstones"));
  }
  return OK();
}

// Drops every slot that carries a listed id, including older repeats that byID_ no longer points
// to. Holding the survivors again in their old order keeps the newest of each repeated id current,
// and their untouched recall_ entries let holdLocked set the flags again.
void EpisodicMemory::removeFromMirrorLocked(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> gone(ids.begin(), ids.end());
  for (const std::string& id : ids) recall_.erase(id);
  std::vector<EpisodePtr> kept;
  kept.reserve(episodes_.size());
  for (EpisodePtr& ep : episodes_) {
    if (!gone.count(ep->ID)) kept.push_back(std::move(ep));
  }
  // Positions shift: the id table and the scan corpus are rebuilt (deletions
  // are rare, and this is linear like the list filter itself).
  episodes_.clear();
  byID_.clear();
  latest_.clear();
  facts_.clear();
  corpus_.clear();
  for (EpisodePtr& ep : kept) holdLocked(std::move(ep));
}

// Runs after the tombstones and the mirror are done, so a failure here does not fail the deletion.
// It marks the index unhealthy, because deleted rows may still be in it.
void EpisodicMemory::purgeDerivedLocked(const std::vector<std::string>& ids) {
  if (!indexUsableLocked()) return;
  if (auto st = idx_->deleteEntries(ids); !st) {
    markUnhealthyLocked();
    log_->Warn("episodic index/ledger cleanup failed, retrieval degrades to substring scan",
               "error", st.error(), "count", ids.size());
  }
}

// Tombstones are written before memory changes, so a failed write returns with the mirror
// untouched. The day-file lines are not edited here; the tombstone hides them at the next load.
// Needs mu_ held exclusively.
Result<EpisodicMemory::DeleteResult> EpisodicMemory::deleteLocked(
    const std::vector<std::string>& ids) {
  DeleteResult r;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id(text::TrimSpace(raw));
    // Blank ids and repeats are dropped after trimming. With only a held, the input " a ", "a",
    // "", "z" gives deleted a and missing z.
    if (id.empty() || !seen.insert(id).second) continue;
    (byID_.count(id) ? r.deleted : r.missing).push_back(std::move(id));
  }
  // With nothing held to delete, no tombstone is written for the missing ids.
  if (r.deleted.empty()) return r;
  const Time at = now();
  if (auto st = appendTombstonesToDisk(r.deleted, at); !st) return Fail(st.error());
  for (const std::string& id : r.deleted) tombstones_[id] = at;
  removeFromMirrorLocked(r.deleted);
  purgeDerivedLocked(r.deleted);
  return r;
}

Status EpisodicMemory::Delete(std::string_view id) {
  std::string_view trimmed = text::TrimSpace(id);
  if (trimmed.empty()) return Fail(ErrEpisodeNotFound);
  auto r = DeleteMany({std::string(trimmed)});
  if (!r) return Fail(r.error());
  if (r->deleted.empty()) return Fail(ErrEpisodeNotFound);
  return OK();
}

Result<EpisodicMemory::DeleteResult> EpisodicMemory::DeleteMany(
    const std::vector<std::string>& ids) {
  std::unique_lock lock(mu_);
  return deleteLocked(ids);
}

// Episodes without an id stay, since a tombstone needs an id to name. The result counts distinct
// ids, so it can be lower than the number of episodes removed.
Result<int64_t> EpisodicMemory::ClearAll() {
  std::unique_lock lock(mu_);
  std::vector<std::string> ids;
  for (const EpisodePtr& ep : episodes_) {
    if (!ep->ID.empty()) ids.push_back(ep->ID);
  }
  auto r = deleteLocked(ids);
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->deleted.size());
}

// A second call finds idx_ empty and succeeds. The index is let go even if closing it failed, and
// the held episodes stay readable.
Status EpisodicMemory::Close() {
  std::unique_lock lock(mu_);
  if (!idx_) return OK();
  Status st = idx_->close();
  idx_.reset();
  return st;
}

// The shared lock is kept during the whole wait so that Close cannot reset idx_ meanwhile. Record
// and the deletions wait for it as well.
void EpisodicMemory::WaitIndexWarm() {
  std::shared_lock lock(mu_);
  if (idx_) idx_->waitRankerFill();
}

// ---- adapter ----

std::unique_ptr<EpisodicAdapter> NewEpisodicAdapter(EpisodicMemory* em) {
  return std::make_unique<EpisodicAdapter>(em);
}

// Each adapter call starts here, so a missing store or an ended context is reported before em_ is
// used. The context is not passed on, so a store call that has begun is not cut short by it.
Status EpisodicAdapter::ready(const Context& ctx) const {
  if (!em_) return Fail("episodic store not configured");
  return ctx.Check();
}

Status EpisodicAdapter::Append(const Context& ctx, const Episode& ep) {
  if (auto st = ready(ctx); !st) return st;
  // Record works on its own copy, so the new timestamp and any clipped texts do not reach the
  // caller's episode.
  return em_->Record(ep);
}

Result<int64_t> EpisodicAdapter::Count(const Context& ctx) {
  if (auto st = ready(ctx); !st) return Fail(st.error());
  return em_->Count();
}

Result<std::vector<EpisodePtr>> EpisodicAdapter::List(const Context& ctx, int64_t start,
                                                      int64_t end) {
  if (auto st = ready(ctx); !st) return Fail(st.error());
  return em_->List(start, end);
}

Result<std::vector<Episode>> EpisodicAdapter::Search(const Context& ctx, std::string_view query,
                                                     int64_t limit) {
  if (auto st = ready(ctx); !st) return Fail(st.error());
  return em_->Search(query, limit);
}

}  // namespace talven::memory
