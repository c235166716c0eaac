// The settings of context compression and the decision whether a fold is due.
// The extractive fold and the digest text live in context/digest.cpp.
#include "internal/agent/context/compress.h"

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

// Reads, checks and writes the compression settings and decides whether a fold is due. A stored
// section passes through FromJSON, which checks types, and then CompressRequirement, which checks
// values and fills in defaults; CompressLimitsOrDefaults runs both and turns a failure into a
// warning. FoldTrigger then compares pending text and prompt size with the resulting limits.
Result<std::string> NormalizeSummaryMode(std::string_view mode) {
  std::string m = text::ToLower(text::TrimSpace(mode));
  if (m.empty()) return std::string(kSummaryExtractive);
  if (m == kSummaryModel || m == kSummaryExtractive) return m;
  return Fail(fmt::format("compress: summary 非法（{}）：extractive / model（空 = extractive）",
                          text::Quote(mode)));
}

// Zero is tested before the lower bound; otherwise an unset value would end up as low instead of
// def. With the trigger's bounds, 100 gives 500 and 300000 gives 200000.
Result<int64_t> ResolveCompressValue(std::string_view field, int64_t value, int64_t def,
                                     int64_t low, int64_t high) {
  if (value == 0) return def;
  if (value < 0) {
    return Fail(fmt::format("compress: {} 非法（{}）：0=缺省，不接受负值", field, value));
  }
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

// Out-of-range sizes are adjusted, but a negative size or an unknown summary mode refuses the
// whole section. The checks stop at the first problem: trigger, then keep, then mode.
Result<CompressLimits> CompressRequirement(const std::optional<CompressConfig>& cfg) {
  if (!cfg) return DefaultCompressLimits();
  auto trigger =
      ResolveCompressValue("trigger_chars", cfg->trigger_chars, kDefaultCompressTriggerChars,
                           kMinCompressTriggerChars, kMaxCompressTriggerChars);
  if (!trigger) return Fail(trigger.error());
  auto keep = ResolveCompressValue("keep_recent", cfg->keep_recent, kDefaultCompressKeepRecent,
                                   kMinCompressKeepRecent, kMaxCompressKeepRecent);
  if (!keep) return Fail(keep.error());
  auto mode = NormalizeSummaryMode(cfg->summary);
  if (!mode) return Fail(mode.error());
  return CompressLimits{.enabled = cfg->enabled.value_or(true),
                        .trigger_chars = *trigger,
                        .keep_recent = *keep,
                        .summary = *mode};
}

json::Object CompressConfig::ToJSON() const {
  json::Object o = json::Object::object();
  // This tests whether the option is present, not its value, so an explicit false is written too.
  if (enabled) o["enabled"] = *enabled;
  if (trigger_chars != 0) o["trigger_chars"] = trigger_chars;
  if (keep_recent != 0) o["keep_recent"] = keep_recent;
  // The mode is written as configured, without trimming or lowering its case.
  if (!summary.empty()) o["summary"] = summary;
  return o;
}

Result<CompressConfig> CompressConfig::FromJSON(const json::Map& j) {
  if (j.is_null()) return CompressConfig{};
  if (!j.is_object()) return Fail(json::MistypedValue(j, "the section").Wrap("compress"));
  CompressConfig c;
  json::RecordReader r(j, json::RecordReader::kWholeFloats);
  // The reader keeps the first mistyped member, in this order.
  r.Bool("enabled", &c.enabled);
  r.Int("trigger_chars", &c.trigger_chars);
  r.Int("keep_recent", &c.keep_recent);
  r.String("summary", &c.summary);
  // One check after all the reads is enough because the reader holds on to its first error; a
  // partly filled c is then dropped.
  if (!r.ok()) return Fail(r.status().error().Wrap("compress"));
  return c;
}

json::Object CompressStat::ToJSON() const {
  json::Object o;
  // These four counts are written even when 0, unlike the members below.
  o["folded_messages"] = folded_messages;
  o["total_messages"] = total_messages;
  o["before_tokens"] = before_tokens;
  o["after_tokens"] = after_tokens;
  if (digest_chars != 0) o["digest_chars"] = digest_chars;
  if (!trigger.empty()) o["trigger"] = trigger;
  if (!summary_mode.empty()) o["summary_mode"] = summary_mode;
  return o;
}

// The ratio test comes first, so it names the trigger when both conditions hold. With a window of
// 64000 and a last prompt of 48000, both products are 192000 and the ratio is met, provided 500
// characters are pending. A 0 in either signal field leaves only the character test.
std::string FoldTrigger(int64_t pending_chars, const CompressSignal& signal,
                        const CompressLimits& limits) {
  // last >= 0.75 × window, in integers.
  if (signal.window_tokens > 0 && signal.last_prompt_tokens > 0 &&
      signal.last_prompt_tokens * 4 >= signal.window_tokens * 3 &&
      pending_chars >= kCompressRatioFloorChars) {
    return "ratio";
  }
  if (pending_chars >= limits.trigger_chars) return "chars";
  return "";
}

int64_t EstimateTokens(std::string_view s) { return text::EstimateTokens(s); }

// The section falls back as a whole: one bad member also discards the valid ones beside it,
// including an enabled of false.
CompressLimits CompressLimitsOrDefaults(const json::Object* section) {
  std::optional<CompressConfig> parsed_section;
  // For nullptr the option stays empty, which CompressRequirement answers with the defaults.
  if (section != nullptr) {
    auto parsed = CompressConfig::FromJSON(json::ToMap(*section));
    if (!parsed) {
      logger::Warn("invalid compress config, falling back to defaults", "error", parsed.error());
      return DefaultCompressLimits();
    }
    parsed_section = *parsed;
  }
  auto limits = CompressRequirement(parsed_section);
  if (!limits) {
    logger::Warn("invalid compress config, falling back to defaults", "error", limits.error());
    return DefaultCompressLimits();
  }
  return *limits;
}

}  // namespace talven::agent
