/*
 * Computes dot products of float rows and of 8-bit code rows, and produces those codes. DotBlock
 * and DotCodes decide on each call between an AVX2 routine and a plain loop; the CPU test behind
 * that choice runs once and is remembered. QuantizeRow and QuantizeQuery make the codes that
 * DotCodes multiplies. The only state that changes is the switch that forces the plain loops.
 */
#include "internal/memory/vectors/vector_kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talven::memory {

namespace {

// Relaxed order is enough: the flag guards no other data, and both paths give the same results.
std::atomic<bool> force_portable{false};

// The compiler vectorises the inner loop: it is contiguous in both arrays.
void DotBlockPortable(const float* block, size_t dim, const double* q, double* out) {
  // Local sums cannot overlap block or q, which leaves the compiler free to vectorise; out is
  // written only at the end.
  double s[kBlockRows] = {};
  for (size_t i = 0; i < dim; ++i) {
    const float* col = block + i * kBlockRows;
    const double qi = q[i];
    for (size_t r = 0; r < kBlockRows; ++r) s[r] += static_cast<double>(col[r]) * qi;
  }
  for (size_t r = 0; r < kBlockRows; ++r) out[r] = s[r];
}

#if defined(__x86_64__)

// Eight accumulators of four rows each: enough independent chains to keep
// the fused multiply-adds busy. The fused form equals the separate multiply
// and add because the product is exact.
__attribute__((target("avx2,fma"))) void DotBlockAvX2(const float* block, size_t dim,
                                                      const double* q, double* out) {
  __m256d acc[8];
  for (__m256d& a : acc) a = _mm256_setzero_pd();
  for (size_t i = 0; i < dim; ++i) {
    const float* col = block + i * kBlockRows;
    const __m256d qi = _mm256_broadcast_sd(q + i);
    for (int k = 0; k < 4; ++k) {
      const __m256 v = _mm256_loadu_ps(col + 8 * k);
      // The low four floats of load k go to acc[2k], the high four to acc[2k+1]: k = 1 covers rows
      // 8..11 and 12..15. The product is exact only if q holds values that came from floats: 24 by
      // 24 significant bits need at most 48 of a double's 53.
      acc[2 * k] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), qi, acc[2 * k]);
      acc[2 * k + 1] =
          _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), qi, acc[2 * k + 1]);
    }
  }
  for (int k = 0; k < 8; ++k) _mm256_storeu_pd(out + 4 * k, acc[k]);
}

// |a| times b with a's sign gives a * b as an unsigned-by-signed product,
// which maddubs adds in pairs (at most 2 * 127 * 127, no saturation); madd
// widens the pairs to 32 bits.
__attribute__((target("avx2"))) int32_t DotCodesAvX2(const int8_t* a, const int8_t* b, size_t n) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  size_t i = 0;
  // Written as i + 64 <= n because n - 64 would wrap around for short rows.
  for (; i + 64 <= n; i += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32));
    // For a = -3 and b = 5 this multiplies 3 by -5. A code of -128 would break it, since its
    // negation does not fit in 8 bits.
    const __m256i p0 = _mm256_maddubs_epi16(_mm256_abs_epi8(a0), _mm256_sign_epi8(b0, a0));
    const __m256i p1 = _mm256_maddubs_epi16(_mm256_abs_epi8(a1), _mm256_sign_epi8(b1, a1));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(p0, ones));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(p1, ones));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i p0 = _mm256_maddubs_epi16(_mm256_abs_epi8(a0), _mm256_sign_epi8(b0, a0));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(p0, ones));
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  // Folds eight lanes to four, then two, then one, each time adding a copy with its halves or
  // neighbours swapped.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  int32_t sum = _mm_cvtsi128_si32(s);
  for (; i < n; ++i) sum += static_cast<int32_t>(a[i]) * b[i];
  return sum;
}

bool CPUHasAVX2() {
  static const bool kHas = [] {
    // DotCodesAvX2 needs only AVX2, but both routines share this one test, so FMA is required for
    // either.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return kHas;
}

#else

bool CPUHasAVX2() { return false; }

#endif

}  // namespace

double DotOne(const float* row, const double* q, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(row[i]) * q[i];
  return s;
}

bool DotUsesAvX2() { return CPUHasAVX2() && !force_portable.load(std::memory_order_relaxed); }

// Affects DotCodes as well as DotBlock, for the whole process.
void DotForcePortable(bool on) { force_portable.store(on, std::memory_order_relaxed); }

RowCode QuantizeRow(const float* v, size_t n, int8_t* code) {
  float max = 0;
  bool finite = true;
  for (size_t i = 0; i < n; ++i) {
    // Tracked separately because std::max keeps the old maximum when compared with a NaN, which
    // would then go unnoticed.
    finite = finite && std::isfinite(v[i]);
    max = std::max(max, std::fabs(v[i]));
  }
  // Done before the early returns, so the codes are defined for rows without a usable scale too.
  std::fill(code, code + n, int8_t{0});
  if (!finite) return {std::numeric_limits<float>::infinity(), 0};
  if (max == 0) return {0, 0};
  const float scale = static_cast<float>(static_cast<double>(max) / kCodeMax);
  if (!std::isnormal(scale)) return {std::numeric_limits<float>::infinity(), 0};
  RowCode rc{scale, 0};
  // Taken from the scale already rounded to float, the one the caller receives, so codes and scale
  // belong together. For {1, -0.25} the codes are 127 and -32 (from -31.75), and l1 is 159.
  const double inv = 1.0 / static_cast<double>(scale);
  for (size_t i = 0; i < n; ++i) {
    const double c = std::clamp(std::nearbyint(static_cast<double>(v[i]) * inv),
                                static_cast<double>(-kCodeMax), static_cast<double>(kCodeMax));
    code[i] = static_cast<int8_t>(c);
    rc.l1 += std::abs(static_cast<int32_t>(code[i]));
  }
  return rc;
}

double QuantizeQuery(const float* q, size_t n, int8_t* code) {
  double max = 0;
  for (size_t i = 0; i < n; ++i) {
    // Returns before code is written, so a caller must check for NaN before reading the codes.
    if (!std::isfinite(q[i])) return std::nan("");
    max = std::max(max, std::fabs(static_cast<double>(q[i])));
  }
  std::fill(code, code + n, int8_t{0});
  if (max == 0) return 0;
  // Stays a double, where even the smallest float divided by 127 is a normal number; no check like
  // the one for rows is needed.
  const double scale = max / kCodeMax;
  for (size_t i = 0; i < n; ++i) {
    code[i] = static_cast<int8_t>(std::clamp(std::nearbyint(static_cast<double>(q[i]) / scale),
                                             static_cast<double>(-kCodeMax),
                                             static_cast<double>(kCodeMax)));
  }
  return scale;
}

int32_t DotCodes(const int8_t* a, const int8_t* b, size_t n) {
#if defined(__x86_64__)
  if (DotUsesAvX2()) return DotCodesAvX2(a, b, n);
#endif
  // With n below 2^17 the sum stays under 127 * 127 * 131072 = 2114060288, which fits in 32 bits.
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<int32_t>(a[i]) * b[i];
  return sum;
}

void DotBlock(const float* block, size_t dim, const double* q, double* out) {
#if defined(__x86_64__)
  // The check must come first: on a CPU without these instructions the routine would crash.
  if (DotUsesAvX2()) return DotBlockAvX2(block, dim, q, out);
#endif
  DotBlockPortable(block, dim, q, out);
}

}  // namespace talven::memory
