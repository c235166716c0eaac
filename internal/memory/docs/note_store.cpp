/*
 * Keeps notes in memory, backed by two JSON Lines files that are only appended to, one for notes
 * and one for tombstones of deleted notes. Loading reads both and drops the notes that have a
 * tombstone; from then on lookups and searches are answered from memory under a reader lock.
 * Append and Delete write their line before they change the list, so a failed write leaves the
 * list as it was. A deleted note's line stays in the notes file, which makes its tombstone the
 * only thing that keeps it deleted after a restart.
 */
#include "internal/memory/docs/note_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/fsutil/fsutil.h"
#include "internal/jsonl/jsonl.h"
#include "internal/memory/retrieval.h"
#include "internal/memory/retrieval_terms.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {

const Error ErrNoteEmpty = Error::Sentinel("memory note: content required");
const Error ErrNoteTooLarge = Error::Sentinel("memory note too large");
const Error ErrNoteNotFound = Error::Sentinel("memory note: not found");

namespace {

// The line limit handed to the scanner; it reads lines up to its own 64 KiB
// buffer, which holds any line Append writes.
constexpr int64_t kNoteLineLimit = 16384;

// Reads an optional string member; a member of another type fails the line.
Status ReadString(const json::Map& obj, const char* key, std::string* out) {
  // A missing or null member succeeds and leaves out untouched, so the caller's default stands.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OK();
  if (!it->is_string()) return Fail(json::MistypedField(*it, key, "string"));
  *out = it->get<std::string>();
  return OK();
}

Status ReadTime(const json::Map& obj, const char* key, Time* out) {
  std::string s;
  if (auto st = ReadString(obj, key, &s); !st) return st;
  // An absent or empty time is not an error either; the caller's value stays.
  if (s.empty()) return OK();
  auto t = ParseRFC3339(s);
  if (!t) return Fail(t.error());
  *out = *t;
  return OK();
}

}  // namespace

json::Object Note::ToJSON() const {
  json::Object o;
  o["id"] = id;
  o["content"] = content;
  if (!source.empty()) o["source"] = source;
  o["created_at"] = FormatRFC3339Nano(created_at);
  return o;
}

Result<Note> Note::FromJSON(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(json::MistypedValue(*v, "a note"));
  Note n;
  // The braced list is built first, so all four members are read before a status is looked at; the
  // first failure in this order is the one returned. Missing members pass here, and Load is what
  // rejects an empty id or content.
  for (auto st : {ReadString(*v, "id", &n.id), ReadString(*v, "content", &n.content),
                  ReadString(*v, "source", &n.source), ReadTime(*v, "created_at", &n.created_at)}) {
    if (!st) return Fail(st.error());
  }
  return n;
}

// Makes texts that differ only in case or spacing compare equal: "  Buy\n MILK " becomes "buy
// milk".
std::string NormalizeNoteText(std::string_view s) {
  return text::ToLower(text::Join(text::Fields(s), " "));
}

NoteStore::NoteStore(std::string dir, NoteStoreOptions opts)
    : path_(path::Join(dir, "notes.jsonl")),
      tomb_path_(path::Join(dir, "notes_tombstones.jsonl")),
      log_(opts.log ? opts.log : logger::Get()),
      clock_(std::move(opts.clock)) {}

// The derived texts must be computed before n is moved into the result.
NoteStore::Held NoteStore::MakeHeld(NotePtr n) {
  Held h;
  h.lowered = LowerText(n->content);
  h.normalized = NormalizeNoteText(n->content);
  h.note = std::move(n);
  return h;
}

Result<std::unique_ptr<NoteStore>> NewNoteStore(const std::string& data_dir,
                                                NoteStoreOptions opts) {
  std::string dir = path::Join(data_dir, "memory");
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap("memory note: create dir"));
  }
  std::unique_ptr<NoteStore> s(new NoteStore(dir, std::move(opts)));
  // No other thread can have the store yet; the lock is held for Load, whose callbacks are
  // annotated as requiring it.
  MutexLock lock(s->mu_);
  // Only a failure to create the folder stops the store from opening. A failed load is logged, and
  // whatever was read is served.
  if (auto st = s->Load(); !st) {
    s->log_->Warn("memory notes load degraded, serving readable entries", "error", st.error());
  }
  return s;
}

