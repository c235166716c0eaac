// Base64 text: the one encoder and decoder of bytes in the standard and the
// URL-safe alphabets, both with padding. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace talven::base64 {

// The standard alphabet ("+/"), padded with "=".
std::string Encode(std::string_view bytes);
// The URL-safe alphabet ("-_"), padded with "=".
std::string EncodeURL(std::string_view bytes);
// The bytes of padded standard Base64 text; any character of `ignore` (say
// "\r\n") is skipped wherever it stands. Bad text fails with "illegal base64
// data at input byte <offset>".
Result<std::string> Decode(std::string_view text, std::string_view ignore = {});
// How many bytes Base64 text of either alphabet stands for, without decoding
// it: its alphabet's characters are counted, anything else (padding, line
// breaks, a stray character) is not. For a size shown to people.
size_t DecodedSize(std::string_view text);

}  // namespace talven::base64
