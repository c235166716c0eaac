// Dot products of float32 rows with a query, accumulated in float64 one
// component after the other, as the semantic scores are defined. Each product
// of two floats is exact in a double, so only the additions round, and every
// path here adds in the same order: the results are bit-identical whichever
// path runs. Blocks of rows are computed side by side (across rows, not
// across components), which lets the AVX2 path use full vectors without
// changing the order of the additions. The path is chosen once at run time.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>

namespace talven::memory {

// Rows computed together by dotBlock.
inline constexpr size_t kDotBlock = 16;

// sum over i of double(row[i]) * q[i], i ascending.
double dotOne(const float* row, const double* q, size_t n);

// out[r] = dotOne(rows[r], q, n) for r < kDotBlock.
void dotBlock(const float* const* rows, const double* q, size_t n, double* out);

// True when dotBlock runs the AVX2 path on this machine.
bool dotUsesAVX2();

// Forces the portable path (benchmarks and tests compare the two).
void dotForcePortable(bool on);

}  // namespace talven::memory
