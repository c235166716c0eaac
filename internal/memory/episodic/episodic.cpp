#include "internal/memory/episodic/episodic.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sodium.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "internal/jsonl/jsonl.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/base/rand.h"
#include "pkg/base/retry.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

namespace talven::memory {

const Error ErrEpisodeNotFound = Error::Sentinel("memory episode: not found");

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// Unix seconds of the zero time (0001-01-01T00:00:00Z), as readers expect it.
constexpr int64_t kZeroUnix = -62135596800;

int64_t UnixOf(Time t) { return IsZero(t) ? kZeroUnix : UnixSeconds(t); }

// Second line of defence after the params cap: texts clipped so a line can
// always be read back (a tool chain of many large summaries, a huge task).
constexpr int64_t kClipSummaryBytes = 4096;
constexpr int64_t kClipTaskBytes = 256 * 1024;
constexpr int64_t kClipTagBytes = 1024;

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
    if (!ep->tool_chain) return;
    for (ToolCallRecord& rec : *ep->tool_chain) {
      if (rec.params.size() > limit) rec.params = ParamsNote(rec.params.size());
    }
  };
  cap_params(kMaxStoredParamsBytes);
  auto line = MarshalEpisode(*ep);
  if (!line || static_cast<int64_t>(line->size()) < kEpisodeLineMaxBytes) return line;

  cap_params(0);
  if (ep->tool_chain) {
    for (ToolCallRecord& rec : *ep->tool_chain)
      rec.result = ClipBytes(rec.result, kClipSummaryBytes);
  }
  ep->task_desc = ClipBytes(ep->task_desc, kClipTaskBytes);
  if (ep->tags) {
    for (std::string& tag : *ep->tags) tag = ClipBytes(tag, kClipTagBytes);
  }
  line = MarshalEpisode(*ep);
  if (line && static_cast<int64_t>(line->size()) >= kEpisodeLineMaxBytes) {
    return Fail(Errorf("episodic memory: episode too large to store ({} bytes)", line->size()));
  }
  return line;
}

}  // namespace

std::string QueryHash(std::string_view query) {
  std::string norm = LowerText(text::TrimSpace(query));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(norm.data()), norm.size());
  return hex::Encode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

// ---- construction and loading ----

EpisodicMemory::EpisodicMemory(std::string dir, EpisodicOptions opts)
    : data_dir_(std::move(dir)),
      log_(opts.log ? opts.log : logger::Get()),
      clock_(std::move(opts.clock)) {}

EpisodicMemory::~EpisodicMemory() { (void)Close(); }

Result<std::unique_ptr<EpisodicMemory>> NewEpisodicMemory(const std::string& data_dir,
                                                          EpisodicOptions opts) {
  std::string dir = path::Join(data_dir, "episodes");
  if (auto st = os::MkdirAll(dir, kDirMode); !st) {
    return Fail(st.error().Wrap("episodic memory: create dir"));
  }
  std::unique_ptr<EpisodicMemory> em(new EpisodicMemory(std::move(dir), std::move(opts)));
  em->Load();
#ifdef __GLIBC__
  // Loading parsed every record and gathered the index's texts; what it
  // freed goes back to the system instead of staying with the process.
  malloc_trim(0);
#endif
  return em;
}

void EpisodicMemory::Load() {
  Status tomb;
  {
    MutexLock lock(mu_);
    tomb = LoadTombstones();
  }
  auto idx = OpenEpisodeIndex(path::Join(data_dir_, kIndexFile));
  if (idx) {
    MutexLock lock(mu_);
    if (tomb && LoadSnapshotLocked(**idx)) {
      AdoptIndexLocked(std::move(*idx));
      return;
    }
    ClearHeldLocked();
  }
  EpisodeRows rows;
  std::vector<uint32_t> row_of_slot;
  if (auto st = LoadFromDisk(std::move(tomb), &rows, &row_of_slot); !st)
    log_->Warn("failed to load episodes", "error", st.error());
  OpenIndex(std::move(idx), rows, row_of_slot);
  MutexLock lock(mu_);
  // The next start reads this instead of every line again.
  SaveSnapshotLocked();
}

