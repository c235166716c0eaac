// Hexadecimal text: the one encoder and decoder of bytes as hex digits, and
// the digit tables that escapes ("\x7f", "\u001b", "%2F") are written with.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace talven::hex {

inline constexpr char kLowerDigits[] = "0123456789abcdef";
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Two lower-case digits per byte.
std::string Encode(std::string_view bytes);
std::string Encode(const unsigned char* bytes, size_t n);
// The bytes of even-length hex text (either case); false (out untouched) otherwise.
bool Decode(std::string_view s, std::string* out);
// The same, or an error that says what is wrong with the text: "an odd
// number of digits (63)" or "\"g\" at offset 4 is not a hexadecimal digit".
Result<std::string> Decode(std::string_view s);
// The value of one hex digit, or -1.
int DigitValue(char c);

}  // namespace talven::hex
