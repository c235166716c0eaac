// The vector table: memory_vectors in "memory/vectors.db", one unit vector
// per vector id as little-endian float32 components, with the model that
// made it and the hash of the text it was made from; and beside it the
// count of the table's writes (sidefile's counter: triggers raise it on
// every write, by any connection) that stamps the mirror file.
//
// The floats are the truth the store's answers are measured by: a search's
// candidates are scored exactly from here.
//
// Owned by the vector store, which serialises every call (one connection);
// not safe for concurrent use on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sidefile/side_file.h"
#include "pkg/base/error.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::memory {

// Scales v to unit length by the float nearest to 1/sqrt(sum of squares),
// the sum taken in doubles; a zero vector stays as it is.
void NormalizeVec(std::vector<float>* v);
// Little-endian IEEE 754 single-precision components, in order.
std::string EncodeVec(const std::vector<float>& v);
// Nothing for an empty blob or one whose length is not a multiple of 4.
std::vector<float> DecodeVec(std::string_view blob);

// One row as read back.
struct TableRow {
  std::string id, model, hash;
  std::vector<float> vec;
};

class VectorTable {
 public:
  // Opens or creates the database at path (its folder made when missing).
  // Errors: "create dir: %w", "open: %w", "init schema: %w".
  static Result<std::unique_ptr<VectorTable>> Open(const std::string& path);
  VectorTable(const VectorTable&) = delete;
  VectorTable& operator=(const VectorTable&) = delete;

  Status Upsert(const std::string& id, const std::string& model, const std::string& hash,
                const std::vector<float>& unit);
  // Deletes the rows of the ids, kDeleteBatch a statement; *deleted counts
  // the ids of the statements that went through (also on failure).
  Status Delete(const std::vector<std::string>& ids, size_t* deleted);
  // Calls row() for every well-formed row and bad(id) for each row that is
  // not (no id or model, a blob of no floats or not of its dimension);
  // stops with ErrStopped once stopped() says so (asked every 4096 rows).
  Status Scan(const std::function<void(TableRow&&)>& row,
              const std::function<void(std::string&&)>& bad, const std::function<bool()>& stopped);
  // The vector of id when it is of the model and has dim components; none
  // otherwise (changed or removed since).
  Result<std::vector<float>> VectorOf(const std::string& id, std::string_view model, size_t dim);
  Result<sidefile::Stamp> Stamp();
  Result<int64_t> Count();
  // Gives back the memory a read of every row left in the connection's cache.
  void ReleaseMemory();
  Status Close();

 private:
  explicit VectorTable(std::unique_ptr<sqlite::SqliteDB> db) : db_(std::move(db)) {}
  std::unique_ptr<sqlite::SqliteDB> db_;
};

}  // namespace talven::memory