void EpisodicMemory::ClearHeldLocked() {
  ids_.clear();
  where_.clear();
  files_.clear();
  file_index_.clear();
  held_end_.clear();
  latest_.clear();
  may_have_recall_.clear();
  facts_.clear();
  text_flags_.clear();
  odd_slots_.clear();
  pairs_.clear();
  slot_of_row_.clear();
  rows_known_ = false;
  snapshot_in_step_ = false;
}

uint32_t EpisodicMemory::FileIndexLocked(const std::string& name) {
  auto [it, fresh] = file_index_.try_emplace(name, static_cast<uint32_t>(files_.size()));
  if (fresh) {
    files_.push_back(name);
    held_end_.push_back(0);
  }
  return it->second;
}

void EpisodicMemory::HoldSlotLocked(std::string_view id, const SlotFacts& facts, const Where& where,
                                    char flags) {
  const uint32_t before = ids_.Add(id);
  if (before != EpisodeIDs::kNone) latest_[before] = 0;
  latest_.push_back(id.empty() ? 0 : 1);
  may_have_recall_.push_back(
      !id.empty() && !recall_.empty() && recall_.count(std::string(id)) > 0 ? 1 : 0);
  facts_.push_back(facts);
  where_.push_back(where);
  if (flags & kOddFold) odd_slots_.push_back(static_cast<uint32_t>(text_flags_.size()));
  text_flags_.push_back(flags);
}

void EpisodicMemory::HoldLocked(const Held& ep) {
  HoldSlotLocked(ep.id, {ep.timestamp, ep.status_weight}, ep.where,
                 static_cast<char>((ep.odd ? kOddFold : 0) | (ep.spaced_tag ? kSpacedTag : 0)));
  pairs_.Add(static_cast<uint32_t>(ids_.size() - 1), ep.pairs);
}

namespace {

// True when the trigram table's case folding may disagree with LowerText()
// about the text: a character that folds into ASCII or is lowered into it
// from outside (the dotted capital I, the Kelvin sign, the long s, ...), or
// bytes that are not UTF-8. Needles are ASCII and CJK only, and CJK has no
// case, so for any other text the table finds exactly the substrings of
// the lower-cased text.
bool FoldsOddly(std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = text::DecodeRune(raw, i, &n);
    if (r == 0xFFFD && n == 1) return true;
    i += n;
    const auto c = static_cast<utf8proc_int32_t>(r);
    if (utf8proc_tolower(c) < 0x80 || utf8proc_toupper(c) < 0x80) return true;
  }
  return false;
}

}  // namespace

void EpisodicMemory::Describe(Held* h) {
  // Only a text with a CJK character has pairs: the others are not lowered.
  std::string task;
  std::vector<std::string> tags;
  h->odd = FoldsOddly(h->task);
  if (HasCjk(h->task)) task = LowerText(h->task);
  for (const std::string& tag : h->tags) {
    h->odd = h->odd || FoldsOddly(tag);
    h->spaced_tag = h->spaced_tag || tag.find(' ') != std::string::npos;
    tags.push_back(HasCjk(tag) ? LowerText(tag) : std::string());
  }
  h->pairs = EpisodePairs::Of(task, tags);
}

void EpisodicMemory::NoteRecallHeldLocked(const std::string& id) {
  const uint32_t slot = SlotOfLocked(id);
  if (slot != EpisodeIDs::kNone) may_have_recall_[slot] = 1;
}

void EpisodicMemory::SetRecallLocked(const std::string& id, const RecallState& s) {
  RecallState& held = recall_[id];
  promoted_ += (s.promoted ? 1 : 0) - (held.promoted ? 1 : 0);
  archived_ += (s.archived ? 1 : 0) - (held.archived ? 1 : 0);
  held = s;
  NoteRecallHeldLocked(id);
}

