// The content index's rows: one per regular, non-hidden file under the
// workspace root (folder, name, size, modification and change times, inode,
// and once known its SHA-256 with the time the hash was taken), in the
// SQLite file beside the root, with indexes by size and hash and by size
// among the rows whose hash is unsure.
//
// A file that is not an SQLite database, or one that fails its integrity
// check, is deleted and made anew; when no file can be written at all the
// rows live in memory for this run. A file of an older release (an index by
// size only) gains the indexes by size and hash when it is opened; its rows
// are kept. SQLite's own checkpoint of the write-ahead log, which would run
// inside a commit, is left out: the owner makes it (Checkpoint) on a
// connection of its own when CheckpointDue says so.
//
// Owned by the content index, which serialises every call; not safe for
// concurrent use on its own. The static members open connections of their
// own and may be called at any time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/workspace/listing.h"
#include "pkg/base/error.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::workspace {

// A row an upload of some size and hash may be a copy of.
struct Candidate {
  std::string rel;
  FileStat st;
  std::string hash;  // empty: none taken yet
  int64_t hashed_ns = 0;
};

class FileRows {
 public:
  explicit FileRows(std::string path);
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;

  // Opens the file; with check, reads it whole for SQLite's quick integrity
  // check. A file that fails is made anew (unless another connection holds
  // it: Busy); with nowhere to keep one, the rows are held in memory.
  Status Open(bool check);
  // Deletes the file and opens a new one.
  Status Reset();
  bool is_open() const { return db_ != nullptr; }
  // The open file passed SQLite's quick check (or was made anew).
  bool is_checked() const { return checked_; }
  void set_checked() { checked_ = true; }

  Result<sqlite::SqliteTx> Begin();

  // The row of dir/name as stat saw it; its hash is kept only when the file
  // reads as recorded and content_changed is false.
  Status Upsert(const std::string& dir, const std::string& name, const FileStat& st,
                bool content_changed);
  // The row of rel with its hash, taken at hashed_ns.
  Status Record(const std::string& rel, const FileStat& st, const std::string& sum,
                int64_t hashed_ns);
  // Drops the row of rel and every row below it.
  Status Purge(const std::string& rel);
  // Brings the rows of dir named within the listing's files [from, to) in
  // line with them: the first slice also covers every name before its
  // files, the last every name after. Rows of the names in keep are left as
  // they are.
  Status Align(const std::string& dir, const Listing& listing, size_t from, size_t to,
               const std::set<std::string>* keep);
  // Drops the rows of folders not in visited, going through the folders of
  // the table in name order past *swept_to (none: from the first), at most
  // max_dirs of them, and moves *swept_to on. True once past the last.
  Result<bool> Sweep(const std::set<std::string>& visited, std::optional<std::string>* swept_to,
                     size_t max_dirs);

  // The rows of that size whose hash is sum.
  Result<std::vector<Candidate>> Claimed(const std::string& sum, int64_t size);
  // At most limit rows of that size whose hash is unsure (none taken, or
  // taken within a second of the change recorded), in the order of folder
  // and name, past the row of after when there is one.
  Result<std::vector<Candidate>> Unsure(int64_t size, const std::optional<std::string>& after,
                                        size_t limit);
  // Sets the hash of rel, taken at hashed_ns, where its row still reads as
  // st: a row changed since the file was read is left as it is.
  Status SetHash(const std::string& rel, const FileStat& st, const std::string& sum,
                 int64_t hashed_ns);

  // Pages have gathered in the write-ahead log since the last checkpoint;
  // the caller makes one (Checkpoint) and says so (CheckpointTaken).
  bool CheckpointDue() const;
  void CheckpointTaken();

  // SQLite's quick integrity check of the file at path, on a connection of
  // its own.
  static Status CheckFile(const std::string& path);
  // Copies the write-ahead log of the file at path into it, on a connection
  // of its own; waits for nobody.
  static void Checkpoint(const std::string& path);
  // Another connection holds the file: nothing wrong with it.
  static bool Busy(const Error& e);

 private:
  const std::string path_;
  std::unique_ptr<sqlite::SqliteDB> db_;
  bool checked_ = false;
  // Pages in the write-ahead log after the last commit, from SQLite's hook.
  int wal_pages_ = 0;
};

}  // namespace talven::workspace
