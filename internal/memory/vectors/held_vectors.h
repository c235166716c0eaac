// The held copy: every row of the vector table as 8-bit codes and a scale
// (vector_kernel.h), a quarter of the floats, grouped by model and
// dimension into segments whose slots stay dense. A segment's first slots
// may lie in the mapped mirror file (mapped privately: what is written
// there stays in this process); the rest are in vectors of its own.
//
// Also the ids of the table's rows that could not be held (a malformed
// row is kept in the table but never searched): the table holds exactly
// rows + skipped, which is what a mirror file is checked against.
//
// Plain data with its own upkeep; its owner (the vector store) guards it
// with its read-write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/memory/vectors/vector_kernel.h"
#include "internal/sidefile/side_file.h"

namespace talven::memory {

// The rows of one model and dimension, slot by slot: the codes of slot s at
// CodeAt(s) (dim of them), its scale and code sum at FormAt(s). Slots below
// base_rows lie in the mapped file, the others in codes and forms.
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

struct HeldRow {
  uint32_t seg = 0;
  uint32_t slot = 0;
  std::string hash;
};

struct HeldVectors {
  std::unordered_map<std::string, HeldRow> rows;
  std::vector<Segment> segs;
  std::unordered_set<std::string> skipped;
  std::unique_ptr<sidefile::Mapped> map;  // the mirror file the base slots lie in

  // Holds the unit vector of id (replacing what it held of it).
  void Set(const std::string& id, const std::string& model, const std::string& hash,
           const std::vector<float>& unit);
  // Forgets id; false when it was not held.
  bool Remove(const std::string& id);
  // The table holds the row of id but it cannot be held.
  void Skip(std::string id);
  // The rows the table holds: held and skipped.
  int64_t TableRows() const { return static_cast<int64_t>(rows.size() + skipped.size()); }
  // The segment of the model and dimension; none when no row is.
  const Segment* Find(std::string_view model, size_t dim) const;
  int64_t RowsOf(std::string_view model) const;
  // id -> hash of every row of the model.
  std::unordered_map<std::string, std::string> HashesOf(std::string_view model) const;
  // Gives back what removals left unused.
  void Compact();
  // The slots below each segment's base now lie in map at the given
  // offsets (the mirror just written holds them): the own copies go.
  struct Placed {
    uint64_t forms_at, codes_at;
  };
  void MoveInto(std::unique_ptr<sidefile::Mapped> m, const std::vector<Placed>& placed);

 private:
  uint32_t SegmentOf(const std::string& model, uint32_t dim);
  void FreeSlot(const HeldRow& r);
};

}  // namespace talven::memory
