// The vector store: the face callers use over three rooms. One unit vector
// per vector id ("episode:<id>", "note:<id>", "doc:<name>"), with an exact
// cosine search.
//
//  - the table (vector_table.h): the floats on disk, the truth;
//  - the held copy (held_vectors.h) and its search (held_search.h): every
//    row as 8-bit codes in memory, a quarter of the floats, whose intervals
//    leave few rows to be scored exactly from the table;
//  - the mirror (vector_mirror.h): the held copy as a side file beside the
//    database ("vectors.mirror"), written whole and atomically when the
//    store closes after changes (and once after it had to be made from the
//    table), stamped with the table's count of writes and epoch.
//
// An open whose mirror is a regular file of the stamp the table has now,
// whose checksum holds and whose rows are as many as the table's maps it
// and reads only the ids; the codes are paged in by the first search. Any
// other open (no file, another stamp, damage, a pipe or anything else at
// its path, a failure of any kind while it is read) reads every row's
// floats once and saves the file again, then moves its codes into that
// file and gives back the memory the read used, so either open leaves the
// same resident size. With background loading the store opens at once and
// says it is loading until the rows are in; a load that fails leaves the
// store without rows (semantic search finds nothing), never the process
// ended.
//
// Owned by the vector index. Safe from any thread: a read-write lock guards
// the held copy (searches read it; Upsert and Prune change it only after
// their table work), a mutex serialises the table's connection, and one
// more serialises the writers with the saving of the mirror, so a saved
// mirror is the table as of its stamp. A search never holds both of the
// first two: it copies its candidates out of the held copy first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/logger/logger.h"

namespace talven::sidefile {
struct Stamp;
}

namespace talven::memory {

struct HeldVectors;  // held_vectors.h: the held copy
class VectorTable;   // vector_table.h: the floats on disk

// One row a search found: its vector id and score.
struct VecHit {
  std::string id;
  double score = 0;
};

struct VectorStoreOptions {
  // Loads the rows on a thread of its own: the store opens at once and is
  // Loading() until they are in (searches find nothing meanwhile; writes
  // and snapshots wait). A refused thread loads them in the open instead.
  bool load_in_background = false;
  // Tests only: runs on the loading thread before it loads.
  std::function<void()> before_load;
};

class VectorStore {
 public:
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // True while the rows are still being loaded in the background.
  bool Loading() const;
  // Returns once no load runs; what the load ended with (an error leaves
  // the store without rows).
  Status WaitLoaded() const;

  // Writes the vector at unit length, then holds it.
  Status Upsert(const std::string& id, const std::string& model, const std::string& hash,
                std::vector<float> vector);
  // id -> hash of every held row of the model.
  std::unordered_map<std::string, std::string> Snapshot(std::string_view model) const;
  struct Counts {
    int64_t total = 0;
    int64_t model = 0;  // rows of the model asked for; 0 for an empty name
  };
  Counts Stats(std::string_view model) const;
  // Deletes every row of another model and every row of the model not in
  // live (100 ids per statement); returns the number removed.
  Result<int64_t> Prune(std::string_view model, const std::unordered_set<std::string>& live);
  // The rows of the model closest to query (same dimension, dot product > 0),
  // score min(product, 1), best first, equal scores by ascending id.
  std::vector<VecHit> Search(std::string_view model, const std::vector<float>& query,
                             int top_k) const;
  // Rows the last search read back from the table (tests and benchmarks).
  int64_t LastRescored() const { return last_rescored_.load(std::memory_order_relaxed); }
  // Stops a load still running, saves the mirror when it changed, closes
  // the database. Safe twice.
  Status Close();

 private:
  friend Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                              std::shared_ptr<logger::Logger> log,
                                                              VectorStoreOptions opts);

  VectorStore(std::unique_ptr<VectorTable> table, std::shared_ptr<logger::Logger> log,
              std::string mirror_path);
  // Loads the held copy (from the mirror, or else from the table) and
  // installs it; true when it was made from the table. Whatever fails,
  // throws included, comes back as an error.
  Result<bool> Load() EXCLUDES(mu_, db_mu_, write_mu_);
  Result<bool> LoadOrThrow() EXCLUDES(mu_, db_mu_, write_mu_);
  // The mirror's copy when it stands for the table; none (the reason
  // logged) when it cannot be used.
  std::optional<HeldVectors> FromMirror(const sidefile::Stamp& stamp) EXCLUDES(db_mu_);
  Result<HeldVectors> FromTable() EXCLUDES(db_mu_);
  // Saves a copy made from the table, so that the next open need not read
  // it, and moves the codes into the saved file.
  void SaveMadeMirror() EXCLUDES(mu_, db_mu_, write_mu_);
  void StartLoad(std::function<void()> before) EXCLUDES(load_mu_);
  void FinishLoad(const Result<bool>& made) EXCLUDES(load_mu_);
  // Writes the mirror file, stamped as the table stands; with adopt, the
  // held codes then lie in it. Whatever fails, throws included, comes back
  // as an error.
  Status SaveMirror(bool adopt, const std::function<bool()>& stopped) REQUIRES(write_mu_)
      EXCLUDES(mu_, db_mu_);
  Status SaveMirrorOrThrow(bool adopt, const std::function<bool()>& stopped) REQUIRES(write_mu_)
      EXCLUDES(mu_, db_mu_);
  bool Stopping() const { return stop_load_.load(); }

  mutable Mutex db_mu_;
  const std::unique_ptr<VectorTable> table_ PT_GUARDED_BY(db_mu_);
  std::shared_ptr<logger::Logger> log_;
  const std::string mirror_path_;

  // Held by Upsert and Prune for their whole work and by SaveMirror.
  Mutex write_mu_;
  bool dirty_ GUARDED_BY(write_mu_) = false;  // changed since loaded or saved
  // The held copy stands for the table (a load completed, and no write to
  // the table was left without its change to the copy): it may be saved.
  bool saveable_ GUARDED_BY(write_mu_) = false;
  // A save the stop cut short: not tried again at close.
  bool save_cut_ GUARDED_BY(write_mu_) = false;

  mutable SharedMutex mu_;
  const std::unique_ptr<HeldVectors> held_ PT_GUARDED_BY(mu_);
  mutable std::atomic<int64_t> last_rescored_{0};

  mutable Mutex load_mu_;
  mutable CondVar load_done_;
  bool loading_ GUARDED_BY(load_mu_) = false;
  Status load_status_ GUARDED_BY(load_mu_);
  std::thread loader_ GUARDED_BY(load_mu_);
  std::atomic<bool> stop_load_{false};
};

// Opens or creates the database and loads the held copy. Errors: "vector
// store: create dir: %w", "vector store: open: %w", "vector store: init
// schema: %w", "vector store: load: %w" (a load in the background reports
// through WaitLoaded instead).
Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                     std::shared_ptr<logger::Logger> log,
                                                     VectorStoreOptions opts = {});

}  // namespace talven::memory