// Reads the notes, then the tombstones. A bad or over-long line costs only
// that line, and the tombstones are read and applied whatever happened to
// the notes file, so a deleted note never comes back.
Status NoteStore::Load() {
  int64_t corrupt = 0;
  int64_t too_long = 0;
  Status notes_st = jsonl::ScanSkipLong(
      path_, kNoteLineLimit,
      [&](std::string line) REQUIRES(mu_) {
        auto n = Note::FromJSON(line);
        if (!n || n->id.empty() || n->content.empty()) {
          ++corrupt;
          return;
        }
        notes_.push_back(MakeHeld(std::make_shared<const Note>(std::move(*n))));
      },
      &too_long);
  // Taken before deleted notes are erased, so NextIDLocked compares against the last note read
  // even if that note has a tombstone.
  if (!notes_.empty()) last_id_ = notes_.back().note->id;
  if (corrupt + too_long > 0) {
    log_->Warn("memory notes: skipped corrupt lines", "file", path_, "skipped", corrupt + too_long,
               "loaded", notes_.size());
  }
  Status tomb_st = LoadTombstones();
  if (!tombstones_.empty()) {
    std::erase_if(notes_,
                  [&](const Held& h) REQUIRES(mu_) { return tombstones_.contains(h.note->id); });
  }
  if (!notes_st) return notes_st;
  if (!tomb_st) return tomb_st;
  log_->Info("memory notes loaded", "count", notes_.size());
  return OK();
}

Status NoteStore::LoadTombstones() {
  int64_t skipped = 0;
  Status st = jsonl::ScanSkipLong(
      tomb_path_, kNoteLineLimit,
      [&](std::string line) REQUIRES(mu_) {
        auto v = json::Parse(line);
        std::string id;
        Time at;
        // A tombstone without deleted_at still counts; one without an id, or with a time that does
        // not parse, is skipped.
        if (!v || !v->is_object() || !ReadString(*v, "id", &id) ||
            !ReadTime(*v, "deleted_at", &at) || id.empty()) {
          ++skipped;
          return;
        }
        // When an id has several tombstones, the last line's time wins.
        tombstones_[id] = at;
      },
      &skipped);
  if (!st) return Fail(st.error().Wrap("memory note: load tombstones"));
  if (skipped > 0) {
    log_->Warn("memory notes: skipped corrupt tombstone lines", "file", tomb_path_, "skipped",
               skipped);
  }
  return OK();
}

// last_id_ keeps the form without a suffix, so repeats of one instant go on matching it: three
// calls at nanosecond 5 give "note-5", "note-5-1" and "note-5-2".
std::string NoteStore::NextIDLocked(Time at) {
  std::string id = fmt::format("note-{}", UnixNanos(at));
  if (id == last_id_) {
    ++last_seq_;
    return fmt::format("{}-{}", id, last_seq_);
  }
  last_id_ = id;
  last_seq_ = 0;
  return id;
}

Result<NotePtr> NoteStore::Append(std::string_view content, std::string_view source) {
  std::string_view body = text::TrimSpace(content);
  if (body.empty()) return Fail(ErrNoteEmpty);
  // Counts bytes, not characters, after trimming; a body of exactly kMaxNoteSize passes.
  if (static_cast<int64_t>(body.size()) > kMaxNoteSize) {
    return Fail(Wrapf(ErrNoteTooLarge, "memory note: {}（上限 {} KiB）", ErrNoteTooLarge,
                      kMaxNoteSize / 1024));
  }
  auto n = std::make_shared<Note>();
  n->content = std::string(body);
  // An over-long source is shortened silently, whereas over-long content is refused.
  n->source = ClipBytes(source, kMaxNoteSource);
  {
    // Held only while the time and id are given out. The file write below runs without it, so
    // readers do not wait for the disk.
    MutexLock lock(mu_);
    n->created_at = now();
    n->id = NextIDLocked(n->created_at);
  }
  if (auto st = jsonl::Append(path_, n->ToJSON(), fsutil::kPrivateFileMode); !st) {
    return Fail(st.error().Wrap("memory note"));
  }
  NotePtr stored = n;
  Held h = MakeHeld(stored);
  MutexLock lock(mu_);
  notes_.push_back(std::move(h));
  return stored;
}

