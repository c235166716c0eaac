// The workspace's content index: for every regular, non-hidden file under the
// root (hidden folders included, symbolic links never followed) its size,
// modification and change times, inode and, once computed, its SHA-256. It
// lets an upload find an identical file by looking at the files of its size
// whose stored hash is the upload's or is not known yet, so the cost of a
// duplicate check grows neither with the workspace nor with the files that
// merely share its size.
//
// Kept in an SQLite file beside the root (daemon state, outside the user's
// tree). Nothing in it is trusted on its own word:
//   - a stored hash is used only while the file's size, mtime, ctime and inode
//     still read as recorded, and only when it was taken over a second after
//     the file's last change (a write within the same clock tick leaves the
//     times unchanged); otherwise the file is hashed again. A row whose
//     settled hash differs from the upload's is not looked at: the folder
//     events below clear the hash of every file written since. (A write
//     through a shared memory map raises none until the map is let go, so
//     such a file is found once that happens or at the next walk; a hash that
//     matches is always checked on disk, so no file is ever named wrongly.);
//   - the first check after opening walks the tree once (stat only, no
//     reading) and brings every row in line with the files; rows of files that
//     are gone are dropped, new files are added without a hash until their
//     size is asked for. The daemon makes that walk in the background (Sync):
//     folder by folder, each read and stat-ed without the lock and brought in
//     line a short slice at a time under it, so uploads meanwhile do not wait
//     for the walk: a check that asks for the lock is let in before the
//     walk's next slice. They answer from what the index holds by then: the
//     folders walked so far, exact, and elsewhere the rows kept from the last
//     run, each candidate checked on disk. A file that came into a folder not
//     yet walked while the daemon was down is found once the walk gets there;
//   - from then on every folder is watched with inotify, so files added,
//     changed, renamed or removed behind the store's back (the agent's file
//     tools, the user's shell) are noticed from the kernel's event queue
//     without walking. A check applies a short queue (some hundred files'
//     changes) itself, so a small change is known at once; a bigger one (many
//     files at a time, a large folder moved in, or so many that the queue
//     overflowed and the tree must be walked again) is left to a walker
//     thread, which reads the queue a part at a time without the lock and
//     works the same short slices, and the check answers from the rows as
//     they stand meanwhile. The watches come out of the user's budget,
//     shared by every program: a tree of more folders than max_watches (or
//     one that meets the kernel's limit first) gives all of its watches
//     back, and then every check walks;
//   - a file that is not an SQLite database, or one that fails its integrity
//     check or any statement, is deleted and rebuilt from the tree. When no
//     file can be written at all the index lives in memory for this run. A
//     file of an older release (an index by size only) gains the indexes by
//     size and hash when it is opened; its rows are kept. Its write-ahead
//     log is copied into it by the walker, without the lock, rather than
//     inside a commit.
// Thread-safe: one mutex guards everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
  // would do it otherwise, in one), and returns once it is (a walk the
  // walker thread is making is waited for). For the daemon to call off the
  // request path; checks made meanwhile do not wait for it.
  Status Sync();

  // Marks the walk Sync makes as begun, so that checks made before it gets
  // going do not walk the tree themselves. For the daemon to call before it
  // serves, and then Sync off the request path.
  void BeginSync();

  // Tests only: called between the steps of a walk (Sync's, or the walker
  // thread's), without the lock, on the thread that walks.
  void SetWalkPause(std::function<void()> fn) { walk_pause_ = std::move(fn); }

 private:
  struct Stat;
  struct Listing;
  struct Change {
    bool content = false;
    bool fresh_dir = false;
  };
  // Opens the file (with check: and reads it whole for SQLite's quick
  // integrity check); a file that fails is rebuilt.
  Status OpenDb(bool check = true) REQUIRES(mu_);
  Status ResetDb() REQUIRES(mu_);
  // A walk starts: fresh watches, every folder to be read again.
  void BeginWalk() REQUIRES(mu_);
  // The walk at once, under the lock throughout.
  Status Reconcile() REQUIRES(mu_);
  // Runs the walk and the work left to it in steps until there is none, as
  // the one walker (walker_on_ set by the caller), and stands down.
  Status RunWalker() EXCLUDES(mu_);
  Status WalkInSteps() EXCLUDES(mu_);
  // Work for the walker: queued changes, folders to read, a walk to finish.
  bool Backlog() const REQUIRES(mu_);
  // Hands the backlog to the walker, starting its thread when none runs;
  // when no thread can be had, does the work here.
  Status HandOff() REQUIRES(mu_);
  // Does up to budget files' worth of the backlog under the lock held.
  Status CatchUp(size_t budget) REQUIRES(mu_);
  // Copies the write-ahead log into the file, on a connection of its own
  // and without the lock.
  void Checkpoint() const;
  // A check that waited has the lock: the walker, which lets every waiting
  // one in first, may go on once none is left.
  void Arrived() REQUIRES(mu_);
  // The walker's turn at the lock: after every check that waits for it.
  void AwaitTurn() REQUIRES(mu_);
  // One step of the sweep that ends a walk; true when it is done.
  Result<bool> SweepStep(size_t max_dirs) REQUIRES(mu_);
  Status ReconcileDir(const std::string& dir, const std::string& abs,
                      std::vector<std::string>* pending) REQUIRES(mu_);
  static Listing ListDir(const std::string& abs, size_t max_entries = SIZE_MAX);
  Status ApplyListing(const std::string& dir, const Listing& listing, size_t from, size_t to,
                      const std::set<std::string>* since) REQUIRES(mu_);
  Status Drain(bool* overflow, size_t max_bytes) REQUIRES(mu_);
  // Folder events as read from the queue, into changes_.
  void TakeEvents(std::string_view bytes, bool* overflow) REQUIRES(mu_);
  Status Refresh(const std::string& rel, bool content_changed, bool fresh_dir) REQUIRES(mu_);
  Status Purge(const std::string& rel) REQUIRES(mu_);
  // A row of rel is being written from a look taken now: the walker's read
  // of the folder in hand, taken earlier, must not undo it.
  void Touched(const std::string& rel) REQUIRES(mu_);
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
  // A walk in steps is under way: the folders still to read (outside a walk:
  // folders that came in, for the walker), the ones read, the name past
  // which the closing sweep goes on; a new walk (started over after lost
  // events, or after a reset) bumps the generation.
  bool walking_ GUARDED_BY(mu_) = false;
  std::vector<std::string> pending_ GUARDED_BY(mu_);
  std::set<std::string> visited_ GUARDED_BY(mu_);
  std::optional<std::string> swept_to_ GUARDED_BY(mu_);
  uint64_t walk_gen_ GUARDED_BY(mu_) = 0;
  // Folder events read from the queue and not applied yet, and whether more
  // are queued than a check reads itself.
  std::map<std::string, Change> changes_ GUARDED_BY(mu_);
  bool queue_left_ GUARDED_BY(mu_) = false;
  // The folder the walker has read and is bringing in line, the names whose
  // rows were written since the read, and whether it was dropped meanwhile.
  std::optional<std::string> in_hand_ GUARDED_BY(mu_);
  std::set<std::string> in_hand_since_ GUARDED_BY(mu_);
  bool in_hand_gone_ GUARDED_BY(mu_) = false;
  // One walker at a time (Sync's caller or the thread), stood down on close.
  bool walker_on_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  CondVar walker_off_;
  std::thread walker_ GUARDED_BY(mu_);
  // Checks waiting for the lock; the walker waits for none to be left.
  std::atomic<int> waiting_{0};
  // Pages in the write-ahead log after the last commit (set from SQLite's
  // hook, under the lock); the walker checkpoints past a threshold.
  std::atomic<int> wal_pages_{0};
  CondVar turn_;
  std::function<void()> walk_pause_;
  int inotify_ GUARDED_BY(mu_) = -1;         // -1: not watching
  bool watch_full_ GUARDED_BY(mu_) = false;  // a folder could not be watched
  std::unordered_map<int, std::string> wd_dir_ GUARDED_BY(mu_);
  std::map<std::string, int> dir_wd_ GUARDED_BY(mu_);
};

}  // namespace talven::workspace
