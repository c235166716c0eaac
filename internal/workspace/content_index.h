// The workspace's content index: tells an upload whether its content is in
// the workspace already, without reading the tree. It looks only at the
// files of the upload's size whose stored hash is the upload's or is not
// known yet, so the cost of a check grows neither with the workspace nor
// with the files that merely share its size. The rows it keeps, one per
// file, and how their file stays sound are the rows' own (file_rows.h).
//
// The check is best effort and bounded: it looks at the tree and the files
// for a tenth of a second at most (kCheckBudget), and then only at the rows
// that claim the upload's hash (one of them read at most). The files of the
// upload's size it had no time to read are hashed by the walker thread,
// outside any request; hashes once made are kept. Until then a copy among
// those files goes unnoticed, and the upload is stored as new content.
//
// Nothing in the rows is trusted on its own word:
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
//     reading; as far as its time goes, and the walker the rest) and
//     brings every row in line with the files; rows of files that
//     are gone are dropped, new files are added without a hash until their
//     size is asked for. The daemon makes that walk in the background (Sync):
//     folder by folder, each read and stat-ed without the lock and brought in
//     line a short slice at a time under it, so uploads meanwhile do not wait
//     for the walk: a check that asks for the lock is let in before the
//     walk's next slice. They answer from what the index holds by then: the
//     folders walked so far, exact, and elsewhere the rows kept from the last
//     run, each candidate checked on disk. A file that came into a folder not
//     yet walked while the daemon was down is found once the walk gets there;
//   - from then on every folder is watched (folder_watch.h), so files added,
//     changed, renamed or removed behind the store's back (the agent's file
//     tools, the user's shell) are noticed from the kernel's event queue
//     without walking. A check applies a short queue (some hundred files'
//     changes) itself, so a small change is known at once; a bigger one (many
//     files at a time, a large folder moved in, or so many that the queue
//     overflowed and the tree must be walked again) is left whole to a
//     walker thread, which reads the queue a part at a time without the
//     lock and works the same short slices, and the check answers from the
//     rows as they stand meanwhile. The walker gives the request of each
//     check a head start (50 ms) before its next step (its writes would slow
//     down the sync of the upload's memory document), and then works as
//     long before it gives way again. A tree of more folders than
//     max_watches (or one that meets the kernel's limit first) is not
//     watched, and then every check walks it as the first one does;
//   - a statement that fails on rows that opened sound means their file can
//     no longer be trusted: the index drops them and starts over from the
//     tree, once. The rows' write-ahead log is copied into their file by the
//     walker, without the lock.
//
// The face over four rooms: the rows (file_rows.h), the folder watch
// (folder_watch.h), where the walk stands (walk_state.h) and what a look at
// the tree tells (listing.h); how far a check may go is a value of its own
// (duplicate_check.h). One mutex guards the rooms; checks take it
// through a waiters-first turn (pkg/base/waiters_first.h), so the walker,
// which begins each of its steps with that turn, lets every waiting check in
// first. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/workspace/duplicate_check.h"
#include "internal/workspace/walk_state.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/os.h"
#include "pkg/base/waiters_first.h"

namespace talven::workspace {

class FileRows;
class FolderWatch;
struct Candidate;

// SHA-256, lower-case hex, of at most kMaxUploadSize (workspace.h) bytes read
// from f; false on a read error.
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
  // order) whose size is size and whose content hashes to sum, among those
  // the check had time to look at; nullopt when there is none. An error
  // when the index could not be used at all (the caller then walks the tree
  // itself, for as long).
  Result<std::optional<std::string>> Find(const std::string& sum, int64_t size);

  // Records the file the store has just moved to rel, whose hash is known.
  void Added(const std::string& rel, const std::string& sum);

  // Brings the index in line with the tree now, in steps (the first check
  // would begin it otherwise), and returns once it is and the files checks
  // had no time to read are hashed (work the walker thread is doing is
  // waited for). For the daemon to call off the request path; checks made
  // meanwhile do not wait for it.
  Status Sync();

  // Marks the walk Sync makes as begun, so that checks made before it gets
  // going do not walk the tree themselves. For the daemon to call before it
  // serves, and then Sync off the request path.
  void BeginSync();

  // The clock a check's time (kCheckBudget) is counted on.
  SteadyTime Clock() const { return clock_ ? clock_() : SteadyClock::now(); }

 private:
  friend class IndexPeer;  // content_index_test_peer.h
  struct Step;

