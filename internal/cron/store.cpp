/*
 * Loads, changes and saves the cron state. Opening runs LoadLocked and then
 * RecordInterruptedLocked under one lock, so leftover run notes become failed records before a
 * caller can see the store. Each mutator takes the mutex, changes memory first and then calls
 * SaveLocked, which only logs on failure there, so memory can be ahead of the disk until a later
 * save succeeds. The decoding helpers tell two kinds of bad input apart: kOutOfRange costs one
 * entry, while other errors reach LoadLocked and condemn the whole file.
 */
#include "internal/cron/store.h"

#include <algorithm>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::cron {

namespace {

// A time of the right form that a Time cannot hold: one entry to drop, not
// a corrupt file.
const Error kOutOfRange = Error::Sentinel("time out of range");

// Tells an unreachable year from malformed text by a second parse with the year swapped.
// "9999-12-31T23:59:59Z" fails, "2000-12-31T23:59:59Z" parses, so the result is kOutOfRange;
// "yesterday" has no four leading digits and keeps its first error. 2000 is a leap year, so 29
// February passes the second parse too.
Result<Time> ParseTime(const std::string& s) {
  auto t = ParseRFC3339(s);
  if (t) return t;
  // Only the year can be beyond reach: with an ordinary one it parses.
  bool year = s.size() > 4 &&
              std::all_of(s.begin(), s.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
  if (year && ParseRFC3339("2000" + s.substr(4))) {
    return Fail(kOutOfRange.Wrap(text::Quote(s)));
  }
  return t;
}

// An absent or null member reads as the zero time; a value that is not a string is an error, which
// makes the file count as corrupt.
Result<Time> TimeMember(const json::Map& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return kZeroTime;
  if (!it->is_string()) return Fail(json::MistypedField(*it, key, "time"));
  return ParseTime(it->get<std::string>());
}

void WarnDropped(const char* key, const std::string& job, const Error& err) {
  logger::Warn("[CRON] state entry with an unusable time dropped", "key", key, "job", job, "error",
               err);
}

Result<std::map<std::string, Time>> TimeTable(const json::Map& v, const char* key) {
  std::map<std::string, Time> out;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_object()) return Fail(json::MistypedField(*it, key, "map[string]time"));
  for (const auto& [id, t] : it->items()) {
    if (!t.is_string()) return Fail(json::MistypedField(t, fmt::format("{}.{}", key, id), "time"));
    auto parsed = ParseTime(t.get<std::string>());
    // Must come before the general check below, which would fail the whole table for one far time.
    if (!parsed && Is(parsed.error(), kOutOfRange)) {
      WarnDropped(key, id, parsed.error());
      continue;
    }
    if (!parsed) return Fail(parsed.error());
    out[id] = *parsed;
  }
  return out;
}

// A list of run records under key ("running" oldest first, "recent"); an
// entry whose time cannot be held is dropped with a warning.
Result<std::vector<RunRecord>> RecordList(const json::Map& v, const char* key) {
  std::vector<RunRecord> out;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(json::MistypedField(*it, key, "[]RunRecord"));
  for (const json::Map& r : *it) {
    auto rec = RunRecord::FromJSON(r);
    if (!rec && Is(rec.error(), kOutOfRange)) {
      // The member lookup is sound here: FromJSON reports kOutOfRange only after it has found r to
      // be an object.
      WarnDropped(key, json::GetString(r, "job").value_or(""), rec.error());
      continue;
    }
    // The key goes in front of the message, as in "recent: json: cannot unmarshal number into a
    // run record".
    if (!rec) return Fail(rec.error().Wrap(key));
    out.push_back(std::move(*rec));
  }
  return out;
}

json::Object TimeTableJSON(const std::map<std::string, Time>& m) {
  json::Object o = json::Object::object();
  for (const auto& [id, t] : m) o[id] = FormatRFC3339Nano(t);
  return o;
}

}  // namespace

// The three times are written even when zero; the members after them appear only when they differ
// from the default that FromJSON fills in, so leaving them out loses nothing.
json::Object RunRecord::ToJSON() const {
  json::Object o;
  o["job"] = job;
  o["slot"] = FormatRFC3339Nano(slot);
  o["started"] = FormatRFC3339Nano(started);
  o["finished"] = FormatRFC3339Nano(finished);
  if (ok) o["ok"] = true;
  if (!error.empty()) o["error"] = error;
  if (missed != 0) o["missed"] = missed;
  if (!skipped.empty()) o["skipped"] = skipped;
  return o;
}

