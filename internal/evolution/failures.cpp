// Failure analysis: reflector patterns turned into validated proposals that
// are queued or deployed like a cycle's.
#include "internal/evolution/engine.h"
#include "internal/evolution/patch.h"
#include "pkg/logger/logger.h"

namespace talven::evolution {

// Without a reflector this returns an empty list, not an error as AnalyzeFailures does, so a
// caller cannot tell a missing reflector from one that has no patterns.
std::vector<reflector::PatternPtr> Engine::GetTopFailurePatterns(size_t n) const {
  if (reflector_ == nullptr) return {};
  return reflector_->GetTopPatterns(n);
}

// Fails only when the reflector is absent or its analysis fails. Trouble with a single patch is
// logged or recorded instead, and result.patches keeps each generated answer, even one that
// staging skips or rejects.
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
  // One stamp serves both records below, so an "evo-fail-" entry can be matched to its
  // "evo-patch-" entry.
  std::string stamp = UniqueStamp();
  Record({.id = "evo-fail-" + stamp,
          .timestamp = now_(),
          .phase = std::string(kPhaseSense),
          .success = true});
  // Each pattern costs at least one model call, so the batch is capped. With fewer patterns than
  // the cap, n is their count, which keeps begin() + n inside the list.
  size_t n = std::min(result.patterns.size(), kMaxPatchedPatterns);
  std::vector<reflector::PatternPtr> top(result.patterns.begin(), result.patterns.begin() + n);
  result.patches = patch_gen_->GenerateBatch(ctx, top);
  if (!result.patches.empty()) StageFailurePatches(ctx, result.patches);
  // Success here means that at least one answer was parsed, not that a patch passed validation or
  // was deployed. The record follows those that staging wrote for the single patches.
  Record({.id = "evo-patch-" + stamp,
          .timestamp = now_(),
          .phase = std::string(kPhasePropose),
          .success = !result.patches.empty()});
  logger::Info("evolution: failure analysis completed", "patterns", result.patterns.size(),
               "patches", result.patches.size());
  return result;
}

// Takes each patch through validation and then to the approval queue or to deployment. An early
// exit is a continue, so one bad patch does not stop the rest.
void Engine::StageFailurePatches(const Context& ctx, const std::vector<PatchResponse>& patches) {
  // The sequence number alone keeps patch ids apart.
  const int64_t secs = UnixSeconds(now_());
  for (const PatchResponse& patch : patches) {
    // The number is taken before the emptiness check, so a skipped patch uses one up: starting at
    // 7 with the second of three patches empty, the ids end in 7 and 9. This lock covers only the
    // increment, not the validation or deployment below.
    uint64_t seq;
    {
      MutexLock lock(mu_);
      seq = patch_seq_++;
    }
    // Such a patch leaves no record.
    if (patch.target_file.empty() || patch.code_change.empty()) continue;
    auto p = std::make_shared<ChangeProposal>();
    std::string id = fmt::format("patch-{}-{}", secs, seq);
    p->id = ClaimID(id, id);
    p->timestamp = now_();
    p->description = fmt::format("自动修复失败模式 {}：{}", patch.pattern_id, patch.description);
    p->target_file = patch.target_file;
    // The types the prompt offers, such as "retry" or "config", all become "modify" here.
    p->change_type = PatchChangeType(patch.patch_type);
    p->patch = patch.code_change;
    p->reason = fmt::format("reflector pattern {} (confidence {:.2f}): {}", patch.pattern_id,
                            patch.confidence, patch.explanation);
    auto verdict = Validate(ctx, *p);
    // An error means that no verdict was reached, which is recorded differently from a verdict
    // that rejects the patch.
    if (!verdict) {
      RecordUnjudged(p->id, p, verdict.error());
      continue;
    }
    auto v = std::make_shared<ValidationResult>(std::move(*verdict));
    if (!v->Passed()) {
      Record({.id = p->id,
              .timestamp = now_(),
              .phase = std::string(kPhaseValidate),
              .proposal = p,
              .validation = v,
              .success = false,
              .error = "failure patch rejected by validation"});
      logger::Warn("evolution: failure patch rejected", "proposal_id", p->id, "target_file",
                   p->target_file);
      continue;
    }
    Record({.id = p->id,
            .timestamp = now_(),
            .phase = std::string(kPhaseValidate),
            .proposal = p,
            .validation = v,
            .success = true});
    // Needs the verdict, so it follows validation; it comes before the branch so that both
    // StageApproval and Deploy get the proposal after this step.
    SetTargetHash(*p, *v);
    if (NeedsApproval(*p)) {
      // An empty result means the proposal was queued. Otherwise the result names the entry
      // already waiting with the same change, and this one ends as a failed deploy record.
      if (std::string twin = StageApproval(p); !twin.empty()) {
        Record({.id = p->id,
                .timestamp = now_(),
                .phase = std::string(kPhaseDeploy),
                .proposal = p,
                .success = false,
                .error = AlreadyWaiting(twin)});
        logger::Info("evolution: failure patch not queued: the same change already waits",
                     "proposal_id", p->id, "target_file", p->target_file, "waiting", twin);
        continue;
      }
      logger::Info("evolution: failure patch awaiting approval", "proposal_id", p->id,
                   "target_file", p->target_file);
      continue;
    }
    if (auto st = Deploy(ctx, p); !st) {
      Record({.id = p->id,
              .timestamp = now_(),
              .phase = std::string(kPhaseDeploy),
              .proposal = p,
              .success = false,
              .error = st.error().message()});
      logger::Warn("evolution: failure patch deploy failed", "proposal_id", p->id, "error",
                   st.error());
      continue;
    }
    Record({.id = p->id,
            .timestamp = now_(),
            .phase = std::string(kPhaseDeploy),
            .proposal = p,
            .success = true});
    logger::Info("evolution: failure patch deployed", "proposal_id", p->id, "target_file",
                 p->target_file);
  }
}

}  // namespace talven::evolution