  // A check: brings the rows in line as far as a check does by the
  // deadline, then looks up.
  Result<std::optional<std::string>> Check(const std::string& sum, int64_t size) REQUIRES(mu_);
  Result<std::optional<std::string>> Lookup(DuplicateCheck& check) REQUIRES(mu_);
  // The rows a check looks at, in walk order.
  Result<std::vector<Candidate>> Candidates(const DuplicateCheck& check) REQUIRES(mu_);
  // Whether the file of a candidate holds the upload's content, as far as
  // its row, its stat and (with may_read) the file itself tell; *read: the
  // file was read.
  enum class Seen { kOther, kSame, kUnread };
  Result<Seen> LookAt(const Candidate& c, const std::string& sum, int64_t size, bool may_read,
                      bool* read) REQUIRES(mu_);
  // The rows dropped and made anew, to be walked again.
  Status Reset() REQUIRES(mu_);
  // A walk starts: fresh watches, every folder to be read again.
  void BeginWalk() REQUIRES(mu_);
  // The walk from the start, under the lock: whole, or with until only as
  // far as a check goes by then (the rest is the walker's, as a walk under
  // way).
  Status Reconcile(std::optional<SteadyTime> until = std::nullopt) REQUIRES(mu_);
  // Reads the folder event queue when it is short; a longer one is left to
  // the walker.
  void ReadQueue(bool* overflow) REQUIRES(mu_);
  // Does up to budget files' worth of the queued changes and, outside a
  // walk, of the folders that came in, under the lock held.
  Status CatchUp(size_t budget) REQUIRES(mu_);
  // Applies queued changes until *used reaches budget (counting one each),
  // in the caller's transaction.
  Status RefreshQueued(size_t budget, size_t* used) REQUIRES(mu_);
  // Work for the walker: queued changes, folders to read, a walk to finish,
  // a checkpoint.
  bool Backlog() const REQUIRES(mu_);
  // Hands the backlog to the walker, starting its thread when none runs;
  // when no thread can be had, does the work here.
  Status HandOff() REQUIRES(mu_);

  // The walker: runs the walk and the work left to it in steps until there
  // is none, as the one walker (walker_on_ set by the caller), and stands
  // down.
  Status RunWalker() EXCLUDES(mu_);
  Status WalkInSteps() EXCLUDES(mu_);
  // Its steps. The first opens the rows and checks their file beside them;
  // NextStep, under the lock, does the short work and names the longer one,
  // which runs without the lock and takes it again only for its results.
  Status OpenForWalk() EXCLUDES(mu_);
  void GiveWay(SteadyTime* busy_until) EXCLUDES(mu_);
  Step NextStep() EXCLUDES(mu_);
  Step HashStep() REQUIRES(mu_);
  void TakeQueuePart(uint64_t gen, int fd) EXCLUDES(mu_);
  Status WalkFolder(const std::string& dir, uint64_t gen) EXCLUDES(mu_);
  Status HashRows(const std::vector<Candidate>& rows) EXCLUDES(mu_);

  // Looks at rel again and records what is there now.
  Status Refresh(const std::string& rel, bool content_changed, bool fresh_dir) REQUIRES(mu_);
  // Drops the rows of rel and below and stops watching the folders there.
  Status Purge(const std::string& rel) REQUIRES(mu_);
  Status Record(const std::string& rel, const FileStat& st, const std::string& sum,
                int64_t hashed_ns) REQUIRES(mu_);
  std::string Abs(const std::string& rel) const;

  Mutex mu_;
  const std::string root_;
  const std::string db_path_;
  const std::unique_ptr<FileRows> rows_ PT_GUARDED_BY(mu_);
  const std::unique_ptr<FolderWatch> watch_ PT_GUARDED_BY(mu_);
  WalkState walk_ GUARDED_BY(mu_);
  // Checks go before the walker's next step.
  WaitersFirst turn_;
  // One walker at a time (Sync's caller or the thread), stood down on close.
  bool walker_on_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  // Until when the request of the last check has the disk to itself.
  SteadyTime quiet_until_ GUARDED_BY(mu_);
  CondVar walker_off_;
  CondVar closed_;  // closing_ was set
  std::thread walker_ GUARDED_BY(mu_);
  // What tests stand in for the clock and call between the walker's steps
  // (content_index_test_peer.h); set before the index is used.
  std::function<SteadyTime()> clock_;
  std::function<void()> walk_pause_;
};

}  // namespace talven::workspace
