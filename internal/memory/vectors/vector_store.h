// The vector store: table memory_vectors in "memory/vectors.db", one unit
// vector per vector id ("episode:<id>", "note:<id>", "doc:<name>"), with an
// exact cosine search.
//
// The floats stay on disk. Memory holds an 8-bit mirror of every row (a code
// per component and a scale per row, vector_kernel.h): a quarter of the
// floats. A search scans the mirror, across threads in slices when the model
// has many rows; each code row gives an interval that surely holds the row's
// exact score, so every row whose interval lies below the k-th best lower end
// is out. The rest are read back from the database best upper end first and
// scored exactly with the floats, until the next upper end falls below the
// k-th exact score. The answer is the one an exact scan over every float row
// gives: the same ids, order and scores.
//
// The mirror is kept in a file beside the database ("vectors.mirror"),
// written whole and atomically when the store closes after changes (and once
// after it had to be made from the table), stamped with a count of the
// table's writes that triggers keep in the database itself. An open whose
// stamp still matches maps the file and reads only the ids; the codes are
// paged in by the first search. Any other open (no file, another stamp: a
// crash after changes, a write from outside, a database without the count)
// reads every row's floats once, as the mirror used to be made at every
// open, and saves the file again. With background loading the store opens
// at once and says it is loading until the rows are in.
//
// Owned by the vector index. Safe from any thread: a read-write lock guards
// the mirror (searches read it; Upsert and Prune change it only after their
// database work), a mutex serialises the database connection, and one more
// serialises the writers with the saving of the mirror, so a saved mirror
// is the table as of its stamp. A search never holds both of the first two:
// it copies its candidates out of the mirror first.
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

#include "internal/memory/vectors/vector_kernel.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/logger/logger.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::memory {

struct VecHit {
  std::string id;
  double score = 0;
};