void EpisodicMemory::EraseRecallLocked(const std::string& id) {
  auto it = recall_.find(id);
  if (it == recall_.end()) return;
  promoted_ -= it->second.promoted ? 1 : 0;
  archived_ -= it->second.archived ? 1 : 0;
  recall_.erase(it);
}

namespace {

// The record whose line stands at offset, through an open descriptor of its file.
Result<Episode> ReadRecordAt(int fd, uint64_t offset, uint32_t length) {
  std::string raw(length, '\0');
  size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n =
        pread(fd, raw.data() + got, raw.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", "", errno));
    if (n == 0) return Fail(Error::New("record past the end of its file"));
    got += static_cast<size_t>(n);
  }
  return ParseEpisode(jsonl::TrimLine(raw));
}

}  // namespace

std::vector<std::optional<Episode>> EpisodicMemory::ReadSlotsLocked(
    const std::vector<uint32_t>& slots) const {
  std::vector<std::optional<Episode>> out(slots.size());
  // One descriptor per day file for the whole call.
  std::unordered_map<uint32_t, Result<os::File>> files;
  for (size_t i = 0; i < slots.size(); ++i) {
    const Where& w = where_[slots[i]];
    auto it = files.find(w.file);
    if (it == files.end()) {
      it = files.emplace(w.file, os::File::Open(path::Join(data_dir_, files_[w.file]), O_RDONLY))
               .first;
    }
    Result<Episode> ep = !it->second ? Result<Episode>(Fail(it->second.error()))
                                     : ReadRecordAt(it->second->fd(), w.offset, w.length);
    if (ep && ep->id != ids_.ID(slots[i])) {
      ep = Fail(Error::New("the line there holds another episode"));
    }
    if (!ep) {
      log_->Warn("episodic memory: record unreadable, left out", "file", files_[w.file], "offset",
                 w.offset, "error", ep.error());
      continue;
    }
    out[i] = std::move(*ep);
  }
  return out;
}

std::vector<Episode> EpisodicMemory::ReadManyLocked(const std::vector<uint32_t>& slots) const {
  std::vector<Episode> out;
  out.reserve(slots.size());
  for (std::optional<Episode>& ep : ReadSlotsLocked(slots)) {
    if (ep) out.push_back(std::move(*ep));
  }
  return out;
}

std::optional<Episode> EpisodicMemory::ReadLocked(size_t slot) const {
  std::vector<Episode> one = ReadManyLocked({static_cast<uint32_t>(slot)});
  if (one.empty()) return std::nullopt;
  return std::move(one[0]);
}

