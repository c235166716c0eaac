/*
 * Shortens keys and marks URLs for display, using "****" as the sign that something was hidden.
 */
#include "internal/mask/mask.h"

#include "pkg/base/text.h"
#include "pkg/httpclient/url.h"

namespace talven::mask {

namespace {
// Key shows 8 characters, so from 16 up at least half stay hidden.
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

std::string URL(std::string_view url) {
  std::string out = httpclient::RedactURL(url);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view rest = url.substr(scheme + 3);
  // Stopping at the first "/", "?" or "#" keeps an "@" in the path or query from counting as user
  // info.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') == std::string_view::npos) return out;
  return out.insert(scheme + 3, "****@");
}

bool IsMasked(std::string_view s) { return s.find("****") != std::string_view::npos; }

}  // namespace talven::mask
