/*
 * Keeps header fields in a vector in the order they were added and finds them by a linear scan.
 * Lookups and removal all compare through SameName, so they agree on which names are equal.
 */
#include "pkg/httpclient/headers.h"

#include <algorithm>

#include "pkg/base/text.h"

namespace talven::httpclient {

namespace {
// Header names are ASCII tokens, so ASCII case folding is enough.
bool SameName(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }
}  // namespace

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end and not to the old one's place: setting A in the list A, B gives
  // B, A.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

void Headers::AppendToLast(std::string_view more) {
  // back() on an empty vector is undefined, so a continuation with no field before it is dropped.
  if (fields_.empty()) return;
  fields_.back().second += ' ';
  fields_.back().second += more;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  // An absent field and one with an empty value look alike here; Has tells them apart.
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

}  // namespace talven::httpclient
