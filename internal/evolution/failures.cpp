// Failure analysis: reflector patterns turned into validated proposals that
// are queued or deployed like a cycle's.
#include "internal/evolution/engine.h"
#include "pkg/logger/logger.h"

namespace talven::evolution {

std::vector<reflector::PatternPtr> Engine::GetTopFailurePatterns(size_t n) const {
  if (reflector_ == nullptr) return {};
  return reflector_->GetTopPatterns(n);
}

Result<AnalyzeResult> Engine::AnalyzeFailures(const Context& ctx) {
  if (reflector_ == nullptr) return Fail("reflector not configured");
  logger::Info("evolution: analyzing failure patterns");
  auto patterns = reflector_->AnalyzeFailures(ctx);
  if (!patterns) return Fail(patterns.error().Wrap("analyze failures"));
  AnalyzeResult result;
  result.patterns = std::move(*patterns);
  if (result.patterns.empty()) {
    logger::Info("evolution: no failure patterns found");
    return result;
  }
  std::string stamp = std::to_string(uniqueStamp());
  record({.ID = "evo-fail-" + stamp,
          .Timestamp = now_(),
          .Phase = std::string(kPhaseSense),
          .Success = true});
  size_t n = std::min(result.patterns.size(), maxPatchedPatterns);
  std::vector<reflector::PatternPtr> top(result.patterns.begin(), result.patterns.begin() + n);
  result.patches = patch_gen_->GenerateBatch(ctx, top);
  if (!result.patches.empty()) stageFailurePatches(ctx, result.patches);
  record({.ID = "evo-patch-" + stamp,
          .Timestamp = now_(),
          .Phase = std::string(kPhasePropose),
          .Success = !result.patches.empty()});
  logger::Info("evolution: failure analysis completed", "patterns", result.patterns.size(),
               "patches", result.patches.size());
  return result;
}

void Engine::stageFailurePatches(const Context& ctx, const std::vector<PatchResponse>& patches) {
  int64_t stamp = uniqueStamp();
  for (const PatchResponse& patch : patches) {
    uint64_t seq;
    {
      std::unique_lock lock(mu_);
      seq = patch_seq_++;
    }
    if (patch.TargetFile.empty() || patch.CodeChange.empty()) continue;
    auto p = std::make_shared<ChangeProposal>();
    std::string id = fmt::format("patch-{}-{}", stamp, seq);
    p->ID = claimID(id, id);
    p->Timestamp = now_();
    p->Description = fmt::format("自动修复失败模式 {}：{}", patch.PatternID, patch.Description);
    p->TargetFile = patch.TargetFile;
    p->ChangeType = patchChangeType(patch.PatchType);
    p->Patch = patch.CodeChange;
    p->Reason = fmt::format("reflector pattern {} (confidence {:.2f}): {}", patch.PatternID,
                            patch.Confidence, patch.Explanation);
    auto v = std::make_shared<ValidationResult>(validate(ctx, *p));
    if (!v->Passed()) {
      record({.ID = p->ID,
              .Timestamp = now_(),
              .Phase = std::string(kPhaseValidate),
              .Proposal = p,
              .Validation = v,
              .Success = false,
              .Error = "failure patch rejected by validation"});
      logger::Warn("evolution: failure patch rejected", "proposal_id", p->ID, "target_file",
                   p->TargetFile);
      continue;
    }
    record({.ID = p->ID,
            .Timestamp = now_(),
            .Phase = std::string(kPhaseValidate),
            .Proposal = p,
            .Validation = v,
            .Success = true});
    if (needsApproval(*p)) {
      setStatus(*p, kStatusApprovedPending);
      stageApproval(p);
      logger::Info("evolution: failure patch awaiting approval", "proposal_id", p->ID,
                   "target_file", p->TargetFile);
      continue;
    }
    if (auto st = deploy(ctx, p); !st) {
      record({.ID = p->ID,
              .Timestamp = now_(),
              .Phase = std::string(kPhaseDeploy),
              .Proposal = p,
              .Success = false,
              .Error = st.error().message()});
      logger::Warn("evolution: failure patch deploy failed", "proposal_id", p->ID, "error",
                   st.error());
      continue;
    }
    record({.ID = p->ID,
            .Timestamp = now_(),
            .Phase = std::string(kPhaseDeploy),
            .Proposal = p,
            .Success = true});
    logger::Info("evolution: failure patch deployed", "proposal_id", p->ID, "target_file",
                 p->TargetFile);
  }
}

}  // namespace talven::evolution
