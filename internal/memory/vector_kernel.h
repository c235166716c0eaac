// Dot products of float32 rows with a query, accumulated in float64 one
// component after the other, as the semantic scores are defined. Each product
// of two floats is exact in a double, so only the additions round, and every
// path here adds in the same order: the results are bit-identical whichever
// path runs (and equal to DotOne).
//
// Rows are stored in blocks of kBlockRows, column-major inside a block (the
// first component of all 32 rows, then the second ...). A search then reads
// memory strictly in order, and one vector load brings the same component of
// eight rows, so the AVX2 path computes rows side by side without changing
// the order of any row's additions. The path is chosen once at run time.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>

namespace talven::memory {

inline constexpr size_t kBlockRows = 32;

// sum over i of double(row[i]) * q[i], i ascending (a plain row).
double DotOne(const float* row, const double* q, size_t n);

// out[s] = the dot product of row s of the block with q, for s < kBlockRows.
// block holds dim * kBlockRows floats: component i of row s at [i * 32 + s].
void DotBlock(const float* block, size_t dim, const double* q, double* out);

// True when DotBlock runs the AVX2 path on this machine.
bool DotUsesAvX2();

// Forces the portable path (benchmarks and tests compare the two).
void DotForcePortable(bool on);

}  // namespace talven::memory
