// Headers: an ordered list of HTTP header fields with case-insensitive names,
// used for requests and answers alike. A plain value type; not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talven::httpclient {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Replaces every field of that name by one field.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Appends text to the last field's value (a folded header line); no-op when empty.
  void AppendToLast(std::string_view more);

  // The first value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace talven::httpclient
