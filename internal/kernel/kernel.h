// Kernel: the ordered table of source-path prefixes of the system's own tree
// and how far self-evolution may change each ("protected", "controlled",
// "open"). Made once at assembly; the table never changes afterwards. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"

namespace talven::kernel {

enum class ProtectionLevel : int { kProtected = 0, kControlled = 1, kOpen = 2 };

std::string String(ProtectionLevel level);  // "protected" | "controlled" | "open" | "unknown"
std::string MarshalJSON(ProtectionLevel level);
// "open" and "controlled" read as such; anything else reads as kProtected.
ProtectionLevel UnmarshalProtectionLevel(std::string_view json_value);

struct FilePolicy {
  std::string path;  // relative prefix written with "/" and ending in "/"
  ProtectionLevel level;
  bool writable;
  json::Object ToJSON() const;
};

// "access denied: file is protected by kernel"
extern const Error ErrAccessDenied;

std::vector<FilePolicy> DefaultPolicies();

class Kernel {
 public:
  Kernel() : policies_(DefaultPolicies()) {}
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Paths are relative to the tree's root, written with "/". They are cleaned
  // lexically first; absolute paths and paths that climb out of the tree are
  // refused. The first row whose prefix matches decides; writes outside every
  // row are refused.
  Status CheckAccess(std::string_view path, bool write) const;
  std::vector<FilePolicy> GetPolicies() const;

 private:
  mutable SharedMutex mu_;
  std::vector<FilePolicy> policies_ GUARDED_BY(mu_);
};

inline std::unique_ptr<Kernel> New() { return std::make_unique<Kernel>(); }

}  // namespace talven::kernel
