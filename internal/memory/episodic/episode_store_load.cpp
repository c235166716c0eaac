// Loading the store: the tombstones, then the held slots from the snapshot
// when the files still match it, else every day file parsed and the index
// compared with them; and saving the snapshot.

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/fsutil/fsutil.h"
#include "internal/jsonl/jsonl.h"
#include "internal/memory/episodic/episode_snapshot.h"
#include "internal/memory/episodic/episode_store.h"
#include "internal/sidefile/side_file.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

namespace talven::memory {

namespace {

constexpr const char* kTombstoneFile = "tombstones.jsonl";
constexpr const char* kIndexFile = "index.db";

}  // namespace

void EpisodeStore::Load() {
  Status tomb = LoadTombstones();
  auto idx = OpenEpisodeIndex(path::Join(data_dir_, kIndexFile));
  if (idx) {
    if (tomb && LoadSnapshot(**idx)) {
      AdoptIndex(std::move(*idx));
      return;
    }
    // A snapshot that could not be used: every held record is forgotten.
    held_.Clear();
    snapshot_in_step_ = false;
  }
  EpisodeRows rows;
  std::vector<uint32_t> row_of_slot;
  if (auto st = LoadFromDisk(std::move(tomb), &rows, &row_of_slot); !st)
    log_->Warn("failed to load episodes", "error", st.error());
  OpenIndex(std::move(idx), rows, row_of_slot);
  // The next start reads this instead of every line again.
  SaveSnapshot();
}

Status EpisodeStore::LoadTombstones() {
  const std::string file = path::Join(data_dir_, kTombstoneFile);
  int64_t corrupt = 0, too_long = 0;
  Status st = jsonl::ScanSkipLongFrom(
      file, 0, kEpisodeLineMaxBytes,
      [&](std::string line, int64_t, int64_t) {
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

EpisodeStore::DayFile EpisodeStore::ParseDayFile(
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
        HeldRecord h;
        h.id = std::move(ep->id);
        h.task = std::move(ep->task_desc);
        if (ep->tags) h.tags = std::move(*ep->tags);
        h.timestamp = ep->timestamp;
        h.status_weight = StatusWeight(ep->status);
        h.where = {static_cast<uint64_t>(offset), static_cast<uint32_t>(length), 0};
        h.Describe();  // done here, side by side
        out.episodes.push_back(std::move(h));
      },
      &out.too_long, &out.end);
  if (!out.status) out.end = -1;
  return out;
}

void EpisodeStore::NoteSkipped(const DayFile& file) const {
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

void EpisodeStore::HoldDayFile(DayFile& file, IndexRows* rows, std::vector<uint32_t>* row_of_slot) {
  const uint32_t index = held_.FileIndex(file.name);
  held_.held_end[index] = file.end;
  for (HeldRecord& ep : file.episodes) {
    ep.where.file = index;
    const uint32_t before = held_.SlotOf(ep.id);
    Hold(ep);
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

Result<std::vector<std::string>> EpisodeStore::DayFileNames() const {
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

std::vector<EpisodeStore::DayFile> EpisodeStore::ParseDayFiles(
    const std::vector<std::string>& names) const {
  std::vector<DayFile> files(names.size());
  std::atomic<size_t> next{0};
  // The helpers only read the tombstones, which stay unchanged while they run.
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < names.size();) {
      files[i] = ParseDayFile(names[i], tombstones_);
    }
  };
  const size_t helpers =
      std::min<size_t>({names.size() / 8, static_cast<size_t>(UsableCpus()) - 1, 3});
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    auto t = StartThread("episode load", work);
    if (!t) break;  // this thread does the rest
    threads.push_back(std::move(*t));
  }
  work();
  for (std::thread& t : threads) t.join();
  return files;
}

Status EpisodeStore::LoadFromDisk(Status tomb, IndexRows* rows,
                                  std::vector<uint32_t>* row_of_slot) {
  auto listed = DayFileNames();
  if (!listed) {
    if (!tomb)
      return Fail(Error::Join(tomb.error().message() + "\n" + listed.error().message(),
                              {tomb.error(), listed.error()}));
    return Fail(listed.error());
  }
  // Parsing the lines is most of a start; the day files are parsed side by
  // side and then held one after the other in name order, exactly as one
  // pass would hold them.
  std::vector<DayFile> files = ParseDayFiles(*listed);
  for (DayFile& file : files) HoldDayFile(file, rows, row_of_slot);
  held_.Shrink();
  if (!tomb) return tomb;
  log_->Info("episodic memory loaded", "count", held_.size(), "tombstones", tombstones_.size());
  return OK();
}

void EpisodeStore::OpenIndex(Result<std::unique_ptr<EpisodeIndex>> idx, const IndexRows& rows,
                             const std::vector<uint32_t>& row_of_slot) {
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
  held_.rows_known = rowids.size() == rows.id.size();
  for (size_t slot = 0; held_.rows_known && slot < row_of_slot.size(); ++slot) {
    if (held_.latest[slot]) held_.MapRow(rowids[row_of_slot[slot]], static_cast<uint32_t>(slot));
  }
  AdoptIndex(std::move(*idx));
}

void EpisodeStore::AdoptIndex(std::unique_ptr<EpisodeIndex> idx) {
  held_.slot_of_row.shrink_to_fit();
  auto states = idx->LoadRecall();
  if (!states) {
    log_->Warn("episodic recall ledger load failed, recall accounting starts from zero", "error",
               states.error());
  } else {
    ledger_.Replace(std::move(*states));
    for (const auto& [id, s] : ledger_.States()) NoteRecallHeld(id);
  }
  idx_ = std::move(idx);
  idx_->FillRankerInBackground();
  log_->Info("episodic index ready", "indexed", held_.size(), "recall_tracked", ledger_.size(),
             "promoted", ledger_.Promoted());
}

// ---- the snapshot ----

void EpisodeStore::SaveSnapshot() {
  if (!IndexUsable()) return;
  std::string body = EncodeSnapshot(held_, data_dir_, tombstones_, tomb_end_);
  if (body.empty()) {
    log_->Debug("episodic snapshot not saved: the day files hold more than is held");
    return;
  }
  // The file first: the index keeps its stamp only once it is all there,
  // so a crash between the two leaves no snapshot in step.
  auto stamp = idx_->WriteStamp();
  Status st = stamp ? OK() : Status(Fail(stamp.error()));
  if (st) {
    auto w = sidefile::Writer::Create(path::Join(data_dir_, kEpisodeSnapshotFile),
                                      kEpisodeSnapshotKind, *stamp, fsutil::kPrivateFileMode);
    st = w ? w->Append(body) : Status(Fail(w.error()));
    if (st) st = w->Commit();
  }
  if (st) st = idx_->SaveSnapshot(*stamp);
  if (!st) {
    log_->Warn("episodic snapshot save failed, the next start parses the day files", "error",
               st.error());
    return;
  }
  snapshot_in_step_ = true;
  snapshot_slots_ = held_.size();
}

bool EpisodeStore::LoadSnapshot(EpisodeIndex& idx) {
  if (tomb_end_ < 0) return false;
  auto want = idx.SnapshotStamp();
  if (!want) {
    log_->Warn("episodic snapshot unreadable, parsing the day files", "error", want.error());
    return false;
  }
  if (!*want) {
    log_->Debug("no episodic snapshot in step with the index, parsing the day files");
    return false;
  }
  auto unusable = [&](std::string_view why) {
    log_->Info("episodic snapshot not usable, parsing the day files", "reason", why);
    return false;
  };
  auto file =
      sidefile::Open(path::Join(data_dir_, kEpisodeSnapshotFile), kEpisodeSnapshotKind, **want);
  if (!file) return unusable(sidefile::Reason(file.error()));
  auto tail = DecodeSnapshot(
      std::string_view((*file)->body(), (*file)->body_size()), data_dir_, tomb_end_,
      [this] { return DayFileNames(); }, &held_);
  if (!tail) return unusable(tail.error().message());
  const size_t kept_slots = held_.size();
  if (!HoldPastSnapshot(idx, tail->parse)) return unusable("index write failed");
  if (!held_.rows_known) return unusable("index rows out of reach");
  // Every row is named by a slot now: the ones it was saved with, and the
  // ones the records past it hold (written before the end, or just now).
  int64_t rows = 0;
  for (const uint32_t slot : held_.slot_of_row) rows += slot != EpisodeIDs::kNone ? 1 : 0;
  idx.AssumeRowCount(rows);
  snapshot_in_step_ = true;
  if (held_.size() > kept_slots) FollowSnapshot(idx);
  snapshot_slots_ = kept_slots;  // saved again at close when more were parsed
  held_.pairs.Shrink();
  if (held_.size() == kept_slots) log_->Debug("episodic index matches the day files, kept");
  log_->Info("episodic memory loaded", "count", held_.size(), "tombstones", tombstones_.size(),
             "from_snapshot", kept_slots, "parsed", held_.size() - kept_slots);
  return true;
}

bool EpisodeStore::HoldPastSnapshot(EpisodeIndex& idx,
                                    std::vector<std::pair<std::string, int64_t>>& parse) {
  // What was written past it: parsed, held and put into the index exactly
  // as a recording would, which leaves the rows a full rebuild would make
  // (a new id's row comes after every other one, as its first record does).
  for (auto& [name, from] : parse) {
    DayFile tail = ParseDayFile(name, tombstones_, from);
    NoteSkipped(tail);
    const uint32_t file = held_.FileIndex(name);
    held_.held_end[file] = tail.end;
    for (HeldRecord& h : tail.episodes) {
      h.where.file = file;
      Hold(h);
      if (h.id.empty()) continue;
      Episode ep;
      ep.id = std::move(h.id);
      ep.task_desc = std::move(h.task);
      if (!h.tags.empty()) ep.tags = std::move(h.tags);
      int64_t rowid = 0;
      if (auto st = idx.Upsert(ep, &rowid); !st) {
        log_->Warn("episodic index upsert failed while loading", "error", st.error());
        return false;
      }
      held_.MapRow(rowid, static_cast<uint32_t>(held_.size() - 1));
    }
  }
  return true;
}

}  // namespace talven::memory
