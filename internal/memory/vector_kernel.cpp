#include "internal/memory/vector_kernel.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talven::memory {

namespace {

std::atomic<bool> force_portable{false};

// The compiler vectorises the inner loop: it is contiguous in both arrays.
void DotBlockPortable(const float* block, size_t dim, const double* q, double* out) {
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
      acc[2 * k] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), qi, acc[2 * k]);
      acc[2 * k + 1] =
          _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), qi, acc[2 * k + 1]);
    }
  }
  for (int k = 0; k < 8; ++k) _mm256_storeu_pd(out + 4 * k, acc[k]);
}

bool CPUHasAVX2() {
  static const bool kHas = [] {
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

void DotForcePortable(bool on) { force_portable.store(on, std::memory_order_relaxed); }

void DotBlock(const float* block, size_t dim, const double* q, double* out) {
#if defined(__x86_64__)
  if (DotUsesAvX2()) return DotBlockAvX2(block, dim, q, out);
#endif
  DotBlockPortable(block, dim, q, out);
}

}  // namespace talven::memory
