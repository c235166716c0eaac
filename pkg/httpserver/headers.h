// Headers: an ordered multi-map of HTTP header fields whose names compare
// without regard to letter case, plus the status texts of HTTP/1.1.
// A value type; not synchronised (each request and response owns its own).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talven::httpserver {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field with one value.
  void Set(std::string_view name, std::string_view value);
  // Appends a value, keeping earlier ones.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // True when a comma-separated field holds `token` (case-insensitive),
  // as in "Connection: keep-alive, Upgrade".
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// "content-type" -> "Content-Type"; names with characters outside the token
// set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// True for a valid field name (RFC 9110 token).
bool ValidHeaderName(std::string_view name);
// "Not Found" for 404; "" for codes without a standard text.
std::string_view StatusText(int code);

}  // namespace talven::httpserver