Status EpisodicMemory::LoadTombstones() {
  const std::string file = path::Join(data_dir_, kTombstoneFile);
  int64_t corrupt = 0, too_long = 0;
  Status st = jsonl::ScanSkipLongFrom(
      file, 0, kEpisodeLineMaxBytes,
      [&](std::string line, int64_t, int64_t) REQUIRES(mu_) {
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
      &too_long, &tomb_end_);
  if (!st) tomb_end_ = -1;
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

EpisodicMemory::DayFile EpisodicMemory::ParseDayFile(
    const std::string& name, const std::unordered_map<std::string, Time>& tombstones,
    int64_t from) const {
  DayFile out;
  out.name = name;
  out.status = jsonl::ScanSkipLongFrom(
      path::Join(data_dir_, name), from, kEpisodeLineMaxBytes,
      [&](std::string line, int64_t offset, int64_t length) {
        auto ep = ParseEpisode(line);
        if (!ep) {
          ++out.corrupt;
          return;
        }
        if (tombstones.count(ep->id)) return;
        Held h;
        h.id = std::move(ep->id);
        h.task = std::move(ep->task_desc);
        if (ep->tags) h.tags = std::move(*ep->tags);
        h.timestamp = ep->timestamp;
        h.status_weight = StatusWeight(ep->status);
        h.where = {static_cast<uint64_t>(offset), static_cast<uint32_t>(length), 0};
        Describe(&h);  // done here, side by side
        out.episodes.push_back(std::move(h));
      },
      &out.too_long, &out.end);
  if (!out.status) out.end = -1;
  return out;
}

void EpisodicMemory::NoteSkipped(const DayFile& file) const {
  const std::string& name = file.name;
  if (file.too_long > 0) {
    log_->Warn("episodic memory: skipped over-long lines", "file", name, "skipped", file.too_long);
  }
  if (file.corrupt > 0) {
    log_->Warn("episodic memory: skipped corrupt lines", "file", name, "skipped", file.corrupt);
  }
  if (!file.status) {
    log_->Warn("episodic memory: 日档案读取中断（该文件剩余部分未载入）", "file", name, "error",
               file.status.error());
  }
}

void EpisodicMemory::HoldDayFile(DayFile& file, IndexRows* rows,
                                 std::vector<uint32_t>* row_of_slot) {
  const uint32_t index = FileIndexLocked(file.name);
  held_end_[index] = file.end;
  for (Held& ep : file.episodes) {
    ep.where.file = index;
    const uint32_t before = SlotOfLocked(ep.id);
    HoldLocked(ep);
    ep.pairs = {};
    // The index holds one row per id, placed at the id's first record and
    // holding its last one.
    if (ep.id.empty()) {
      row_of_slot->push_back(EpisodeIDs::kNone);
      continue;
    }
    std::string tags = text::Join(ep.tags, " ");
    if (before == EpisodeIDs::kNone) {
      row_of_slot->push_back(static_cast<uint32_t>(rows->id.size()));
      rows->id.push_back(std::move(ep.id));
      rows->task.push_back(std::move(ep.task));
      rows->tags.push_back(std::move(tags));
    } else {
      const uint32_t row = (*row_of_slot)[before];
      row_of_slot->push_back(row);
      rows->task[row] = std::move(ep.task);
      rows->tags[row] = std::move(tags);
    }
  }
  file.episodes = {};
  NoteSkipped(file);
}

Result<std::vector<std::string>> EpisodicMemory::DayFileNames() const {
  auto entries = os::ReadDir(data_dir_);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  for (const os::DirEntry& e : *entries) {
    if (e.name == kTombstoneFile || !e.name.ends_with(".jsonl")) continue;
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status EpisodicMemory::LoadFromDisk(Status tomb, IndexRows* rows,
                                    std::vector<uint32_t>* row_of_slot) {
  // Runs before the store is shared; the lock only keeps the analysis simple.
  MutexLock lock(mu_);
  auto listed = DayFileNames();
  if (!listed) {
    if (!tomb)
      return Fail(Error::Join(tomb.error().message() + "\n" + listed.error().message(),
                              {tomb.error(), listed.error()}));
    return Fail(listed.error());
  }
  std::vector<std::string> names = std::move(*listed);
  // Parsing the lines is most of a start; the day files are parsed side by
  // side and then held one after the other in name order, exactly as one
  // pass would hold them.
  std::vector<DayFile> files(names.size());
  std::atomic<size_t> next{0};
  // Not checked: the helpers read the tombstones while this thread holds the
  // lock for them and only waits.
  const auto& tombstones = tombstones_;
  auto work = [&]() NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i; (i = next.fetch_add(1)) < names.size();) {
      files[i] = ParseDayFile(names[i], tombstones);
    }
  };
  const size_t helpers = std::min<size_t>(
      {names.size() / 8, std::max(1u, std::thread::hardware_concurrency()) - 1, 3});
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    auto t = StartThread("episode load", work);
    if (!t) break;  // this thread does the rest
    threads.push_back(std::move(*t));
  }
  work();
  for (std::thread& t : threads) t.join();
  for (DayFile& file : files) HoldDayFile(file, rows, row_of_slot);
  ids_.Shrink();
  pairs_.Shrink();
  for (auto* v : {&latest_, &may_have_recall_, &text_flags_}) v->shrink_to_fit();
  where_.shrink_to_fit();
  facts_.shrink_to_fit();
  if (!tomb) return tomb;
  log_->Info("episodic memory loaded", "count", ids_.size(), "tombstones", tombstones_.size());
  return OK();
}

void EpisodicMemory::MapRowLocked(int64_t rowid, uint32_t slot) {
  if (!rows_known_) return;
  // Rowids are dense (SQLite gives the next one above the largest); one far
  // beyond the slots held would cost a table this size.
  if (rowid <= 0 || static_cast<uint64_t>(rowid) > 2 * static_cast<uint64_t>(ids_.size()) + 65536) {
    rows_known_ = false;
    slot_of_row_ = {};
    return;
  }
  const auto r = static_cast<size_t>(rowid);
  if (r >= slot_of_row_.size()) slot_of_row_.resize(r + 1, EpisodeIDs::kNone);
  slot_of_row_[r] = slot;
}

void EpisodicMemory::OpenIndex(Result<std::unique_ptr<EpisodeIndex>> idx, const IndexRows& rows,
                               const std::vector<uint32_t>& row_of_slot) {
  MutexLock lock(mu_);
  if (!idx) {
    log_->Warn("episodic index unavailable, retrieval degrades to substring scan", "error",
               idx.error());
    return;
  }
  // Rebuilding costs seconds at a hundred thousand episodes; an index that
  // already holds exactly the day files' rows is kept.
  std::vector<int64_t> rowids;
  auto same = (*idx)->Matches(rows, &rowids);
  if (!same) {
    log_->Warn("episodic index compare failed, rebuilding it", "error", same.error());
  }
  if (same && *same) {
    log_->Debug("episodic index matches the day files, kept");
  } else {
    if (auto st = (*idx)->Rebuild(rows); !st) {
      log_->Warn("episodic index rebuild failed, retrieval degrades to substring scan", "error",
                 st.error());
      (void)(*idx)->Close();
      return;
    }
    auto fresh = (*idx)->Rowids();
    rowids = fresh ? std::move(*fresh) : std::vector<int64_t>{};
    if (!fresh) log_->Warn("episodic index rows unreadable", "error", fresh.error());
  }
  // Which slot each row stands for: its id's last record.
  rows_known_ = rowids.size() == rows.id.size();
  for (size_t slot = 0; rows_known_ && slot < row_of_slot.size(); ++slot) {
    if (latest_[slot]) MapRowLocked(rowids[row_of_slot[slot]], static_cast<uint32_t>(slot));
  }
  AdoptIndexLocked(std::move(*idx));
}

void EpisodicMemory::AdoptIndexLocked(std::unique_ptr<EpisodeIndex> idx) {
  slot_of_row_.shrink_to_fit();
  auto states = idx->LoadRecall();
  if (!states) {
    log_->Warn("episodic recall ledger load failed, recall accounting starts from zero", "error",
               states.error());
  } else {
    recall_ = std::move(*states);
    promoted_ = archived_ = 0;
    for (const auto& [id, s] : recall_) {
      NoteRecallHeldLocked(id);
      promoted_ += s.promoted ? 1 : 0;
      archived_ += s.archived ? 1 : 0;
    }
  }
  idx_ = std::move(idx);
  idx_->FillRankerInBackground();
  log_->Info("episodic index ready", "indexed", ids_.size(), "recall_tracked", recall_.size(),
             "promoted", promoted_);
}

void EpisodicMemory::SetRetrievalConfigSource(RetrievalConfigSource fn) {
  rcfg_src_.store(fn ? std::make_shared<const RetrievalConfigSource>(std::move(fn)) : nullptr);
}

// ---- recording ----

Result<std::pair<std::string, int64_t>> EpisodicMemory::AppendToDisk(std::string_view line,
                                                                     Time at) {
  // Named by the local date of the recording, so one run lands in one file.
  std::string name = FormatDate(at) + ".jsonl";
  auto offset = jsonl::AppendRawAt(path::Join(data_dir_, name), line, kFileMode);
  if (!offset) return Fail(offset.error());
  return std::make_pair(std::move(name), *offset);
}

Status EpisodicMemory::Record(Episode ep) {
  if (ep.id.empty()) return Fail("episodic memory: episode ID required");
  ep.timestamp = now();
  ep.timestamp_offset.reset();  // stamped now, in the local zone
  auto line = FitLine(&ep);
  if (!line) return Fail(line.error());
  line->push_back('\n');
  // Out of descriptors for a moment (a crowd of streams) is no reason to
  // lose the run's episode: the append is tried again for a while.
  std::pair<std::string, int64_t> at;
  auto append = [&]() -> Status {
    auto r = AppendToDisk(*line, ep.timestamp);
    if (!r) return Fail(r.error());
    at = std::move(*r);
    return OK();
  };
  auto note = [&](const Error& err, Duration wait) {
    log_->Warn("episode append failed, retrying", "id", ep.id, "error", err, "retry_in_ms",
               Millis(wait));
  };
  if (auto st = RetryTransient(Context::Background(), Backoff{}, append, note); !st) return st;

  MutexLock lock(mu_);
  Held h;
  h.id = ep.id;
  h.task = ep.task_desc;
  h.tags = ep.TagList();
  h.timestamp = ep.timestamp;
  h.status_weight = StatusWeight(ep.status);
  h.where = {static_cast<uint64_t>(at.second), static_cast<uint32_t>(line->size() - 1),
             FileIndexLocked(at.first)};
  // The file ends where this line does only when it was appended right
  // where the held part ended.
  int64_t& end = held_end_[h.where.file];
  end = end == at.second ? at.second + static_cast<int64_t>(line->size()) : -1;
  Describe(&h);
  HoldLocked(h);
  IndexLocked(ep, static_cast<uint32_t>(ids_.size() - 1));
  // The snapshot plus this line past it still make what the index holds,
  // unless a tombstone hides the line from the next start.
  if (tombstones_.count(ep.id) > 0) snapshot_in_step_ = false;
  if (snapshot_in_step_ && IndexUsableLocked()) {
    if (auto st = idx_->FollowSnapshot(); !st) {
      snapshot_in_step_ = false;
      log_->Warn("episodic snapshot left behind, the next start parses the day files", "error",
                 st.error());
    }
  }
  PruneLocked();
  return OK();
}

void EpisodicMemory::IndexLocked(const Episode& ep, uint32_t slot) {
  if (!IndexUsableLocked()) return;
  int64_t rowid = 0;
  if (auto st = idx_->Upsert(ep, &rowid); !st) {
    MarkUnhealthyLocked();
    log_->Warn("episodic index upsert failed, retrieval degrades to substring scan", "error",
               st.error());
    return;
  }
  MapRowLocked(rowid, slot);
}

// ---- reading ----

RecallState EpisodicMemory::StateLocked(const std::string& id) const {
  auto it = recall_.find(id);
  return it == recall_.end() ? RecallState{} : it->second;
}

void EpisodicMemory::AddRecallLocked(Episode* ep) const {
  RecallState s = StateLocked(ep->id);
  ep->recall_count = s.count;
  ep->unique_queries = s.unique_queries;
  ep->promoted = s.promoted;
  ep->archived = s.archived;
}

std::vector<EpisodePtr> EpisodicMemory::List(int64_t start, int64_t end) const {
  ReaderLock lock(mu_);
  std::vector<uint32_t> slots;
  for (size_t i = 0; i < facts_.size(); ++i) {
    int64_t t = UnixOf(facts_[i].timestamp);
    if (t >= start && t <= end) slots.push_back(static_cast<uint32_t>(i));
  }
  std::vector<EpisodePtr> out;
  out.reserve(slots.size());
  for (Episode& ep : ReadManyLocked(slots)) {
    out.push_back(std::make_shared<const Episode>(std::move(ep)));
  }
  return out;
}

std::optional<Episode> EpisodicMemory::Get(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  ReaderLock lock(mu_);
  const uint32_t slot = SlotOfLocked(id);
  if (slot == EpisodeIDs::kNone) return std::nullopt;
  std::optional<Episode> ep = ReadLocked(slot);
  if (ep) AddRecallLocked(&*ep);
  return ep;
}

int64_t EpisodicMemory::Count() const {
  ReaderLock lock(mu_);
  return static_cast<int64_t>(ids_.size());
}

std::vector<Episode> EpisodicMemory::RecentLocked(int64_t limit) const {
  const auto held = static_cast<int64_t>(ids_.size());
  int64_t n = std::min<int64_t>(limit, held);
  if (n <= 0) return {};
  std::vector<uint32_t> slots;
  slots.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) slots.push_back(static_cast<uint32_t>(held - 1 - i));
  std::vector<Episode> out = ReadManyLocked(slots);
  for (Episode& ep : out) AddRecallLocked(&ep);
  return out;
}

