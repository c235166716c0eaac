#include "internal/mask/mask.h"

#include "pkg/base/text.h"

namespace talven::mask {

namespace {
constexpr size_t kMinShown = 16;
}

std::string Key(std::string_view s) {
  std::string_view t = text::TrimSpace(s);
  if (t.empty()) return "";
  if (t.size() < kMinShown) return "****";
  std::string out(t.substr(0, 4));
  out += "****";
  out.append(t.substr(t.size() - 4));
  return out;
}

bool IsMasked(std::string_view s) { return s.find("****") != std::string_view::npos; }

}  // namespace talven::mask
