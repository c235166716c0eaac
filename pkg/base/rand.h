// Cryptographically strong randomness (libsodium). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace talven::rand {

std::string Bytes(size_t n);
// n random bytes as 2n lower-case hex digits.
std::string Hex(size_t n);
uint64_t Uint64();
// Uniform in [0, n); n must be above 0.
uint64_t Below(uint64_t n);
// Uniform in [0, 1).
double Float64();

}  // namespace talven::rand
