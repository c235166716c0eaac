// What the model is shown of the conversation and of long-term memory: the
// context block (time, digest of folded messages, newest messages within a
// byte budget), the auto-recall block and the execution system prompt.
#include <fmt/format.h>

#include <unordered_set>

#include "internal/agent/context/context_block.h"
#include "internal/agent/context/identity.h"
#include "internal/agent/runtime_core.h"
#include "internal/memory/recall.h"
#include "internal/memory/working/working_memory.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// The newest messages shown at most, and the mark of a cut newest message
// (33 bytes).
constexpr size_t kContextWindowMessages = 20;
constexpr std::string_view kCutMark = "…（此条过长，已截断）";
// Has to stay above the 33 bytes of the mark, which the cut subtracts from an unsigned budget: 65
// bytes left give 32 bytes of message plus the mark, while fewer than 33 would wrap around.
constexpr int64_t kMinCutBudget = 64;

}  // namespace

// The time header is written whole even when max_len is smaller than it; the digest and the
// messages share what remains. Apart from that header, max_len counts bytes, so a Chinese
// character costs three.
std::string RenderContextBlock(Time now, std::span<const MessageView> messages, int64_t folded,
                               std::string_view digest, int64_t max_len) {
  CivilTime c = ToLocal(now);
  std::string out =
      fmt::format("[系统时间] 现在是 {}年{}月{}日 {:02d}:{:02d}（服务器本地时间）\n\n", c.year,
                  c.month, c.day, c.hour, c.minute);
  // The digest gets at most half the budget, in characters and in bytes, so
  // the newest message (the user's turn) always has room.
  int64_t half = max_len / 2;
  // DigestBlock counts its budget in characters, so its result can be up to three times too long
  // in bytes for Chinese text; the clip below enforces the byte half.
  std::string block = DigestBlock(folded, digest, half);
  if (!block.empty() && half > 0) {
    out += text::ClipBytes(block, static_cast<size_t>(half));
    out += '\n';
  }

  const int64_t n = std::ssize(messages);
  int64_t first = n > static_cast<int64_t>(kContextWindowMessages)
                      ? n - static_cast<int64_t>(kContextWindowMessages)
                      : 0;
  // Messages already in the digest are not repeated. A folded count above n does not match this
  // list and is ignored; folded == n leaves no message to show.
  if (first < folded && folded <= n) first = folded;

  int64_t budget = max_len - std::ssize(out);
  std::vector<std::string> kept;  // newest first
  // Walks from the newest message back, so a short budget costs the oldest ones; the loop at the
  // end restores time order.
  for (int64_t i = n - 1; i >= first; --i) {
    const MessageView& m = messages[static_cast<size_t>(i)];
    CivilTime t = ToLocal(m.timestamp);
    std::string line = fmt::format("[{:02d}:{:02d}] {}: {}\n", t.hour, t.minute, m.role, m.content);
    if (std::ssize(line) > budget) {
      // Only the newest message may be cut. An older one that does not fit ends the walk, which
      // keeps the shown messages consecutive.
      if (i != n - 1 || budget <= kMinCutBudget) break;
      std::string cut(text::ClipBytes(line, static_cast<size_t>(budget) - kCutMark.size()));
      line = cut + std::string(kCutMark);
    }
    budget -= std::ssize(line);
    kept.push_back(std::move(line));
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out += *it;
  return out;
}

std::string RuntimeCore::BuildContext(int64_t max_len, std::string_view session_id) const {
  Time t = now();
  memory::WorkingMemory* wm = deps_.working_memory;
  std::optional<memory::Session> session;
  if (wm != nullptr) session = wm->GetSession(session_id);
  // With no working memory or no such session the result is the time header alone.
  if (!session) return RenderContextBlock(t, {}, 0, "", max_len);
  std::vector<MessageView> views;
  views.reserve(session->messages.size());
  for (const memory::Message& m : session->messages) {
    views.push_back(MessageView{m.role, m.content, m.timestamp});
  }
  return RenderContextBlock(t, views, session->context_folded, session->context_digest, max_len);
}

// Expects the best hit first, as its score sets the cutoff: with a top of 1.0, a hit of 0.19 is
// dropped and one of 0.3 stays. The character budget covers the hit lines, not the heading.
std::string RenderRecallBlock(const std::vector<memory::RecallHit>& hits) {
  if (hits.empty() || hits.front().score <= 0) return "";
  const double top = hits.front().score;
  std::unordered_set<std::string> listed;
  std::string lines;
  size_t used = 0;
  for (const memory::RecallHit& h : hits) {
    if (h.score < 0.2 * top) continue;
    std::string key(text::TrimSpace(h.content));
    if (key.empty() || listed.contains(key)) continue;
    std::string line = fmt::format("- [{} {}] {}: {}\n", h.source, FormatDate(h.at), h.title, key);
    size_t chars = text::RuneCount(line);
    if (used + chars > kAutoRecallBudget) break;
    used += chars;
    lines += line;
    listed.insert(std::move(key));
  }
  if (lines.empty()) return "";
  return "Relevant memory auto-recalled from earlier sessions or notes (may be outdated; when it "
         "conflicts with the current conversation, follow the current conversation). Fold its "
         "constraints into this task where applicable:\n" +
         lines;
}

std::string RuntimeCore::ComputeAutoRecall(std::string_view input) const {
  memory::Recall* recall = deps_.recall;
  if (recall == nullptr || !LongTermMemoryEnabled()) return "";
  return RenderRecallBlock(recall->Search(input, kAutoRecallMaxItems));
}

// Outside a run there is no place to keep the section, so the result is empty. A blank input
// computes nothing and only reads what the run already holds.
std::string RuntimeCore::AutoRecallBlock(const Context& ctx, std::string_view input) const {
  RunStatePtr run = RunStateFrom(ctx);
  if (!run) return "";
  bool compute = !text::TrimSpace(input).empty();
  return run->RecallSection(compute, [&] { return ComputeAutoRecall(input); });
}

std::string RuntimeCore::ExecSystemPrompt(const Context& ctx, std::string_view context_str) const {
  // The identity check gets the whole context, so a question about identity in a shown message
  // brings in the product facts.
  std::string out = IdentityBlock(context_str);
  out +=
      "You are the execution stage of RiveruVO-ZE. Execute the requested step, and when the step "
      "is a direct answer, write the final user-facing text in the user's language.\n\nContext:\n";
  out += context_str;
  // The blank input reuses the section computed earlier in the run instead of searching again.
  std::string recall = AutoRecallBlock(ctx, "");
  if (!recall.empty()) {
    out += '\n';
    out += recall;
  }
  return out;
}

}  // namespace talven::agent