std::vector<Episode> EpisodicMemory::Recent(int64_t limit) const {
  ReaderLock lock(mu_);
  return RecentLocked(limit);
}

RetrievalStats EpisodicMemory::Stats() const {
  ReaderLock lock(mu_);
  RetrievalStats s;
  s.entries = static_cast<int64_t>(ids_.size());
  s.index_ok = IndexUsableLocked();
  s.recall_tracked = static_cast<int64_t>(recall_.size());
  s.promoted = promoted_;
  s.archived = archived_;
  if (s.index_ok) {
    auto n = idx_->Count();
    s.indexed = n ? *n : 0;
  }
  return s;
}

// ---- deletion ----

Status EpisodicMemory::AppendTombstonesToDisk(const std::vector<std::string>& ids, Time at) {
  const std::string when = FormatRFC3339Nano(at);
  std::string payload;
  for (const std::string& id : ids) {
    payload += "{\"id\":";
    json::AppendQuoted(&payload, id);
    payload += ",\"deleted_at\":";
    json::AppendQuoted(&payload, when);
    payload += "}\n";
  }
  auto offset = jsonl::AppendRawAt(path::Join(data_dir_, kTombstoneFile), payload, kFileMode);
  if (!offset) {
    tomb_end_ = -1;  // a torn write may have been cut back or not
    return Fail(offset.error().Wrap("episodic memory: write tombstones"));
  }
  tomb_end_ = tomb_end_ == *offset ? *offset + static_cast<int64_t>(payload.size()) : int64_t{-1};
  return OK();
}

