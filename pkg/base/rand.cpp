/*
 * Draws its random values from libsodium's generator, after a one-time start that aborts the
 * process if it fails.
 */
#include "pkg/base/rand.h"

#include <sodium.h>

#include <cstdlib>

#include "pkg/base/hex.h"

namespace talven::rand {

namespace {
void EnsureInit() {
  // A local static is initialised once even when several threads arrive together.
  static const bool kInitialised = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)kInitialised;
}
}  // namespace

std::string Bytes(size_t n) {
  EnsureInit();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string Hex(size_t n) { return hex::Encode(Bytes(n)); }

uint64_t Uint64() {
  EnsureInit();
  uint64_t v;
  randombytes_buf(&v, sizeof v);
  return v;
}

uint64_t Below(uint64_t n) {
  if (n <= 1) return 0;
  // The largest multiple of n that fits; draws at or above it are repeated, or small remainders
  // would come up more often. For n = 10 the six highest values are refused.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and rounding cannot
// reach 1.
double Float64() { return static_cast<double>(Uint64() >> 11) / static_cast<double>(1ULL << 53); }

}  // namespace talven::rand
