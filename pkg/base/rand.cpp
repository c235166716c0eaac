#include "pkg/base/rand.h"

#include <sodium.h>

#include <cstdlib>

namespace talven::rand {

namespace {
void EnsureInit() {
  static const bool ok = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ok;
}
}  // namespace

std::string Bytes(size_t n) {
  EnsureInit();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string Hex(size_t n) { return HexEncode(Bytes(n)); }

uint64_t Uint64() {
  EnsureInit();
  uint64_t v;
  randombytes_buf(&v, sizeof v);
  return v;
}

uint64_t Below(uint64_t n) {
  if (n <= 1) return 0;
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

double Float64() { return static_cast<double>(Uint64() >> 11) / static_cast<double>(1ULL << 53); }

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

bool HexDecode(std::string_view s, std::string* out) {
  if (s.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string r;
  r.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r.push_back(static_cast<char>(hi * 16 + lo));
  }
  *out = std::move(r);
  return true;
}

}  // namespace talven::rand
