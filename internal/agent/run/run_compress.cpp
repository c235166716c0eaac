// The fold of a run: the signal, the decision, the digest (extractive or by
// one model call) and its compare-and-set store in working memory.
#include <fmt/format.h>

#include "internal/agent/run/run.h"
#include "internal/memory/working/working_memory.h"
#include "internal/model/router.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Folds that lost a race re-read the session and try again this often.
constexpr int kFoldAttempts = 3;

}  // namespace

// Collects the two figures that FoldTrigger takes besides the character count. Without a
// registered run or a router the matching field keeps its initial value.
CompressSignal Run::CompressSignalFor() const {
  CompressSignal s;
  if (run_) s.last_prompt_tokens = run_->LastPromptTokens();
  if (model::Router* r = deps().router) s.window_tokens = r->ContextWindow(ModelFrom(ctx_));
  return s;
}

// Each way this can fail ends in an empty optional and not in an error, because FoldOnce can still
// build the digest from the same messages with FoldMessages.
std::optional<DigestParts> Run::ModelFoldedSummary(std::span<const MessageView> messages) {
  model::Router* r = deps().router;
  if (r == nullptr) return std::nullopt;
  std::string prompt = BuildCompressPrompt(messages);
  if (prompt.empty()) return std::nullopt;
  model::ChatRequest req;
  req.model = ModelFrom(ctx_);
  req.messages.push_back(model::Message{.role = "user", .content = std::move(prompt)});
  req.temperature = 0.2;
  req.max_tokens = kCompressModelMaxTokens;
  auto resp = r->Chat(ctx_, std::move(req));
  if (!resp) {
    logger::Warn("[AGENT] model summary failed, falling back to extractive", "error",
                 text::CutRunes(resp.error().message(), 200));
    return std::nullopt;
  }
  // Counted before the answer is looked at, so the tokens of an answer that proves unusable still
  // show in the run's usage.
  if (run_) run_->AddUsageFrom(resp->usage, true);
  const model::Choice* choice = resp->FirstChoice();
  if (choice == nullptr) return std::nullopt;
  const std::string& content = choice->message.content;
  if (text::TrimSpace(content).empty()) {
    logger::Warn("[AGENT] model summary returned empty content", "finish_reason",
                 choice->finish_reason, "reasoning_runes",
                 static_cast<int64_t>(text::RuneCount(choice->message.reasoning_content)),
                 "max_tokens", kCompressModelMaxTokens);
    return std::nullopt;
  }
  std::vector<std::string> summary = ParseModelSummary(content);
  // Without summary lines the answer is dropped whole, even if facts could have been drawn from
  // it.
  if (summary.empty()) return std::nullopt;
  return DigestParts{std::move(summary), ExtractFacts(content)};
}

Run::FoldOutcome Run::FoldOnce(const CompressSignal& signal, const CompressLimits& limits,
                               memory::WorkingMemory* wm, CompressStat* stat) {
  std::optional<memory::Session> session = wm->GetSession(session_);
  if (!session) return FoldOutcome::kNone;
  const int64_t total = std::ssize(session->messages);
  // The newest keep_recent messages stay unfolded. With 30 messages, keep_recent 10 and 12 already
  // folded, cut is 20 and messages 12 to 19 are pending. With 10 messages or fewer, cut is not
  // above 0 and nothing is folded.
  const int64_t cut = total - limits.keep_recent;
  if (cut <= 0) return FoldOutcome::kNone;
  const int64_t start = std::max<int64_t>(session->context_folded, 0);
  if (start >= cut) return FoldOutcome::kNone;

  std::vector<MessageView> pending;
  int64_t chars = 0, before = 0;
  for (int64_t i = start; i < cut; ++i) {
    const memory::Message& m = session->messages[static_cast<size_t>(i)];
    pending.push_back(MessageView{m.role, m.content, m.timestamp});
    chars += static_cast<int64_t>(text::RuneCount(m.content));
    before += EstimateTokens(m.content);
  }
  // The characters are those of the pending messages only, so text folded earlier does not count
  // towards the trigger again.
  std::string trigger = FoldTrigger(chars, signal, limits);
  if (trigger.empty()) return FoldOutcome::kNone;

  std::string mode(kSummaryExtractive);
  std::optional<DigestParts> parts;
  if (limits.summary == kSummaryModel) {
    parts = ModelFoldedSummary(pending);
    // Records a failed model summary as its own mode, distinct from a session set to extractive
    // folding.
    mode = parts ? kSummaryModel : kSummaryModelFallback;
  }
  if (!parts || (parts->summary.empty() && parts->facts.empty())) parts = FoldMessages(pending);

  // The new parts are merged into the stored digest, which therefore goes on standing for the
  // messages before cut, not just the ones folded now.
  std::string digest = MergeDigest(session->context_digest, parts->summary, parts->facts);
  // The expected value is the folded count as it was read, not the clamped start, since it is
  // compared with what the session holds. The store takes digest and new count together, so
  // neither can get ahead of the other.
  auto stored = wm->CompareAndSetContextDigest(session_, session->context_folded, digest, cut);
  if (!stored) {
    logger::Warn("[AGENT] context compression persist failed", "error", stored.error());
    return FoldOutcome::kNone;
  }
  // False means that another fold moved the count in the meantime. This digest rests on an
  // outdated one and is thrown away; the caller may try again.
  if (!*stored) return FoldOutcome::kConflict;
  *stat = CompressStat{.folded_messages = cut - start,
                       .total_messages = total,
                       .before_tokens = before,
                       .after_tokens = EstimateTokens(digest),
                       .digest_chars = static_cast<int64_t>(text::RuneCount(digest)),
                       .trigger = std::move(trigger),
                       .summary_mode = std::move(mode)};
  return FoldOutcome::kDone;
}

std::optional<CompressStat> Run::MaybeCompressContext(const CompressSignal& signal) {
  // Read once, so the attempts below share the same limits even if the live settings change
  // between them.
  const CompressLimits limits = rt_.compress_limits();
  memory::WorkingMemory* wm = deps().working_memory;
  if (!limits.enabled || wm == nullptr) return std::nullopt;
  // A fold that finds the folded count moved by another fold re-reads the
  // session and folds what is still pending, on top of that fold's digest.
  for (int attempt = 0; attempt < kFoldAttempts; ++attempt) {
    CompressStat stat;
    FoldOutcome outcome = FoldOnce(signal, limits, wm, &stat);
    if (outcome == FoldOutcome::kNone) return std::nullopt;
    // A retry starts over from a new read of the session, so in model mode it can cost another
    // model call.
    if (outcome == FoldOutcome::kConflict) continue;
    logger::Info("[AGENT] context compressed", "session_id", session_, "trigger", stat.trigger,
                 "summary_mode", stat.summary_mode, "folded_messages", stat.folded_messages,
                 "before_tokens", stat.before_tokens, "after_tokens", stat.after_tokens,
                 "digest_chars", stat.digest_chars, "total_messages", stat.total_messages);
    EmitEvent(sink_, CompressedEvent{.compress = stat});
    return stat;
  }
  // After three lost races the fold is given up without an error; a later call can take up
  // whatever is still pending.
  return std::nullopt;
}

}  // namespace talven::agent
