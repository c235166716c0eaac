// The workspace's content index: for every regular, non-hidden file under the
// root (hidden folders included, symbolic links never followed) its size,
// modification and change times, inode and, once computed, its SHA-256. It
// lets an upload find an identical file by looking at the files of its size
// only, so the cost of a duplicate check does not grow with the workspace.
//
// Kept in an SQLite file beside the root (daemon state, outside the user's
// tree). Nothing in it is trusted on its own word:
//   - a stored hash is used only while the file's size, mtime, ctime and inode
//     still read as recorded, and only when it was taken over a second after
//     the file's last change (a write within the same clock tick leaves the
//     times unchanged); otherwise the file is hashed again;
//   - the first check after opening walks the tree once (stat only, no
//     reading) and brings every row in line with the files; rows of files that
//     are gone are dropped, new files are added without a hash until their
//     size is asked for. The daemon makes that walk in the background (Sync):
//     folder by folder, each read without the lock and brought in line a
//     slice at a time under it, so uploads meanwhile do not wait for the
//     walk. They answer from what the index holds by then: the folders walked
//     so far, exact, and elsewhere the rows kept from the last run, each
//     candidate checked on disk as always. A file that came into a folder
//     not yet walked while the daemon was down is found once the walk gets
//     there;
//   - from then on every folder is watched with inotify, so files added,
//     changed, renamed or removed behind the store's back (the agent's file
//     tools, the user's shell) are noticed from the kernel's event queue
//     without walking; when the queue overflows the index walks again. The
//     watches come out of the user's budget, shared by every program: a
//     tree of more folders than max_watches (or one that meets the kernel's
//     limit first) gives all of its watches back, and then every check walks;
//   - a file that is not an SQLite database, or one that fails its integrity
//     check or any statement, is deleted and rebuilt from the tree. When no
//     file can be written at all the index lives in memory for this run.
// Thread-safe: one mutex guards everything.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/os.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::workspace {

// SHA-256, lower-case hex, of at most kMaxUploadSize bytes read from f; false
// on a read error.
bool HashFile(os::File& f, std::string* sum);

// The most folders the index watches; a larger tree is walked at each check.
inline constexpr size_t kMaxWatches = 1024;

class ContentIndex {
 public:
  // root: the workspace root; db_path: the index file. Never fails: problems
  // with the file are dealt with on first use.
  ContentIndex(std::string root, std::string db_path, size_t max_watches = kMaxWatches);
  ~ContentIndex();
  ContentIndex(const ContentIndex&) = delete;
  ContentIndex& operator=(const ContentIndex&) = delete;

  // The path of the first file in walk order (depth first, names in byte
  // order) whose size is size and whose content hashes to sum; nullopt when
  // there is none. An error when the index could not be used at all (the
  // caller then walks the tree itself).
  Result<std::optional<std::string>> Find(const std::string& sum, int64_t size);

  // Records the file the store has just moved to rel, whose hash is known.
  void Added(const std::string& rel, const std::string& sum);

  // Brings the index in line with the tree now, in steps (the first check
  // would do it otherwise, in one). For the daemon to call off the request
  // path; checks made meanwhile do not wait for it.
  Status Sync();

  // Marks the walk Sync makes as begun, so that checks made before it gets
  // going do not walk the tree themselves. For the daemon to call before it
  // serves, and then Sync off the request path.
  void BeginSync();

  // Tests only: called between the steps of Sync's walk, without the lock.
  void SetWalkPause(std::function<void()> fn) { walk_pause_ = std::move(fn); }

 private:
  struct Stat;
  struct Listing;
  // Opens the file (with check: and reads it whole for SQLite's quick
  // integrity check); a file that fails is rebuilt.
  Status OpenDb(bool check = true) REQUIRES(mu_);
  Status ResetDb() REQUIRES(mu_);
  // A walk starts: fresh watches, every folder to be read again.
  void BeginWalk() REQUIRES(mu_);
  // The walk at once, under the lock throughout.
  Status Reconcile() REQUIRES(mu_);
  // Sync's walk, in steps.
  Status WalkInSteps();
  // One step of the sweep that ends a walk; true when it is done.
  Result<bool> SweepStep(size_t max_dirs) REQUIRES(mu_);
  Status ReconcileTree(const std::string& rel) REQUIRES(mu_);
  Status ReconcileDir(const std::string& dir, const std::string& abs,
                      std::vector<std::string>* pending) REQUIRES(mu_);
  static Listing ListDir(const std::string& abs);
  Status ApplyListing(const std::string& dir, const Listing& listing, size_t from, size_t to,
                      bool fresh) REQUIRES(mu_);
  Status Drain(bool* overflow) REQUIRES(mu_);
  Status Refresh(const std::string& rel, bool content_changed, bool fresh_dir) REQUIRES(mu_);
  Status Purge(const std::string& rel) REQUIRES(mu_);
  Status Upsert(const std::string& dir, const std::string& name, const Stat& st,
                bool content_changed) REQUIRES(mu_);
  Status Verified(const std::string& rel, const Stat& st, const std::string& sum, int64_t hashed_ns)
      REQUIRES(mu_);
  Result<std::optional<std::string>> Lookup(const std::string& sum, int64_t size) REQUIRES(mu_);
  void Watch(const std::string& dir, const std::string& abs) REQUIRES(mu_);
  void StopWatching() REQUIRES(mu_);
  std::string Abs(const std::string& rel) const;

  Mutex mu_;
  std::string root_;
  std::string db_path_;
  const size_t max_watches_;
  std::unique_ptr<sqlite::SqliteDB> db_ GUARDED_BY(mu_);
  bool synced_ GUARDED_BY(mu_) = false;   // one full walk done since the watches were set
  bool checked_ GUARDED_BY(mu_) = false;  // the open file passed SQLite's quick check
  // Sync's walk is under way: the folders still to read, the ones read, the
  // name past which the closing sweep goes on; a new walk (started over
  // after lost events, or after a reset) bumps the generation.
  bool walking_ GUARDED_BY(mu_) = false;
  std::vector<std::string> pending_ GUARDED_BY(mu_);
  std::set<std::string> visited_ GUARDED_BY(mu_);
  std::optional<std::string> swept_to_ GUARDED_BY(mu_);
  uint64_t walk_gen_ GUARDED_BY(mu_) = 0;
  std::function<void()> walk_pause_;
  int inotify_ GUARDED_BY(mu_) = -1;         // -1: not watching
  bool watch_full_ GUARDED_BY(mu_) = false;  // a folder could not be watched
  std::unordered_map<int, std::string> wd_dir_ GUARDED_BY(mu_);
  std::map<std::string, int> dir_wd_ GUARDED_BY(mu_);
};

}  // namespace talven::workspace