void EpisodicMemory::RemoveFromMirrorLocked(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> gone(ids.begin(), ids.end());
  for (const std::string& id : ids) EraseRecallLocked(id);
  // Positions shift: every per-slot table is rebuilt from the kept slots
  // (deletions are rare, and this is linear like the list filter itself).
  std::vector<char> keep(ids_.size());
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = gone.count(ids_.ID(i)) ? 0 : 1;
  EpisodeIDs kept_ids;
  std::vector<Where> where;
  std::vector<char> latest, may_have_recall, flags;
  std::vector<SlotFacts> facts;
  std::vector<uint32_t> new_slot(keep.size(), EpisodeIDs::kNone);
  for (size_t i = 0; i < keep.size(); ++i) {
    if (!keep[i]) continue;
    const uint32_t before = kept_ids.Add(ids_.ID(i));
    if (before != EpisodeIDs::kNone) latest[before] = 0;
    new_slot[i] = static_cast<uint32_t>(latest.size());
    latest.push_back(latest_[i]);
    may_have_recall.push_back(may_have_recall_[i]);
    flags.push_back(text_flags_[i]);
    facts.push_back(facts_[i]);
    where.push_back(where_[i]);
  }
  pairs_.Retain(keep);
  for (uint32_t& slot : slot_of_row_) {
    if (slot != EpisodeIDs::kNone) slot = new_slot[slot];
  }
  text_flags_ = std::move(flags);
  odd_slots_.clear();
  for (size_t i = 0; i < text_flags_.size(); ++i) {
    if (text_flags_[i] & kOddFold) odd_slots_.push_back(static_cast<uint32_t>(i));
  }
  ids_ = std::move(kept_ids);
  where_ = std::move(where);
  latest_ = std::move(latest);
  may_have_recall_ = std::move(may_have_recall);
  facts_ = std::move(facts);
}

