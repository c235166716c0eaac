/*
 * Turns bytes into hex digits and back, with DigitValue deciding what counts as a digit. The
 * Decode that returns a Result checks the text first, so it can name the fault, and leaves the
 * conversion to the one that returns a bool.
 */
#include "pkg/base/hex.h"

#include "pkg/base/text.h"

namespace talven::hex {

std::string Encode(std::string_view bytes) {
  // As unsigned char, a byte such as 0xff gives the table indexes 15 and 15; a signed one could
  // give a negative index.
  return Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Encode(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kLowerDigits[bytes[i] >> 4]);
    out.push_back(kLowerDigits[bytes[i] & 0xF]);
  }
  return out;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Decode(std::string_view s, std::string* out) {
  if (s.size() % 2 != 0) return false;
  // Filled apart, so a bad digit late in the text leaves *out untouched.
  std::string r;
  r.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = DigitValue(s[i]), lo = DigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r.push_back(static_cast<char>(hi * 16 + lo));
  }
  *out = std::move(r);
  return true;
}

Result<std::string> Decode(std::string_view s) {
  // Digits are checked before the length, so "abg" is refused for its "g".
  for (size_t i = 0; i < s.size(); ++i) {
    if (DigitValue(s[i]) < 0) {
      return Fail(Errorf("{} at offset {} is not a hexadecimal digit",
                         text::Quote(text::CutRunes(s.substr(i), 1, "")), i));
    }
  }
  if (s.size() % 2 != 0) return Fail(Errorf("an odd number of digits ({})", s.size()));
  std::string out;
  Decode(s, &out);
  return out;
}

}  // namespace talven::hex
