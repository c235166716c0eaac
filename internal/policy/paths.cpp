#include "internal/policy/paths.h"

#include <limits.h>
#include <stdlib.h>

#include <vector>

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::policy {

namespace {

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

namespace {

constexpr int kMaxLinkHops = 40;

std::string Canonical(std::string_view p, int hops) {
  std::string abs(p);
  if (!path::IsAbs(abs)) {
    auto wd = os::Getwd();
    abs = (wd ? *wd : std::string("/")) + "/" + abs;
  }
  // Components as written: ".." must not be folded lexically before the links
  // in front of it are resolved.
  std::vector<std::string> parts;
  for (std::string& c : text::Split(abs, "/")) {
    if (!c.empty()) parts.push_back(std::move(c));
  }
  size_t keep = parts.size();
  std::string real = "/";
  for (;; --keep) {
    std::string head = "/";
    for (size_t i = 0; i < keep; ++i) head += (i ? "/" : "") + parts[i];
    if (auto r = RealPath(head)) {
      real = *r;
      break;
    }
    if (keep == 0) break;
  }
  std::string rest;
  for (size_t i = keep; i < parts.size(); ++i) rest += "/" + parts[i];
  // The first missing component may be a link to nowhere; writing through it
  // creates its target, so follow it too.
  if (keep < parts.size() && hops < kMaxLinkHops) {
    std::string next = path::Join(real, parts[keep]);
    auto info = os::Lstat(next);
    auto link = info && info->is_symlink() ? os::Readlink(next) : Result<std::string>(Fail(""));
    if (link) {
      std::string target = path::IsAbs(*link) ? *link : real + "/" + *link;
      for (size_t i = keep + 1; i < parts.size(); ++i) target += "/" + parts[i];
      return Canonical(target, hops + 1);
    }
  }
  return path::Clean(real + rest);
}

}  // namespace

std::string CanonicalPath(std::string_view p) { return Canonical(p, 0); }

bool UnderPrefix(std::string_view target, std::string_view prefix) {
  if (prefix == "/") return true;
  return target == prefix || (target.size() > prefix.size() && target.starts_with(prefix) &&
                              target[prefix.size()] == '/');
}

}  // namespace talven::policy