void EpisodicMemory::PurgeDerivedLocked(const std::vector<std::string>& ids) {
  if (!IndexUsableLocked()) return;
  if (auto st = idx_->DeleteEntries(ids); !st) {
    MarkUnhealthyLocked();
    log_->Warn("episodic index/ledger cleanup failed, retrieval degrades to substring scan",
               "error", st.error(), "count", ids.size());
  }
}

Result<EpisodicMemory::DeleteResult> EpisodicMemory::DeleteLocked(
    const std::vector<std::string>& ids) {
  DeleteResult r;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id(text::TrimSpace(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    (SlotOfLocked(id) != EpisodeIDs::kNone ? r.deleted : r.missing).push_back(std::move(id));
  }
  if (r.deleted.empty()) return r;
  const Time at = now();
  if (auto st = AppendTombstonesToDisk(r.deleted, at); !st) return Fail(st.error());
  for (const std::string& id : r.deleted) tombstones_[id] = at;
  snapshot_in_step_ = false;  // saved again at close
  RemoveFromMirrorLocked(r.deleted);
  PurgeDerivedLocked(r.deleted);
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
  MutexLock lock(mu_);
  return DeleteLocked(ids);
}

Result<int64_t> EpisodicMemory::ClearAll() {
  MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (!ids_.ID(i).empty()) ids.emplace_back(ids_.ID(i));
  }
  auto r = DeleteLocked(ids);
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->deleted.size());
}