// Looks from the newest note back. The pointer shares ownership of a const note, so it stays valid
// after the lock is released and even after Delete.
NotePtr NoteStore::Get(std::string_view id) const {
  if (id.empty()) return nullptr;
  ReaderLock lock(mu_);
  for (auto it = notes_.rbegin(); it != notes_.rend(); ++it) {
    if (it->note->id == id) return it->note;
  }
  return nullptr;
}

bool NoteStore::HasSource(std::string_view source) const {
  // Notes without a source hold an empty string, so an empty argument would otherwise match them.
  if (source.empty()) return false;
  ReaderLock lock(mu_);
  return std::any_of(notes_.begin(), notes_.end(),
                     [&](const Held& h) { return h.note->source == source; });
}

bool NoteStore::HasContent(std::string_view content) const {
  // Normalised as the held copies are, and before the lock is taken. Blank content never counts as
  // present.
  std::string want = NormalizeNoteText(content);
  if (want.empty()) return false;
  ReaderLock lock(mu_);
  return std::any_of(notes_.begin(), notes_.end(),
                     [&](const Held& h) { return h.normalized == want; });
}

std::vector<NotePtr> NoteStore::List(int64_t limit) const {
  std::vector<NotePtr> out;
  if (limit <= 0) return out;
  ReaderLock lock(mu_);
  // n is at most the number of notes, so the loop below needs no check for the end. The limit is
  // already known to be positive, so its conversion to an unsigned size cannot wrap.
  size_t n = std::min<size_t>(notes_.size(), std::min(limit, kMaxNoteReturn));
  out.reserve(n);
  for (auto it = notes_.rbegin(); out.size() < n; ++it) out.push_back(it->note);
  return out;
}

// Oldest first and without the cap that List and Search apply.
std::vector<NotePtr> NoteStore::All() const {
  ReaderLock lock(mu_);
  std::vector<NotePtr> out;
  out.reserve(notes_.size());
  for (const Held& h : notes_) out.push_back(h.note);
  return out;
}

std::vector<ScoredNote> NoteStore::Search(std::string_view query, int64_t limit) const {
  std::vector<ScoredNote> out;
  if (limit <= 0) return out;
  std::vector<std::string> terms = QueryTerms(query, kMaxQueryTerms);
  limit = std::min(limit, kMaxNoteReturn);
  ReaderLock lock(mu_);
  // A query that yields no terms lists the newest notes instead, with coverage 0.
  if (terms.empty()) {
    for (auto it = notes_.rbegin(); it != notes_.rend() && std::ssize(out) < limit; ++it) {
      out.push_back({it->note, 0});
    }
    return out;
  }
  for (const Held& h : notes_) {
    double c = MeanCoverageLowered(terms, h.lowered);
    if (c > 0) out.push_back({h.note, c});
  }
  // Higher coverage first, then newer, then smaller id, which makes the order repeatable.
  // Coverages 0.5 at time 3, 1.0 at time 1 and 0.5 at time 5 come out as times 1, 5, 3. Sorting
  // before the cut below means the limit drops the weakest matches.
  std::stable_sort(out.begin(), out.end(), [](const ScoredNote& a, const ScoredNote& b) {
    if (a.coverage != b.coverage) return a.coverage > b.coverage;
    if (a.note->created_at != b.note->created_at) return a.note->created_at > b.note->created_at;
    return a.note->id < b.note->id;
  });
  if (std::ssize(out) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

Status NoteStore::Delete(std::string_view raw_id) {
  std::string id(text::TrimSpace(raw_id));
  if (id.empty()) return Fail(ErrNoteNotFound);
  // Held through the file write, so of two calls deleting the same id the second finds nothing and
  // gets ErrNoteNotFound.
  MutexLock lock(mu_);
  auto it =
      std::find_if(notes_.rbegin(), notes_.rend(), [&](const Held& h) { return h.note->id == id; });
  if (it == notes_.rend()) return Fail(ErrNoteNotFound);
  Time at = now();
  json::Object tomb;
  tomb["id"] = id;
  tomb["deleted_at"] = FormatRFC3339Nano(at);
  if (auto st = jsonl::Append(tomb_path_, tomb, fsutil::kPrivateFileMode); !st) {
    return Fail(st.error().Wrap("memory note: tombstone"));
  }
  tombstones_[id] = at;
  // A reverse iterator's base is one element further on, hence the step first: in a, b, c with it
  // at b, it.base() is c and std::next(it).base() is b.
  notes_.erase(std::next(it).base());
  return OK();
}

}  // namespace talven::memory
