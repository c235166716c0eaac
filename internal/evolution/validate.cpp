// Target resolution, the target's hash and the static validation of a
// proposal.
#include <sodium.h>

#include "internal/evolution/engine.h"
#include "internal/evolution/syntax.h"
#include "internal/fsutil/fsutil.h"
#include "internal/kernel/kernel.h"
#include "internal/policy/paths.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::evolution {

namespace {

constexpr size_t kMaxRegressionChars = 300;

// Marks a target refused for leaving the base (its log line differs).
const Error& ErrEscapes() {
  static const Error kE = Error::Sentinel("target escapes deploy base dir");
  return kE;
}

}  // namespace

Result<ResolvedTarget> Engine::ResolveWithinBase(std::string_view target) const {
  std::string base = policy::CanonicalPath(base_dir_);
  std::string joined = path::IsAbs(target) ? path::Clean(target) : path::Join(base, target);
  // Writes replace the file by a rename, so a link as the last component
  // would be swapped for a file; its target is never written through.
  if (auto info = os::Lstat(joined); info && info->is_symlink()) {
    return Fail("target is a symbolic link: " + joined);
  }
  std::string real = policy::CanonicalPath(joined);
  if (!policy::UnderPrefix(real, base)) {
    return Fail(Error::Wrapping("target escapes deploy base dir " + base, ErrEscapes()));
  }
  std::string backups = policy::CanonicalPath(backups_dir_);
  if (policy::UnderPrefix(real, backups)) {
    return Fail("target lies in the backups dir " + backups);
  }
  auto rel = path::Rel(base, real);
  if (!rel) return Fail(rel.error());
  if (IsInstalledToolTree(*rel)) return Fail("target lies in an installed tool tree: " + *rel);
  return ResolvedTarget{.path = real, .rel = *rel};
}

Result<std::string> Engine::TargetHash(const ResolvedTarget& t) {
  auto data = fsutil::ReadRegularFile(t.path);
  if (!data && Is(data.error(), ErrNotExist)) return std::string();
  if (!data) return Fail(data.error());
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data->data()), data->size());
  return hex::Encode(sum, sizeof sum);
}

Status Engine::CheckKernel(const ResolvedTarget& t) const {
  if (kernel_ == nullptr) return Fail(kernel::ErrAccessDenied);
  return kernel_->CheckAccess(t.rel, true);
}

Result<ValidationResult> Engine::Validate(const Context& ctx, const ChangeProposal& p) const {
  ValidationResult v{.proposal_id = p.id};
  auto refuse = [&](std::string why) {
    // At most kMaxRegressionChars characters, the cut mark included.
    if (text::RuneCount(why) > kMaxRegressionChars)
      why = text::CutRunes(why, kMaxRegressionChars - 1);
    v.regressions = {std::move(why)};
    return v;
  };
  auto pass = [&](double score) {
    v.compiled = v.tests_passed = true;
    v.score = score;
    return v;
  };
  auto t = ResolveWithinBase(p.target_file);
  if (!t) {
    const char* msg = Is(t.error(), ErrEscapes())
                          ? "evolution validate denied: target escapes deploy base dir"
                          : "evolution validate denied: target blocked";
    logger::Warn(msg, "proposal_id", p.id, "target_file", p.target_file, "base_dir", base_dir_,
                 "error", t.error());
    return refuse("target blocked: " + t.error().message());
  }
  if (auto st = CheckKernel(*t); !st) {
    logger::Warn("evolution validate denied: kernel file policy", "proposal_id", p.id,
                 "target_file", p.target_file, "error", st.error());
    return refuse("kernel blocked: " + st.error().message());
  }
  // Taken before the checks: a change to the target while they run makes the
  // proposal stale rather than letting it overwrite that change.
  auto sum = TargetHash(*t);
  if (!sum) return refuse("target unreadable: " + sum.error().message());
  v.target_sha256 = std::move(*sum);
  if (p.change_type == "delete") {
    if (auto st = os::Stat(t->path); !st)
      return refuse("delete target missing: " + st.error().message());
    return pass(0.6);
  }
  if (text::TrimSpace(p.patch).empty()) return refuse("empty patch");
  std::string lower = text::ToLowerASCII(p.target_file);
  if (std::string_view ext = SourceExtension(p.target_file); !ext.empty()) {
    if (ctx.Done()) return Fail(ctx.Err());
    std::string build_dir = path::Join(policy::CanonicalPath(base_dir_), kBuildDir);
    std::string msg = CheckCppSyntax(ctx, p.patch, ext,
                                     SyntaxCheck{.tree_root = policy::CanonicalPath(base_dir_),
                                                 .flags = BuildFlagsFor(build_dir, t->path),
                                                 .target_dir = path::Dir(t->path),
                                                 .timeout = syntax_timeout_});
    // A check the caller cut short says nothing about the patch.
    if (!msg.empty() && ctx.Done()) return Fail(ctx.Err());
    if (!msg.empty()) return refuse(std::string(kLanguageTag) + " syntax: " + msg);
    return pass(0.7);
  }
  if (lower.ends_with(".json")) {
    if (!json::Parse(p.patch)) return refuse("invalid JSON payload");
    return pass(0.8);
  }
  if (lower.ends_with(".wasm"))
    return refuse("wasm target requires binary patch; text patch rejected");
  return pass(0.5);
}

}  // namespace talven::evolution