Status EpisodicMemory::Close() {
  MutexLock lock(mu_);
  if (!idx_) return OK();
  if (!snapshot_in_step_ || snapshot_slots_ != ids_.size()) SaveSnapshotLocked();
  Status st = idx_->Close();
  idx_.reset();
  return st;
}

void EpisodicMemory::WaitIndexWarm() {
  ReaderLock lock(mu_);
  if (idx_) idx_->WaitRankerFill();
}

// ---- adapter ----

std::unique_ptr<EpisodicAdapter> NewEpisodicAdapter(EpisodicMemory* em) {
  return std::make_unique<EpisodicAdapter>(em);
}

Status EpisodicAdapter::Ready(const Context& ctx) const {
  if (!em_) return Fail("episodic store not configured");
  return ctx.Check();
}

Status EpisodicAdapter::Append(const Context& ctx, const Episode& ep) {
  if (auto st = Ready(ctx); !st) return st;
  return em_->Record(ep);
}

Result<int64_t> EpisodicAdapter::Count(const Context& ctx) {
  if (auto st = Ready(ctx); !st) return Fail(st.error());
  return em_->Count();
}

Result<std::vector<EpisodePtr>> EpisodicAdapter::List(const Context& ctx, int64_t start,
                                                      int64_t end) {
  if (auto st = Ready(ctx); !st) return Fail(st.error());
  return em_->List(start, end);
}

Result<std::vector<Episode>> EpisodicAdapter::Search(const Context& ctx, std::string_view query,
                                                     int64_t limit) {
  if (auto st = Ready(ctx); !st) return Fail(st.error());
  return em_->Search(query, limit);
}

}  // namespace talven::memory
