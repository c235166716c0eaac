#include "internal/memory/vector_kernel.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talven::memory {

namespace {

std::atomic<bool> force_portable{false};

// Four rows side by side; the compiler vectorises across the four sums.
void dotFour(const float* const* rows, const double* q, size_t n, double* out) {
  double s[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < n; ++i) {
    const double qi = q[i];
    for (int r = 0; r < 4; ++r) s[r] += static_cast<double>(rows[r][i]) * qi;
  }
  for (int r = 0; r < 4; ++r) out[r] = s[r];
}

void dotBlockPortable(const float* const* rows, const double* q, size_t n, double* out) {
  for (size_t r = 0; r < kDotBlock; r += 4) dotFour(rows + r, q, n, out + r);
}

#if defined(__x86_64__)

// Four groups of four rows, one accumulator per group; each 4x4 tile is
// transposed so one vector holds one component of four rows, and the fused
// multiply-add equals the separate multiply and add because the product is
// exact.
__attribute__((target("avx2,fma"))) void dotBlockAVX2(const float* const* rows, const double* q,
                                                      size_t n, double* out) {
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                    _mm256_setzero_pd()};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d q0 = _mm256_broadcast_sd(q + i);
    const __m256d q1 = _mm256_broadcast_sd(q + i + 1);
    const __m256d q2 = _mm256_broadcast_sd(q + i + 2);
    const __m256d q3 = _mm256_broadcast_sd(q + i + 3);
    for (int g = 0; g < 4; ++g) {
      __m128 a = _mm_loadu_ps(rows[4 * g] + i);
      __m128 b = _mm_loadu_ps(rows[4 * g + 1] + i);
      __m128 c = _mm_loadu_ps(rows[4 * g + 2] + i);
      __m128 d = _mm_loadu_ps(rows[4 * g + 3] + i);
      _MM_TRANSPOSE4_PS(a, b, c, d);
      acc[g] = _mm256_fmadd_pd(_mm256_cvtps_pd(a), q0, acc[g]);
      acc[g] = _mm256_fmadd_pd(_mm256_cvtps_pd(b), q1, acc[g]);
      acc[g] = _mm256_fmadd_pd(_mm256_cvtps_pd(c), q2, acc[g]);
      acc[g] = _mm256_fmadd_pd(_mm256_cvtps_pd(d), q3, acc[g]);
    }
  }
  for (int g = 0; g < 4; ++g) _mm256_storeu_pd(out + 4 * g, acc[g]);
  for (; i < n; ++i) {
    for (size_t r = 0; r < kDotBlock; ++r) out[r] += static_cast<double>(rows[r][i]) * q[i];
  }
}

bool CPUHasAVX2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

#else

bool CPUHasAVX2() { return false; }

#endif

}  // namespace

double dotOne(const float* row, const double* q, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(row[i]) * q[i];
  return s;
}

bool dotUsesAVX2() { return CPUHasAVX2() && !force_portable.load(std::memory_order_relaxed); }

void dotForcePortable(bool on) { force_portable.store(on, std::memory_order_relaxed); }

void dotBlock(const float* const* rows, const double* q, size_t n, double* out) {
#if defined(__x86_64__)
  if (dotUsesAVX2()) return dotBlockAVX2(rows, q, n, out);
#endif
  dotBlockPortable(rows, q, n, out);
}

}  // namespace talven::memory
