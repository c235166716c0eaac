#include "internal/kernel/kernel.h"

#include <mutex>

#include "pkg/base/os.h"

namespace talven::kernel {

const Error ErrAccessDenied = Error::Sentinel("access denied: file is protected by kernel");

std::string String(ProtectionLevel level) {
  switch (level) {
    case ProtectionLevel::Protected:
      return "protected";
    case ProtectionLevel::Controlled:
      return "controlled";
    case ProtectionLevel::Open:
      return "open";
  }
  return "unknown";
}

std::string MarshalJSON(ProtectionLevel level) { return "\"" + String(level) + "\""; }

ProtectionLevel UnmarshalProtectionLevel(std::string_view v) {
  if (v.size() < 2) return ProtectionLevel::Protected;
  std::string_view inner = v.substr(1, v.size() - 2);
  if (inner == "open") return ProtectionLevel::Open;
  if (inner == "controlled") return ProtectionLevel::Controlled;
  return ProtectionLevel::Protected;
}

json::Object FilePolicy::ToJSON() const {
  json::Object o;
  o["path"] = Path;
  o["level"] = String(Level);
  o["writable"] = Writable;
  return o;
}

std::vector<FilePolicy> DefaultPolicies() {
  using L = ProtectionLevel;
  return {
      {"internal/kernel/", L::Protected, false},
      {"cmd/talven/", L::Protected, false},
      {"internal/agent/", L::Controlled, true},
      {"internal/evolution/", L::Controlled, true},
      {"internal/skill/", L::Controlled, true},
      {"skills/", L::Open, true},
      {"data/", L::Open, true},
      {"web/", L::Controlled, true},
  };
}

Status Kernel::CheckAccess(std::string_view raw, bool write) const {
  // Judge the path the file system would reach: "a/../kernel/x" is "kernel/x".
  // A trailing "/" is kept so a folder prefix still matches its own row.
  std::string p = path::Clean(raw);
  if (path::IsAbs(p) || p == ".." || p.starts_with("../")) return Fail(ErrAccessDenied);
  if (!raw.empty() && raw.back() == '/' && p != ".") p += '/';
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const FilePolicy& row : policies_) {
    if (!p.starts_with(row.Path)) continue;
    if (!write) return OK();
    if (row.Level != ProtectionLevel::Protected && row.Writable) return OK();
    return Fail(ErrAccessDenied);
  }
  if (!write) return OK();
  return Fail(ErrAccessDenied);
}

std::vector<FilePolicy> Kernel::GetPolicies() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return policies_;
}

}  // namespace talven::kernel
