// Context compression: the `compress` settings, and the folding of the older
// messages of a working-memory session into a digest of short summary lines
// and key facts (URLs, paths, code spans, numbers) that the context block
// shows in place of the folded messages.
//
// This header holds the settings and the pure steps of a fold, which work on
// plain message views; Run::MaybeCompressContext (run/run.h) decides and
// stores a fold. Everything here is a pure function, safe from any thread;
// the patterns are compiled once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::agent {

inline constexpr int64_t kDefaultCompressTriggerChars = 6000;
inline constexpr int64_t kMinCompressTriggerChars = 500;
inline constexpr int64_t kMaxCompressTriggerChars = 200000;
inline constexpr int64_t kDefaultCompressKeepRecent = 6;
inline constexpr int64_t kMinCompressKeepRecent = 2;
inline constexpr int64_t kMaxCompressKeepRecent = 50;
inline constexpr int64_t kCompressRatioFloorChars = 500;
inline constexpr size_t kDigestSummaryLineMax = 160;
inline constexpr size_t kDigestFactMax = 120;
inline constexpr size_t kDigestRenderMaxChars = 6000;
inline constexpr size_t kDigestMaxSummaryLines = 40;
inline constexpr size_t kDigestMaxFacts = 120;
inline constexpr size_t kDigestMaxLinesPerMsg = 2;
inline constexpr size_t kDigestMinInformativeRunes = 10;
inline constexpr size_t kCompressModelMsgRunes = 2000;
inline constexpr size_t kCompressModelMaxMsgs = 30;
inline constexpr int64_t kCompressModelMaxTokens = 4096;

// Summary modes; a fold's statistics may also say "model-fallback".
inline constexpr std::string_view kSummaryExtractive = "extractive";
inline constexpr std::string_view kSummaryModel = "model";
inline constexpr std::string_view kSummaryModelFallback = "model-fallback";

// The `compress` section of config.json.
struct CompressConfig {
  std::optional<bool> enabled;  // "enabled": absent means on
  int64_t trigger_chars = 0;    // "trigger_chars": 0 = default
  int64_t keep_recent = 0;      // "keep_recent": 0 = default
  std::string summary;          // "summary": "extractive" (also blank) or "model"

  // Fields left out when empty.
  json::Object ToJSON() const;
  // Keys without regard to letter case; a value of the wrong type is an error.
  static Result<CompressConfig> FromJSON(const json::Map& j);
};

// The effective settings the runtime holds.
struct CompressLimits {
  bool enabled = true;
  int64_t trigger_chars = kDefaultCompressTriggerChars;
  int64_t keep_recent = kDefaultCompressKeepRecent;
  std::string summary = std::string(kSummaryExtractive);
  bool operator==(const CompressLimits&) const = default;
};

// On, 6000, 6, "extractive".
inline CompressLimits DefaultCompressLimits() { return CompressLimits{}; }

// The limits of a section that may be absent (absent: the defaults), or the
// first problem found.
Result<CompressLimits> CompressRequirement(const std::optional<CompressConfig>& cfg);

// The limits of a stored `compress` section (nullptr: absent); a section that
// does not parse or is refused gives the defaults, with a warning logged.
CompressLimits CompressLimitsOrDefaults(const json::Object* section);

// "extractive" for blank; "model" and "extractive" in any case and with
// blanks around; else an error quoting the value as configured.
Result<std::string> NormalizeSummaryMode(std::string_view mode);
// 0 gives def; negative an error; below low gives low; above high gives high.
Result<int64_t> ResolveCompressValue(std::string_view field, int64_t value, int64_t def,
                                     int64_t low, int64_t high);

// What a fold did: the payload of the "compressed" run event.
struct CompressStat {
  int64_t folded_messages = 0;
  int64_t total_messages = 0;
  int64_t before_tokens = 0;
  int64_t after_tokens = 0;
  int64_t digest_chars = 0;  // left out when 0
  std::string trigger;       // "chars" or "ratio"; left out when empty
  std::string summary_mode;  // left out when empty

  json::Object ToJSON() const;
};

// The model's window and the run's last prompt size, in tokens (0: unknown).
struct CompressSignal {
  int64_t window_tokens = 0;
  int64_t last_prompt_tokens = 0;
};

// A conversation message as the fold and the context block read it.
struct MessageView {
  std::string_view role;
  std::string_view content;
  Time timestamp;
};

// The trigger of a fold of `pending_chars` characters: "ratio", "chars", or
// "" when no fold is due.
std::string FoldTrigger(int64_t pending_chars, const CompressSignal& signal,
                        const CompressLimits& limits);

// Summary lines and facts of a digest.
struct DigestParts {
  std::vector<std::string> summary;  // each beginning "- "
  std::vector<std::string> facts;
};

// The extractive fold of the pending messages.
DigestParts FoldMessages(std::span<const MessageView> messages);
std::vector<std::string> ExtractFacts(std::string_view text);
std::vector<std::string> SelectDigestLines(std::string_view text);
std::vector<std::string> SplitDigestLines(std::string_view text);
int64_t InformativeScore(std::string_view line);

// The model summary's prompt and the reading of its answer.
std::string BuildCompressPrompt(std::span<const MessageView> messages);
std::string RenderCompressInput(std::span<const MessageView> messages);
std::vector<std::string> ParseModelSummary(std::string_view content);
std::string TrimBulletPrefix(std::string_view s);
std::string TrimNumberPrefix(std::string_view s);

// Digest text: summary lines ("- ...") and one facts line ("关键事实：" + facts
// joined by "；"), one per line.
DigestParts ParseDigest(std::string_view digest);
std::string MergeDigest(std::string_view prev, const std::vector<std::string>& add_summary,
                        const std::vector<std::string>& add_facts);
std::string RenderDigest(std::vector<std::string> summary, const std::vector<std::string>& facts);

// What the context block shows of a digest, within budget characters.
std::string DigestBlock(int64_t folded, std::string_view digest, int64_t budget);

// Characters below code 128 / 4 plus 3 × other characters / 4.
int64_t EstimateTokens(std::string_view s);

}  // namespace talven::agent
