// Context compression: the `compress` settings, and the folding of the older
// messages of a working-memory session into a digest of short summary lines
// and key facts (URLs, paths, code spans, numbers) that the context block
// shows in place of the folded messages.
//
// This header holds the settings and the pure steps of a fold, which work on
// plain message views; RunDriver::maybeCompressContext (run_driver.h) decides and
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

inline constexpr int64_t defaultCompressTriggerChars = 6000;
inline constexpr int64_t minCompressTriggerChars = 500;
inline constexpr int64_t maxCompressTriggerChars = 200000;
inline constexpr int64_t defaultCompressKeepRecent = 6;
inline constexpr int64_t minCompressKeepRecent = 2;
inline constexpr int64_t maxCompressKeepRecent = 50;
inline constexpr int64_t compressRatioFloorChars = 500;
inline constexpr size_t digestSummaryLineMax = 160;
inline constexpr size_t digestFactMax = 120;
inline constexpr size_t digestRenderMaxChars = 6000;
inline constexpr size_t digestMaxSummaryLines = 40;
inline constexpr size_t digestMaxFacts = 120;
inline constexpr size_t digestMaxLinesPerMsg = 2;
inline constexpr size_t digestMinInformativeRunes = 10;
inline constexpr size_t compressModelMsgRunes = 2000;
inline constexpr size_t compressModelMaxMsgs = 30;
inline constexpr int64_t compressModelMaxTokens = 4096;

// Summary modes; a fold's statistics may also say "model-fallback".
inline constexpr std::string_view kSummaryExtractive = "extractive";
inline constexpr std::string_view kSummaryModel = "model";
inline constexpr std::string_view kSummaryModelFallback = "model-fallback";

// The `compress` section of config.json.
struct CompressConfig {
  std::optional<bool> Enabled;  // "enabled": absent means on
  int64_t TriggerChars = 0;     // "trigger_chars": 0 = default
  int64_t KeepRecent = 0;       // "keep_recent": 0 = default
  std::string Summary;          // "summary": "extractive" (also blank) or "model"

  // Fields left out when empty.
  json::Object ToJSON() const;
  // Keys without regard to letter case; a value of the wrong type is an error.
  static Result<CompressConfig> FromJSON(const json::Map& j);
};

// The effective settings the runtime holds.
struct CompressLimits {
  bool Enabled = true;
  int64_t TriggerChars = defaultCompressTriggerChars;
  int64_t KeepRecent = defaultCompressKeepRecent;
  std::string Summary = std::string(kSummaryExtractive);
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
Result<std::string> normalizeSummaryMode(std::string_view mode);
// 0 gives def; negative an error; below low gives low; above high gives high.
Result<int64_t> resolveCompressValue(std::string_view field, int64_t value, int64_t def,
                                     int64_t low, int64_t high);

// What a fold did: the payload of the "compressed" run event.
struct CompressStat {
  int64_t FoldedMessages = 0;
  int64_t TotalMessages = 0;
  int64_t BeforeTokens = 0;
  int64_t AfterTokens = 0;
  int64_t DigestChars = 0;  // left out when 0
  std::string Trigger;      // "chars" or "ratio"; left out when empty
  std::string SummaryMode;  // left out when empty

  json::Object ToJSON() const;
};

// The model's window and the run's last prompt size, in tokens (0: unknown).
struct CompressSignal {
  int64_t WindowTokens = 0;
  int64_t LastPromptTokens = 0;
};

// A conversation message as the fold and the context block read it.
struct MessageView {
  std::string_view Role;
  std::string_view Content;
  Time Timestamp;
};

// The trigger of a fold of `pending_chars` characters: "ratio", "chars", or
// "" when no fold is due.
std::string foldTrigger(int64_t pending_chars, const CompressSignal& signal,
                        const CompressLimits& limits);

// Summary lines and facts of a digest.
struct DigestParts {
  std::vector<std::string> Summary;  // each beginning "- "
  std::vector<std::string> Facts;
};

// The extractive fold of the pending messages.
DigestParts foldMessages(std::span<const MessageView> messages);
std::vector<std::string> extractFacts(std::string_view text);
std::vector<std::string> selectDigestLines(std::string_view text);
std::vector<std::string> splitDigestLines(std::string_view text);
int64_t informativeScore(std::string_view line);

// The model summary's prompt and the reading of its answer.
std::string buildCompressPrompt(std::span<const MessageView> messages);
std::string renderCompressInput(std::span<const MessageView> messages);
std::vector<std::string> parseModelSummary(std::string_view content);
std::string trimBulletPrefix(std::string_view s);
std::string trimNumberPrefix(std::string_view s);

// Digest text: summary lines ("- ...") and one facts line ("关键事实：" + facts
// joined by "；"), one per line.
DigestParts parseDigest(std::string_view digest);
std::string mergeDigest(std::string_view prev, const std::vector<std::string>& add_summary,
                        const std::vector<std::string>& add_facts);
std::string renderDigest(std::vector<std::string> summary, const std::vector<std::string>& facts);

// What the context block shows of a digest, within budget characters.
std::string digestBlock(int64_t folded, std::string_view digest, int64_t budget);

// Characters below code 128 / 4 plus 3 × other characters / 4.
int64_t estimateTokens(std::string_view s);

}  // namespace talven::agent
