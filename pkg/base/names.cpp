#include "pkg/base/names.h"

#include <algorithm>

namespace talven::names {

bool IsPlain(std::string_view s) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/';
  };
  return !s.empty() && s.size() <= kMaxPlainBytes && std::all_of(s.begin(), s.end(), allowed);
}

}  // namespace talven::names