// Scales v to unit length by the float nearest to 1/sqrt(sum of squares),
// the sum taken in doubles; a zero vector stays as it is.
void NormalizeVec(std::vector<float>* v);
// Little-endian IEEE 754 single-precision components, in order.
std::string EncodeVec(const std::vector<float>& v);
// Nothing for an empty blob or one whose length is not a multiple of 4.
std::vector<float> DecodeVec(std::string_view blob);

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

  // Writes the vector at unit length, then mirrors it.
  Status Upsert(const std::string& id, const std::string& model, const std::string& hash,
                std::vector<float> vector);
  // id -> hash of every mirrored row of the model.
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
  // Rows the last search read back from the database (tests and benchmarks).
  int64_t LastRescored() const { return last_rescored_.load(std::memory_order_relaxed); }
  // Stops a load still running, saves the mirror when it changed, closes
  // the database. Safe twice.
  Status Close();

 private:
  friend Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                              std::shared_ptr<logger::Logger> log,
                                                              VectorStoreOptions opts);
  // The rows of one model and dimension, slot by slot: the codes of slot s
  // at CodeAt(s) (dim of them), its scale and code sum at FormAt(s). Slots
  // below base_rows lie in the mapped mirror file (mapped privately: what
  // is written there stays in this process), the others in the vectors.
  struct Segment {
    std::string model;
    uint32_t dim = 0;
    int8_t* base_codes = nullptr;
    RowCode* base_forms = nullptr;
    size_t base_rows = 0;
    std::vector<int8_t> codes;
    std::vector<RowCode> forms;
    std::vector<const std::string*> ids;  // the id of each slot

    size_t size() const { return ids.size(); }
    int8_t* CodeAt(size_t slot) {
      return slot < base_rows ? base_codes + slot * dim : codes.data() + (slot - base_rows) * dim;
    }
    RowCode& FormAt(size_t slot) {
      return slot < base_rows ? base_forms[slot] : forms[slot - base_rows];
    }
    const int8_t* CodeAt(size_t slot) const { return const_cast<Segment*>(this)->CodeAt(slot); }
    const RowCode& FormAt(size_t slot) const { return const_cast<Segment*>(this)->FormAt(slot); }
    // Room for one more slot at the end (its id pushed by the caller), or
    // the last one given back (after its id was popped).
    void Grow();
    void ShrinkLast();
  };
  struct Row {
    uint32_t seg;
    uint32_t slot;
    std::string hash;
  };
  class Mapping;
  // A whole mirror as loaded, before it is installed.
  struct Mirror {
    std::unordered_map<std::string, Row> rows;
    std::vector<Segment> segs;
    std::unique_ptr<Mapping> map;
  };
  // The table's count of writes, and the token naming the database it counts.
  struct Stamp {
    int64_t writes = -1;
    std::string epoch;
    bool operator==(const Stamp&) const = default;
  };
  // A row that may belong to the answer, with the top of its interval.
  struct Pending {
    double upper;
    std::string id;
  };

  VectorStore(std::unique_ptr<sqlite::SqliteDB> db, std::shared_ptr<logger::Logger> log,
              std::string mirror_path);
  // Loads the mirror (from its file, or else from the table) and installs
  // it; true when it was made from the table.
  Result<bool> Load() EXCLUDES(mu_, db_mu_, write_mu_);
  // Saves a mirror made from the table, so that the next open need not read it.
  void SaveMadeMirror() EXCLUDES(mu_, db_mu_, write_mu_);
  void StartLoad(std::function<void()> before) EXCLUDES(load_mu_);
  Result<Stamp> ReadStamp() EXCLUDES(db_mu_);
  // The mirror file when its stamp is the one given; none (the reason
  // logged) when it cannot be used.
  std::optional<Mirror> ReadMirrorFile(const Stamp& stamp) const;
  Status LoadTable(Mirror* out) EXCLUDES(db_mu_);
  // Writes the mirror file, stamped as the table stands.
  Status SaveMirror() REQUIRES(write_mu_) EXCLUDES(mu_, db_mu_);
  static uint32_t SegmentOf(std::vector<Segment>& segs, const std::string& model, uint32_t dim);
  static void SetRow(Mirror& m, const std::string& id, const std::string& model,
                     const std::string& hash, const std::vector<float>& vec);
  static void FreeSlot(std::unordered_map<std::string, Row>& rows, std::vector<Segment>& segs,
                       const Row& r);
  std::vector<Pending> CandidatesLocked(const Segment& sg, const std::vector<float>& query,
                                        size_t k) const REQUIRES_SHARED(mu_);
  std::vector<VecHit> Rescore(std::string_view model, const std::vector<float>& query,
                              std::vector<Pending> cands, size_t k) const EXCLUDES(mu_, db_mu_);

  mutable Mutex db_mu_;
  const std::unique_ptr<sqlite::SqliteDB> db_ PT_GUARDED_BY(db_mu_);
  std::shared_ptr<logger::Logger> log_;
  const std::string mirror_path_;

  // Held by Upsert and Prune for their whole work and by SaveMirror.
  Mutex write_mu_;
  bool dirty_ GUARDED_BY(write_mu_) = false;  // changed since loaded or saved
  // The mirror stands for the table (a load completed, and no write to the
  // table was left without its change to the mirror): it may be saved.
  bool saveable_ GUARDED_BY(write_mu_) = false;

  mutable SharedMutex mu_;
  Mirror mirror_ GUARDED_BY(mu_);
  mutable std::atomic<int64_t> last_rescored_{0};

  mutable Mutex load_mu_;
  mutable CondVar load_done_;
  bool loading_ GUARDED_BY(load_mu_) = false;
  Status load_status_ GUARDED_BY(load_mu_);
  std::thread loader_ GUARDED_BY(load_mu_);
  std::atomic<bool> stop_load_{false};
};

// Opens or creates the database and loads the mirror. Errors: "vector store:
// create dir: %w", "vector store: open: %w", "vector store: init schema: %w",
// "vector store: load: %w" (a load in the background reports through
// WaitLoaded instead).
Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                     std::shared_ptr<logger::Logger> log,
                                                     VectorStoreOptions opts = {});

}  // namespace talven::memory
