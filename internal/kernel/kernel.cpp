/*
 * Decides whether a path in the source tree may be read or written. CheckAccess cleans the path,
 * refuses it if it leaves the tree, then walks the policy rows under a shared lock. The rows
 * matter only for writes: a read of any path inside the tree passes. The level helpers turn
 * unknown input into the strictest level.
 */
#include "internal/kernel/kernel.h"

#include <mutex>

#include "pkg/base/os.h"

namespace talven::kernel {

const Error ErrAccessDenied = Error::Sentinel("access denied: file is protected by kernel");

std::string String(ProtectionLevel level) {
  switch (level) {
    case ProtectionLevel::kProtected:
      return "protected";
    case ProtectionLevel::kControlled:
      return "controlled";
    case ProtectionLevel::kOpen:
      return "open";
  }
  return "unknown";
}

std::string MarshalJSON(ProtectionLevel level) { return "\"" + String(level) + "\""; }

ProtectionLevel UnmarshalProtectionLevel(std::string_view v) {
  if (v.size() < 2) return ProtectionLevel::kProtected;
  // Drops the first and last character without checking that they are quotes; the size test above
  // keeps the length from wrapping below zero.
  std::string_view inner = v.substr(1, v.size() - 2);
  if (inner == "open") return ProtectionLevel::kOpen;
  if (inner == "controlled") return ProtectionLevel::kControlled;
  return ProtectionLevel::kProtected;
}

json::Object FilePolicy::ToJSON() const {
  json::Object o;
  o["path"] = path;
  o["level"] = String(level);
  o["writable"] = writable;
  return o;
}

std::vector<FilePolicy> DefaultPolicies() {
  using L = ProtectionLevel;
  // The first matching prefix wins, so a narrower row must stand before a wider one that contains
  // it.
  return {
      {"internal/kernel/", L::kProtected, false},
      {"cmd/talven/", L::kProtected, false},
      {"internal/agent/", L::kControlled, true},
      {"internal/evolution/", L::kControlled, true},
      {"internal/skill/", L::kControlled, true},
      {"skills/", L::kOpen, true},
      {"data/", L::kOpen, true},
      {"web/", L::kControlled, true},
  };
}

Status Kernel::CheckAccess(std::string_view raw, bool write) const {
  // Judge the path the file system would reach: "a/../kernel/x" is "kernel/x".
  // A trailing "/" is kept so a folder prefix still matches its own row.
  std::string p = path::Clean(raw);
  // Cleaning folds inner ".." parts, so one that climbs out can only be at the front.
  if (path::IsAbs(p) || p == ".." || p.starts_with("../")) return Fail(ErrAccessDenied);
  if (!raw.empty() && raw.back() == '/' && p != ".") p += '/';
  ReaderLock g(mu_);
  for (const FilePolicy& row : policies_) {
    if (!p.starts_with(row.path)) continue;
    if (!write) return OK();
    // Both the level and the flag must permit the write.
    if (row.level != ProtectionLevel::kProtected && row.writable) return OK();
    return Fail(ErrAccessDenied);
  }
  if (!write) return OK();
  return Fail(ErrAccessDenied);
}

std::vector<FilePolicy> Kernel::GetPolicies() const {
  ReaderLock g(mu_);
  return policies_;
}

}  // namespace talven::kernel
