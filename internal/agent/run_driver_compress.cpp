// The fold of a run: the signal, the decision, the digest (extractive or by
// one model call) and its compare-and-set store in working memory.
#include <fmt/format.h>

#include "internal/agent/run_driver.h"
#include "internal/memory/working_memory.h"
#include "internal/model/router.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Folds that lost a race re-read the session and try again this often.
constexpr int kFoldAttempts = 3;

}  // namespace

// Each field is filled only when its source exists: without run state in the context
// LastPromptTokens keeps its default, and without a router WindowTokens does. preTrimLedger takes
// its window size from here too.
CompressSignal RunDriver::compressSignal(const Context& ctx) const {
  CompressSignal s;
  if (RunStatePtr run = runStateFrom(ctx)) s.LastPromptTokens = run->lastPromptTokens();
  if (model::Router* r = deps().router) s.WindowTokens = r->ContextWindow(modelFrom(ctx));
  return s;
}

// Builds the digest parts with one model call. A missing router, an empty prompt, a failed call, a
// reply without a choice, blank content and content that parses to no summary all give nullopt, on
// which foldOnce turns to the extractive foldMessages.
std::optional<DigestParts> RunDriver::modelFoldedSummary(const Context& ctx,
                                                         std::span<const MessageView> messages) {
  model::Router* r = deps().router;
  if (r == nullptr) return std::nullopt;
  std::string prompt = buildCompressPrompt(messages);
  if (prompt.empty()) return std::nullopt;
  model::ChatRequest req;
  req.model = modelFrom(ctx);
  req.messages.push_back(model::Message{.role = "user", .content = std::move(prompt)});
  req.temperature = 0.2;
  req.max_tokens = compressModelMaxTokens;
  auto resp = r->Chat(ctx, std::move(req));
  if (!resp) {
    logger::Warn("[AGENT] model summary failed, falling back to extractive", "error",
                 text::CutRunes(resp.error().message(), 200));
    return std::nullopt;
  }
  // Usage is added before the content is judged, so a reply that is rejected below still counts
  // towards the run.
  if (RunStatePtr run = runStateFrom(ctx)) run->addUsageFrom(resp->usage, true);
  const model::Choice* choice = resp->FirstChoice();
  if (choice == nullptr) return std::nullopt;
  const std::string& content = choice->message.content;
  if (text::TrimSpace(content).empty()) {
    // The finish reason, the reasoning length and the token cap are logged together, to show
    // whether the cap was spent on reasoning before any content came.
    logger::Warn("[AGENT] model summary returned empty content", "finish_reason",
                 choice->finish_reason, "reasoning_runes",
                 static_cast<int64_t>(text::RuneCount(choice->message.reasoning_content)),
                 "max_tokens", compressModelMaxTokens);
    return std::nullopt;
  }
  std::vector<std::string> summary = parseModelSummary(content);
  if (summary.empty()) return std::nullopt;
  // Facts are taken from the raw reply, not from the parsed summary, so both parts come from the
  // same call.
  return DigestParts{std::move(summary), extractFacts(content)};
}

