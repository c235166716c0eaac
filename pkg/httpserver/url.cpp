/*
 * Turns raw request paths and query strings into usable values and back. Both public decoders
 * share one loop and differ just in how they read "+". ParseQuery cuts the raw text at "&" and "="
 * before it decodes, so an escaped separator such as "%26" stays part of its key or value.
 * CleanPath works on the text as given and decodes nothing.
 */
#include "pkg/httpserver/url.h"

#include "pkg/base/hex.h"

namespace talven::httpserver {
namespace {

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow: in "%41" i + 2 is 2, below the size 3, while in "%4" it
      // equals the size 2 and decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex::DigitValue(s[i + 1]), lo = hex::DigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) {
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127. A blank, 0x20, becomes
  // "%20".
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex::kUpperDigits[c >> 4]);
      out.push_back(hex::kUpperDigits[c & 15]);
    }
  }
  return out;
}

// The view points into items_, so a later Add can leave it dangling. An absent key and an empty
// value look alike here; Has tells them apart.
std::string_view Values::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  for (const auto& kv : items_) {
    if (kv.first == key) return true;
  }
  return false;
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // Just the first "=" splits: "a=b=c" gives key "a" and value "b=c".
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // The segments no longer show a trailing slash, so it is put back: "/a/b/../" gives "/a/".
  if (!p.empty() && p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace talven::httpserver
