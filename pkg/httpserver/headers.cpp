/*
 * Keeps header fields in a plain vector in the order they were added, and finds them by linear
 * scan with ASCII case folding. Names are put into canonical form once, on the way in through Add,
 * yet lookups still fold case, since a name with characters outside the token set is stored as
 * given. Set is built from Del and Add. The status texts are a separate fixed table.
 */
#include "pkg/httpserver/headers.h"

#include <algorithm>
#include <map>

#include "pkg/base/text.h"

namespace talven::httpserver {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range test covers both cases; bytes
  // from 0x80 up keep their high bit and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The view points into the stored string, so it holds only until the fields change. An absent
// field and an empty value look alike here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// The field moves to the end of the order, even when it was present before.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields_) {
    if (!EqualFoldASCII(f.first, name)) continue;
    std::string_view rest = f.second;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = text::TrimBlanks(rest.substr(0, comma));
      if (EqualFoldASCII(part, token)) return true;
      // The last part has no comma after it: without this break, npos + 1 would wrap to 0, nothing
      // would be removed and the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!ValidHeaderName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Only a hyphen makes the next letter a capital: "x-REQUEST-1a" becomes "X-Request-1a".
    upper = (c == '-');
  }
  return out;
}

// The table is built once, on the first call, and its views point at string literals, so a result
// stays valid for the whole program.
std::string_view StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {426, "Upgrade Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

}  // namespace talven::httpserver
