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
// Owned by the vector index. Safe from any thread: a read-write lock guards
// the mirror (searches read it; Upsert and Prune change it only after their
// database work), and a mutex serialises the database connection. A search
// never holds both: it copies its candidates out of the mirror first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

class VectorStore {
 public:
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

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
  Status Close();

 private:
  friend Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                              std::shared_ptr<logger::Logger> log);
  // The rows of one model and dimension: slot s holds its codes at
  // codes[s * dim, (s + 1) * dim) and its scale and code sum at forms[s].
  struct Segment {
    std::string model;
    uint32_t dim = 0;
    std::vector<int8_t> codes;
    std::vector<RowCode> forms;
    std::vector<const std::string*> ids;  // the id of each slot
  };
  // A row that may belong to the answer, with the top of its interval.
  struct Pending {
    double upper;
    std::string id;
  };
  struct Row {
    uint32_t seg;
    uint32_t slot;
    std::string hash;
  };

  VectorStore(std::unique_ptr<sqlite::SqliteDB> db, std::shared_ptr<logger::Logger> log)
      : db_(std::move(db)), log_(std::move(log)) {}
  Status Load() EXCLUDES(mu_, db_mu_);
  uint32_t SegmentLocked(const std::string& model, uint32_t dim) REQUIRES(mu_);
  void WriteSlotLocked(Segment& sg, uint32_t slot, const float* v) REQUIRES(mu_);
  std::vector<Pending> CandidatesLocked(const Segment& sg, const std::vector<float>& query,
                                        size_t k) const REQUIRES_SHARED(mu_);
  std::vector<VecHit> Rescore(std::string_view model, const std::vector<float>& query,
                              std::vector<Pending> cands, size_t k) const EXCLUDES(mu_, db_mu_);
  void SetRowLocked(const std::string& id, const std::string& model, const std::string& hash,
                    const std::vector<float>& vec) REQUIRES(mu_);
  void FreeSlotLocked(const Row& r) REQUIRES(mu_);

  mutable Mutex db_mu_;
  const std::unique_ptr<sqlite::SqliteDB> db_ PT_GUARDED_BY(db_mu_);
  std::shared_ptr<logger::Logger> log_;

  mutable SharedMutex mu_;
  std::unordered_map<std::string, Row> rows_ GUARDED_BY(mu_);
  std::vector<Segment> segs_ GUARDED_BY(mu_);
  mutable std::atomic<int64_t> last_rescored_{0};
};

// Opens or creates the database and loads the mirror. Errors: "vector store:
// create dir: %w", "vector store: open: %w", "vector store: init schema: %w",
// "vector store: load: %w".
Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                     std::shared_ptr<logger::Logger> log);

}  // namespace talven::memory