Result<RunRecord> RunRecord::FromJSON(const json::Map& v) {
  if (!v.is_object()) return Fail(json::MistypedValue(v, "a run record"));
  RunRecord r;
  r.job = json::GetString(v, "job").value_or("");
  // Stops at the first time that fails, so one unreachable time gives up the whole record, not
  // just that member.
  for (auto [key, out] :
       {std::pair{"slot", &r.slot}, {"started", &r.started}, {"finished", &r.finished}}) {
    auto t = TimeMember(v, key);
    if (!t) return Fail(t.error());
    *out = *t;
  }
  r.ok = json::GetBool(v, "ok").value_or(false);
  r.error = json::GetString(v, "error").value_or("");
  r.missed = json::GetInt(v, "missed").value_or(0);
  r.skipped = json::GetString(v, "skipped").value_or("");
  return r;
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& data_dir) {
  std::string dir = path::Join(data_dir, "cron");
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) return Fail(st.error());
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  std::unique_ptr<Store> s(new Store(path::Join(dir, "state.json")));
  // Declared after s, so on an early return the mutex is released before the Store that contains
  // it is destroyed.
  MutexLock g(s->mu_);
  if (auto st = s->LoadLocked(); !st) return Fail(st.error());
  s->RecordInterruptedLocked();
  return s;
}

void Store::RecordInterruptedLocked() {
  // Without notes nothing is saved, so opening a fresh directory creates no state file.
  if (running_.empty()) return;
  for (RunRecord& rec : running_) {
    logger::Warn("[CRON] job run interrupted by a stop, recorded as failed", "job", rec.job, "slot",
                 FormatRFC3339(rec.slot), "started", FormatRFC3339(rec.started));
    // Notes are saved with job, slot and started alone, so ok stays false and finished stays zero
    // in the record.
    rec.error = std::string(kInterruptedError);
    recent_.push_back(std::move(rec));
  }
  running_.clear();
  while (recent_.size() > kRecentCap) recent_.pop_front();
  // If this save fails, the file still holds the notes. Unless a later change is saved, the next
  // open records the same runs again.
  if (auto st = SaveLocked(); !st) {
    logger::Warn("[CRON] persist interrupted run records failed", "error", st.error());
  }
}

Status Store::LoadLocked() {
  auto text = fsutil::ReadRegularFile(path_);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return OK();
    return Fail(text.error());
  }
  // Decodes into locals and moves them into the members only once all four tables are good. The
  // lambda carries its own REQUIRES because thread safety analysis does not pass the caller's lock
  // into it.
  auto decoded = [&]() REQUIRES(mu_) -> Status {
    auto v = json::Parse(*text);
    if (!v) return Fail(v.error());
    if (!v->is_object()) return Fail(json::MistypedValue(*v, "a cron state file"));
    version_ = json::GetInt(*v, "version").value_or(0);
    auto anchors = TimeTable(*v, "anchors");
    if (!anchors) return Fail(anchors.error());
    auto claimed = TimeTable(*v, "claimed");
    if (!claimed) return Fail(claimed.error());
    auto running = RecordList(*v, "running");
    if (!running) return Fail(running.error());
    auto recent = RecordList(*v, "recent");
    if (!recent) return Fail(recent.error());
    anchors_ = std::move(*anchors);
    claimed_ = std::move(*claimed);
    running_ = std::move(*running);
    recent_.assign(std::make_move_iterator(recent->begin()),
                   std::make_move_iterator(recent->end()));
    return OK();
  }();
  if (!decoded) {
    std::string broken = path_ + ".broken";
    // When the move fails, the decoding error is returned, not the rename error, and the file
    // stays where it was. Going on instead would let the next save overwrite it.
    if (auto st = os::Rename(path_, broken); !st) return Fail(decoded.error());
    logger::Warn("[CRON] state file corrupt, moved aside and starting fresh", "path", path_,
                 "broken", broken, "error", decoded.error());
    // version_ may already hold the number from the bad file, since it is set before the tables
    // are decoded.
    version_ = 1;
    anchors_.clear();
    claimed_.clear();
    running_.clear();
    recent_.clear();
    return OK();
  }
  // A file with no version counts as version 1; other numbers are kept and written back unchanged.
  if (version_ == 0) version_ = 1;
  return OK();
}

