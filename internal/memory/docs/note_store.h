// The note store: the memory's short facts, one JSON line each in
// "memory/notes.jsonl"; a deletion appends a tombstone line to
// "memory/notes_tombstones.jsonl". Neither file is ever rewritten: the live
// set (notes minus tombstoned ids) is rebuilt at every start and held in
// memory, oldest first, and every change reaches the disk before it shows.
//
// Owned by the memory system; safe from any thread. One read-write lock guards
// the live list; Append releases it while its line is written, Delete holds it
// across its tombstone write. Notes never change once made, so readers share
// the stored records (NotePtr) and must not modify them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

extern const Error ErrNoteEmpty;     // "memory note: content required"
extern const Error ErrNoteTooLarge;  // "memory note too large"
extern const Error ErrNoteNotFound;  // "memory note: not found"

inline constexpr int64_t kMaxNoteSize = 8192;   // bytes of content
inline constexpr int64_t kMaxNoteSource = 200;  // bytes of source
inline constexpr int64_t kMaxNoteReturn = 200;  // most notes List or Search return

struct Note {
  std::string id;
  std::string content;  // trimmed, 1..8192 bytes
  std::string source;   // "run:<id>", "session:default", "episode:<id>"; may be empty
  Time created_at;

  // {"id","content","source" (left out when empty),"created_at"}
  json::Object ToJSON() const;
  // Decodes one line; missing keys read as empty, a wrongly typed one fails.
  static Result<Note> FromJSON(std::string_view line);
};

using NotePtr = std::shared_ptr<const Note>;

struct ScoredNote {
  NotePtr note;
  double coverage = 0;
};

struct NoteStoreOptions {
  std::shared_ptr<logger::Logger> log;  // default: the process-wide logger
  NowFunc clock;                        // default: the system clock
};

class NoteStore {
 public:
  NoteStore(const NoteStore&) = delete;
  NoteStore& operator=(const NoteStore&) = delete;

  // Adds one note (content trimmed; source cut to 200 bytes) and returns it.
  Result<NotePtr> Append(std::string_view content, std::string_view source);
  // The newest live note with exactly this id; null for none or an empty id.
  NotePtr Get(std::string_view id) const;
  bool HasSource(std::string_view source) const;
  // Same content after collapsing white space, trimming and lower-casing.
  bool HasContent(std::string_view content) const;
  // Newest first (last stored first), at most min(limit, 200).
  std::vector<NotePtr> List(int64_t limit) const;
  // Every live note, oldest first.
  std::vector<NotePtr> All() const;
  // Notes covering the query's terms, best first; without terms the newest
  // notes with coverage 0. At most min(limit, 200).
  std::vector<ScoredNote> Search(std::string_view query, int64_t limit) const;
  // Deletes the newest live note with the trimmed id; ErrNoteNotFound.
  Status Delete(std::string_view id);

  const std::string& path() const { return path_; }
  const std::string& TombPath() const { return tomb_path_; }

 private:
  friend Result<std::unique_ptr<NoteStore>> NewNoteStore(const std::string& data_dir,
                                                         NoteStoreOptions opts);
  // A live note with the forms its readers compare against.
  struct Held {
    NotePtr note;
    std::string lowered;     // content lower-cased, for Search
    std::string normalized;  // white space collapsed, trimmed, lower-cased
  };

  NoteStore(std::string dir, NoteStoreOptions opts);
  Time now() const { return clock_ ? clock_() : talven::Now(); }
  static Held MakeHeld(NotePtr n);
  Status Load() REQUIRES(mu_);
  Status LoadTombstones() REQUIRES(mu_);
  std::string NextIDLocked(Time at) REQUIRES(mu_);

  const std::string path_;
  const std::string tomb_path_;
  const std::shared_ptr<logger::Logger> log_;
  const NowFunc clock_;

  mutable SharedMutex mu_;
  std::vector<Held> notes_ GUARDED_BY(mu_);  // oldest first, file order then append order
  std::unordered_map<std::string, Time> tombstones_ GUARDED_BY(mu_);
  std::string last_id_ GUARDED_BY(mu_);
  int64_t last_seq_ GUARDED_BY(mu_) = 0;
};

// Creates "memory" under the data directory (owner only) and loads the notes. Load
// problems are logged, not returned; the only error is
// "memory note: create dir: %w".
Result<std::unique_ptr<NoteStore>> NewNoteStore(const std::string& data_dir,
                                                NoteStoreOptions opts = {});

// White-space runs to one blank, trimmed, lower-cased: the form under which
// two note texts count as the same.
std::string NormalizeNoteText(std::string_view s);

}  // namespace talven::memory