// One attempt at a fold. kNone means nothing was due or the store failed, and kConflict that the
// folded count moved since the session was read. stat is written only for kDone.
RunDriver::FoldOutcome RunDriver::foldOnce(const Context& ctx, std::string_view sessionID,
                                           const CompressSignal& signal,
                                           const CompressLimits& limits, memory::WorkingMemory* wm,
                                           CompressStat* stat) {
  std::optional<memory::Session> session = wm->GetSession(sessionID);
  if (!session) return FoldOutcome::kNone;
  const int64_t total = std::ssize(session->Messages);
  // With 30 messages, KeepRecent 10 and ContextFolded 12, cut is 20 and messages 12 to 19 are
  // folded, eight in all. A session no longer than KeepRecent has nothing to fold.
  const int64_t cut = total - limits.KeepRecent;
  if (cut <= 0) return FoldOutcome::kNone;
  // The clamp keeps a negative count from wrapping in the size_t index of the loop.
  const int64_t start = std::max<int64_t>(session->ContextFolded, 0);
  if (start >= cut) return FoldOutcome::kNone;

  std::vector<MessageView> pending;
  // chars feeds the trigger, while before is only reported in the stat.
  int64_t chars = 0, before = 0;
  for (int64_t i = start; i < cut; ++i) {
    const memory::Message& m = session->Messages[static_cast<size_t>(i)];
    pending.push_back(MessageView{m.Role, m.Content, m.Timestamp});
    chars += static_cast<int64_t>(text::RuneCount(m.Content));
    before += estimateTokens(m.Content);
  }
  // Decided before any digest is made, so a fold that is not due costs no model call.
  std::string trigger = foldTrigger(chars, signal, limits);
  if (trigger.empty()) return FoldOutcome::kNone;

  std::string mode(kSummaryExtractive);
  std::optional<DigestParts> parts;
  if (limits.Summary == kSummaryModel) {
    parts = modelFoldedSummary(ctx, pending);
    // The mode tells a digest made by the model from one where the model was asked and the
    // extractive way had to step in.
    mode = parts ? kSummaryModel : kSummaryModelFallback;
  }
  if (!parts || (parts->Summary.empty() && parts->Facts.empty())) parts = foldMessages(pending);

  // Messages before start are not read again; what they held survives only through the old digest,
  // which is why it is merged in.
  std::string digest = mergeDigest(session->ContextDigest, parts->Summary, parts->Facts);
  // The expected value is the count as it was read, not the clamped start. An error ends the fold,
  // while a stored false means another fold got there first and the caller may retry.
  auto stored = wm->CompareAndSetContextDigest(sessionID, session->ContextFolded, digest, cut);
  if (!stored) {
    logger::Warn("[AGENT] context compression persist failed", "error", stored.error());
    return FoldOutcome::kNone;
  }
  if (!*stored) return FoldOutcome::kConflict;
  *stat = CompressStat{.FoldedMessages = cut - start,
                       .TotalMessages = total,
                       .BeforeTokens = before,
                       .AfterTokens = estimateTokens(digest),
                       .DigestChars = static_cast<int64_t>(text::RuneCount(digest)),
                       .Trigger = std::move(trigger),
                       .SummaryMode = std::move(mode)};
  return FoldOutcome::kDone;
}

std::optional<CompressStat> RunDriver::maybeCompressContext(const Context& ctx,
                                                            std::string_view sessionID,
                                                            const CompressSignal& signal,
                                                            const EmitFunc& sink) {
  const CompressLimits limits = rt_.compressLimits();
  memory::WorkingMemory* wm = deps().working_memory;
  if (!limits.Enabled || wm == nullptr) return std::nullopt;
  // A fold that finds the folded count moved by another fold re-reads the
  // session and folds what is still pending, on top of that fold's digest.
  for (int attempt = 0; attempt < kFoldAttempts; ++attempt) {
    // A fresh stat for each attempt. With the model mode on, an attempt that conflicts has already
    // paid for its model call, and the next one makes another.
    CompressStat stat;
    FoldOutcome outcome = foldOnce(ctx, sessionID, signal, limits, wm, &stat);
    if (outcome == FoldOutcome::kNone) return std::nullopt;
    if (outcome == FoldOutcome::kConflict) continue;
    logger::Info("[AGENT] context compressed", "session_id", sessionID, "trigger", stat.Trigger,
                 "summary_mode", stat.SummaryMode, "folded_messages", stat.FoldedMessages,
                 "before_tokens", stat.BeforeTokens, "after_tokens", stat.AfterTokens,
                 "digest_chars", stat.DigestChars, "total_messages", stat.TotalMessages);
    emitEvent(sink, StreamEvent{.Kind = std::string(kEventCompressed), .Compress = stat});
    return stat;
  }
  // Every attempt met a conflict. This call stored nothing, and messages still pending are left to
  // a later fold.
  return std::nullopt;
}

}  // namespace talven::agent