Status Store::SaveLocked() const {
  json::Object o;
  o["version"] = version_;
  if (!anchors_.empty()) o["anchors"] = TimeTableJSON(anchors_);
  if (!claimed_.empty()) o["claimed"] = TimeTableJSON(claimed_);
  // Notes are built by hand, not with ToJSON, which would add a zero "finished" to a run that is
  // still going.
  if (!running_.empty()) {
    json::Object running = json::Object::array();
    for (const RunRecord& r : running_) {
      json::Object entry;
      entry["job"] = r.job;
      entry["slot"] = FormatRFC3339Nano(r.slot);
      entry["started"] = FormatRFC3339Nano(r.started);
      running.push_back(std::move(entry));
    }
    o["running"] = std::move(running);
  }
  if (!recent_.empty()) {
    json::Object list = json::Object::array();
    for (const RunRecord& r : recent_) list.push_back(r.ToJSON());
    o["recent"] = std::move(list);
  }
  return fsutil::WriteFileAtomic(path_, json::MarshalIndent(o) + "\n", fsutil::kPrivateFileMode);
}

Time Store::Anchor(const std::string& job) const {
  MutexLock g(mu_);
  auto it = anchors_.find(job);
  return it == anchors_.end() ? kZeroTime : it->second;
}

Time Store::Claimed(const std::string& job) const {
  MutexLock g(mu_);
  auto it = claimed_.find(job);
  return it == claimed_.end() ? kZeroTime : it->second;
}

Time Store::SetAnchor(const std::string& job, Time t) {
  MutexLock g(mu_);
  auto [it, inserted] = anchors_.emplace(job, t);
  // An anchor already in force returns without a write, so repeated calls cost no disk access.
  if (!inserted && !IsZero(it->second)) return it->second;
  it->second = t;  // a stored zero time is no anchor
  if (auto st = SaveLocked(); !st) {
    logger::Warn("[CRON] persist anchor failed", "job", job, "error", st.error());
  }
  return t;
}

void Store::Claim(const std::string& job, Time slot) {
  MutexLock g(mu_);
  auto it = claimed_.find(job);
  // Equal counts as not later: claiming 10:00 twice writes once, and 09:59 after 10:00 is ignored.
  if (it != claimed_.end() && slot <= it->second) return;
  claimed_[job] = slot;
  if (auto st = SaveLocked(); !st) {
    logger::Error("[CRON] persist claim failed (slot treated as claimed)", "job", job, "slot",
                  FormatRFC3339(slot), "error", st.error());
  }
}

void Store::ClaimRun(const std::string& job, Time slot, Time started) {
  MutexLock g(mu_);
  auto it = claimed_.find(job);
  // A slot that is not later leaves no note either, so a repeated call cannot add a second note
  // for the same run.
  if (it != claimed_.end() && slot <= it->second) return;
  claimed_[job] = slot;
  // Claim and note go out in the same save. With two writes, a stop between them could leave a
  // claimed slot with no trace of its run.
  running_.push_back(RunRecord{.job = job, .slot = slot, .started = started});
  if (auto st = SaveLocked(); !st) {
    logger::Error("[CRON] persist claim failed (slot treated as claimed)", "job", job, "slot",
                  FormatRFC3339(slot), "error", st.error());
  }
}

void Store::Append(RunRecord rec) {
  MutexLock g(mu_);
  // Copied because rec is moved into recent_ before the warning below needs the name.
  std::string job = rec.job;
  // A skip record leaves the notes alone, since a "still running" skip is made while the job's
  // earlier run goes on and that run's note must survive. A finished run removes the note that
  // matches both its job and its slot.
  if (rec.skipped.empty()) {
    std::erase_if(running_, [&](const RunRecord& r) { return r.job == job && r.slot == rec.slot; });
  }
  recent_.push_back(std::move(rec));
  while (recent_.size() > kRecentCap) recent_.pop_front();
  if (auto st = SaveLocked(); !st) {
    logger::Warn("[CRON] persist run record failed", "job", job, "error", st.error());
  }
}

std::vector<RunRecord> Store::Recent(int limit) const {
  MutexLock g(mu_);
  size_t n = recent_.size();
  // The sign is checked before the cast, as a negative limit would turn into a huge size_t. With
  // 200 records, limit 3 gives 3 and limit 500 gives 200.
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  // recent_ has its oldest record in front, so walking it backwards yields the newest first.
  return std::vector<RunRecord>(recent_.rbegin(), recent_.rbegin() + static_cast<ptrdiff_t>(n));
}

}  // namespace talven::cron
