/*
 * Encodes and decodes Base64 through libsodium, with one helper behind both encoders, and
 * estimates a decoded size by counting characters alone.
 */
#include "pkg/base/base64.h"

#include <sodium.h>

#include <cstring>

namespace talven::base64 {

namespace {

std::string EncodeVariant(std::string_view bytes, int variant) {
  // The library's length includes a closing NUL: "foo" gets 5 bytes here, and the resize below
  // cuts them to 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

std::string Encode(std::string_view bytes) {
  return EncodeVariant(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string EncodeURL(std::string_view bytes) {
  return EncodeVariant(bytes, sodium_base64_VARIANT_URLSAFE);
}

Result<std::string> Decode(std::string_view text, std::string_view ignore) {
  // The 3 spare bytes cover a last group cut short by the division: 10 characters give 9 bytes of
  // room.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::string skip(ignore);  // the library reads a NUL-terminated set
  size_t n = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), ignore.empty() ? nullptr : skip.c_str(), &n, &end,
                             sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, the library can report success yet stop early, as at a line break after
  // a whole group, so end is compared too.
  if (rc != 0 || end != text.data() + text.size()) {
    size_t at = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
    return Fail(Errorf("illegal base64 data at input byte {}", at));
  }
  out.resize(n);
  return out;
}

size_t DecodedSize(std::string_view text) {
  size_t chars = 0;
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '+' || c == '/' || c == '-' || c == '_') ++chars;
  }
  // Rounding down suits unpadded tails: 2 characters give 1 byte, 3 give 2.
  return chars * 3 / 4;
}

}  // namespace talven::base64
