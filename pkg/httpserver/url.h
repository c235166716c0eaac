// URL pieces the server needs: percent-decoding of paths and queries, the
// parsed query (`Values`) and lexical cleaning of request paths.
// Pure functions and value types; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talven::httpserver {

// Decodes "%XX" escapes; "+" stays "+". Nothing on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Decodes "%XX" escapes and reads "+" as a blank. Nothing on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes everything outside the unreserved set and "/" (for Location headers).
std::string PathEscape(std::string_view s);

// Query parameters in the order they arrived; a key may repeat.
class Values {
 public:
  // The first value of key, or "".
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string key, std::string value) {
    items_.emplace_back(std::move(key), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Parses "a=1&b=2&a=3". Pairs with malformed escapes are skipped, as are pairs
// holding ";" (never a separator).
Values ParseQuery(std::string_view raw);

// Lexically cleans a rooted URL path: collapses "//", "." and "..", never
// climbs above "/", keeps a trailing slash. "" -> "/".
std::string CleanPath(std::string_view p);

}  // namespace talven::httpserver
