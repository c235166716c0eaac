// The search over the held copy (held_vectors.h). Each code row gives an
// interval that surely holds the row's exact score, so every row whose
// interval lies below the k-th best lower end is out; the rows left are the
// candidates, best upper end first. The caller scores them exactly from
// the table's floats (ExactTopK), best upper end first, until the next
// upper end falls below the k-th exact score: the answer is the one an
// exact scan over every float row gives, the same ids, order and scores.
//
// A large segment is scanned across threads in slices (a refused thread
// only means fewer hands). Pure functions over the segment given; the
// caller holds the held copy's lock (shared) for the scan.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/memory/vectors/held_vectors.h"
#include "internal/memory/vectors/vector_store.h"

namespace talven::memory {

// A row that may belong to the answer, with the top of its interval.
struct Candidate {
  double upper;
  std::string id;
};

// The rows of sg that may be among the k best for the unit query, best
// upper end first (every row, unbounded, when the query or the dimension
// defeats the codes).
std::vector<Candidate> Candidates(const Segment& sg, const std::vector<float>& query, size_t k);

// Scores the candidates exactly with exact(id) (its floats; none when the
// row changed model or size since, passed over) in their order, and stops
// at the first whose upper end is below the k-th score so far. Scores
// min(product, 1) above 0, best first, equal scores by ascending id.
// *read counts the calls of exact.
std::vector<VecHit> ExactTopK(
    const std::vector<Candidate>& cands, const std::vector<float>& query, size_t k,
    const std::function<std::optional<std::vector<float>>(const std::string&)>& exact,
    int64_t* read);

}  // namespace talven::memory
