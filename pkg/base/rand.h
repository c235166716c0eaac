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

std::string HexEncode(std::string_view bytes);
// Empty optional-like failure: returns false when s is not even-length hex.
bool HexDecode(std::string_view s, std::string* out);

}  // namespace talven::rand
