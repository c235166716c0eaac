#include "internal/policy/paths.h"

#include <sys/stat.h>

#include <vector>

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::policy {

namespace {

constexpr int kMaxLinkHops = 40;

// Walks the path one component at a time as the kernel would: a link is
// replaced by its target (also a link to nowhere: writing through it creates
// the target), ".." goes up from the resolved folder. From the first missing
// component on, the rest is taken lexically.
std::string Canonical(std::string_view p, int hops) {
  std::string abs(p);
  if (!path::IsAbs(abs)) {
    auto wd = os::Getwd();
    abs = (wd ? *wd : std::string("/")) + "/" + abs;
  }
  std::vector<std::string> parts = text::Split(abs, "/");
  std::string real = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& c = parts[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      real = path::Dir(real);
      continue;
    }
    std::string next = real == "/" ? "/" + c : real + "/" + c;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      for (size_t k = i; k < parts.size(); ++k) {
        if (!parts[k].empty()) real += (real == "/" ? "" : "/") + parts[k];
      }
      return path::Clean(real);
    }
    if (S_ISLNK(st.st_mode) && hops < kMaxLinkHops) {
      auto link = os::Readlink(next);
      if (link) {
        std::string target = path::IsAbs(*link) ? *link : real + "/" + *link;
        for (size_t k = i + 1; k < parts.size(); ++k) target += "/" + parts[k];
        return Canonical(target, hops + 1);
      }
    }
    real = std::move(next);
  }
  return real;
}

}  // namespace

std::string CanonicalPath(std::string_view p) { return Canonical(p, 0); }

bool UnderPrefix(std::string_view target, std::string_view prefix) {
  if (prefix == "/") return true;
  return target == prefix || (target.size() > prefix.size() && target.starts_with(prefix) &&
                              target[prefix.size()] == '/');
}

}  // namespace talven::policy
