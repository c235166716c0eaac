// The arithmetic of vector search.
//
// Exact scores: dot products of float32 rows with a query, accumulated in
// float64 one component after the other, as the semantic scores are defined.
// Each product of two floats is exact in a double, so only the additions
// round, and every path here adds in the same order: the results are
// bit-identical whichever path runs (and equal to DotOne). DotBlock scores 32
// rows at once from a block laid out column by column (the first component of
// all 32 rows, then the second ...), so one vector load brings the same
// component of eight rows without changing the order of any row's additions.
//
// Codes: the store's mirror keeps each row as 8-bit codes and a scale
// (QuantizeRow); DotCodes is the exact integer dot product of two code rows,
// and the half-step bound of QuantizeRow turns it into an interval that holds
// the exact score.
//
// The AVX2 paths are chosen once at run time. Pure functions; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talven::memory {

inline constexpr size_t kBlockRows = 32;

// sum over i of double(row[i]) * q[i], i ascending (a plain row).
double DotOne(const float* row, const double* q, size_t n);

// out[s] = the dot product of row s of the block with q, for s < kBlockRows.
// block holds dim * kBlockRows floats: component i of row s at [i * 32 + s].
void DotBlock(const float* block, size_t dim, const double* q, double* out);

// Codes lie within -127..127, so sums of two products fit 16 bits.
inline constexpr int kCodeMax = 127;

// The 8-bit form of one row: code[i] = round(v[i] / scale) with scale =
// max |v[i]| / 127, so |v[i] - scale * code[i]| <= scale / 2 for every i.
// l1 is the sum of |code[i]|. A zero row gets scale 0. A row that cannot be
// bounded this way (a component that is not finite, or a scale too small to
// be a normal float) gets scale +infinity and zero codes: searches must
// always score it exactly.
struct RowCode {
  float scale = 0;
  int32_t l1 = 0;
};
RowCode QuantizeRow(const float* v, size_t n, int8_t* code);

// The query's form: code[i] = round(q[i] / scale) in doubles, scale = max
// |q[i]| / 127 (0 for a zero query). Returns scale; NaN when a component is
// not finite.
double QuantizeQuery(const float* q, size_t n, int8_t* code);

// sum over i of a[i] * b[i], exact (codes within -127..127, n < 2^17).
int32_t DotCodes(const int8_t* a, const int8_t* b, size_t n);

// True when DotBlock runs the AVX2 path on this machine.
bool DotUsesAvX2();

// Forces the portable path (benchmarks and tests compare the two).
void DotForcePortable(bool on);

}  // namespace talven::memory
