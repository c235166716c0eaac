/*
 * Mines stored episodes for agent runs that failed alike and ranks what recurs. An analysis lists
 * the episodes of a time window, reduces the failed ones to records, clusters these by normalised
 * message and drops the small clusters. Each cluster left is scored, gets its fixed hypotheses and
 * is then frozen behind a pointer to const. That work uses locals; the shared state is the pattern
 * list, which is swapped in and read under the mutex. The regular expressions are compiled on
 * first use and then shared read-only between threads.
 */
#include "internal/reflector/reflector.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/memory/episodic/episodic.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::reflector {

// ---- JSON forms ----

json::Object FailureRecord::ToJSON() const {
  json::Object o;
  o["timestamp"] = FormatRFC3339Nano(timestamp);
  o["episode_id"] = episode_id;
  o["task_desc"] = task_desc;
  o["status"] = status;
  o["error_message"] = error_message;
  if (!tags.empty()) o["tags"] = tags;
  o["duration"] = duration.count();
  return o;
}

json::Object RootCause::ToJSON() const {
  json::Object o;
  o["description"] = description;
  o["confidence"] = confidence;
  o["evidence"] = evidence;
  return o;
}

json::Object PatchSuggestion::ToJSON() const {
  json::Object o;
  o["type"] = type;
  o["description"] = description;
  if (!target_file.empty()) o["target_file"] = target_file;
  if (!code_snippet.empty()) o["code_snippet"] = code_snippet;
  o["confidence"] = confidence;
  return o;
}

json::Object FailurePattern::ToJSON() const {
  json::Object o;
  o["id"] = id;
  o["signature"] = signature;
  o["error_category"] = error_category;
  // Created ahead of the loop so that a pattern without entries still writes an empty array;
  // root_causes below does the same.
  o["occurrences"] = json::Object::array();
  for (const FailureRecord& r : occurrences) o["occurrences"].push_back(r.ToJSON());
  o["frequency"] = frequency;
  o["first_seen"] = FormatRFC3339Nano(first_seen);
  o["last_seen"] = FormatRFC3339Nano(last_seen);
  o["impact_score"] = impact_score;
  o["root_causes"] = json::Object::array();
  for (const RootCause& c : root_causes) o["root_causes"].push_back(c.ToJSON());
  if (suggested_patch) o["suggested_patch"] = suggested_patch->ToJSON();
  return o;
}

// ---- signatures and categories ----

namespace {

// Holds the expression by pointer because an RE2 can be neither copied nor moved, which a growing
// vector would require.
struct CategoryPattern {
  std::string_view category;
  std::unique_ptr<RE2> re;
};

// Order matters: CategorizeError takes the first rule that matches. "connection refused: context
// deadline exceeded" fits both timeout and network and becomes timeout because that rule stands
// first. The (?i) is needed since messages are matched in their original case.
const std::pair<std::string_view, const char*> kCategoryRules[] = {
    {kCategoryTimeout, "(?i)(timeout|deadline exceeded|context canceled)"},
    {kCategoryNetwork, "(?i)(connection refused|network unreachable|dns error|socket error)"},
    {kCategoryPermission, "(?i)(permission denied|unauthorized|forbidden|access denied)"},
    {kCategoryValidation, "(?i)(invalid|validation|malformed|required field|missing field)"},
    {kCategoryNotFound, "(?i)(not found|404|does not exist)"},
    {kCategoryResource, "(?i)(out of memory|disk full|resource exhausted|quota exceeded)"},
};

// Replacements of NormalizeError, applied in this order.
struct Normalizer {
  // Must run before num, which would turn an all-digit group such as "0000" into "<num>" and leave
  // no UUID to recognise.
  RE2 uuid{"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"};
  // Whole numbers only: "port 8080" becomes "port <num>", while digits joined to letters, as in
  // "30s", stay.
  RE2 num{"\\b\\d+\\b"};
  // Must run before path, which would otherwise take "//example.com/a" out of a URL and leave
  // "https:<path>".
  RE2 url{"https?://[^\\s]+"};
  RE2 path{"/[a-zA-Z0-9_/.-]+"};
};

const Normalizer& Norm() {
  // Compiled on the first call; the language makes that initialisation thread-safe, and a const
  // RE2 may be used by several threads at once.
  static const Normalizer kN;
  return kN;
}

// A run tagged with this prefix is kept out of the failures even though its status says "failure".
bool IsStopped(const memory::Episode& ep) {
  for (const std::string& t : ep.TagList()) {
    if (t.starts_with("stopped:")) return true;
  }
  return false;
}

// The result summary of the first tool call that mentions an error or a
// failure; "task failed" when none does.
std::string ErrorMessageOf(const memory::Episode& ep) {
  if (ep.tool_chain) {
    for (const memory::ToolCallRecord& rec : *ep.tool_chain) {
      // The lowered copy serves the search only; the result is returned in its original case.
      // Episodes that reach the fallback text all share one signature and so form one group of
      // category unknown.
      std::string lower = text::ToLowerASCII(rec.result);
      if (text::Contains(lower, "error") || text::Contains(lower, "fail")) return rec.result;
    }
  }
  return "task failed";
}

std::vector<FailureRecord> ExtractFailures(const std::vector<memory::EpisodePtr>& episodes) {
  std::vector<FailureRecord> out;
  for (const memory::EpisodePtr& ep : episodes) {
    // The null test comes first because the other two tests dereference the pointer.
    if (!ep || ep->status != "failure" || IsStopped(*ep)) continue;
    out.push_back(FailureRecord{.timestamp = ep->timestamp,
                                .episode_id = ep->id,
                                .task_desc = ep->task_desc,
                                .status = ep->status,
                                .error_message = ErrorMessageOf(*ep),
                                .tags = ep->TagList(),
                                .duration = ep->duration});
  }
  return out;
}

// Groups by signature in the order the failures come; ids count every group
// opened, also those that later stay below the minimum size.
std::vector<FailurePattern> ClusterFailures(const std::vector<FailureRecord>& failures) {
  std::vector<FailurePattern> groups;
  // Maps a signature to a position in groups, not to a pointer, since push_back may move the
  // elements.
  std::map<std::string, size_t, std::less<>> index;
  for (const FailureRecord& f : failures) {
    std::string sig = NormalizeError(f.error_message);
    auto it = index.find(sig);
    if (it == index.end()) {
      FailurePattern p;
      p.id = "pattern-" + std::to_string(groups.size() + 1);
      p.signature = sig;
      // Uses the raw message of the group's first failure, not the signature: normalising turns
      // "404" into "<num>", which the not_found rule could no longer match. Later members do not
      // change the category.
      p.error_category = CategorizeError(f.error_message);
      p.occurrences.push_back(f);
      p.frequency = 1;
      p.first_seen = p.last_seen = f.timestamp;
      // Runs before push_back, so groups.size() is still the position the new group is about to
      // take. The signature can be moved away here because the pattern already holds its own copy.
      index.emplace(std::move(sig), groups.size());
      groups.push_back(std::move(p));
      continue;
    }
    FailurePattern& p = groups[it->second];
    p.occurrences.push_back(f);
    ++p.frequency;
    p.first_seen = std::min(p.first_seen, f.timestamp);
    p.last_seen = std::max(p.last_seen, f.timestamp);
  }
  return groups;
}

// Mean duration in seconds, the sum divided in whole nanoseconds first.
double MeanSeconds(const FailurePattern& p) {
  // Guards the division below; a pattern without occurrences has a mean of zero.
  if (p.occurrences.empty()) return 0;
  Duration sum{0};
  for (const FailureRecord& r : p.occurrences) sum += r.duration;
  return Seconds(sum / static_cast<int64_t>(p.occurrences.size()));
}

void SortByImpact(std::vector<PatternPtr>& v) {
  // Stable, so patterns of equal impact keep their earlier order and repeated sorting gives the
  // same result.
  std::stable_sort(v.begin(), v.end(), [](const PatternPtr& a, const PatternPtr& b) {
    return a->impact_score > b->impact_score;
  });
}

}  // namespace

std::string NormalizeError(std::string_view message) {
  const Normalizer& n = Norm();
  std::string s(message);
  RE2::GlobalReplace(&s, n.uuid, "<uuid>");
  RE2::GlobalReplace(&s, n.num, "<num>");
  RE2::GlobalReplace(&s, n.url, "<url>");
  RE2::GlobalReplace(&s, n.path, "<path>");
  // The cut comes after the replacements, so a 36-byte UUID counts as the 6 bytes of "<uuid>".
  // Trimming follows the cut because the cut may leave a blank at the end. Messages that differ
  // only beyond the limit share a signature.
  return text::ToLower(text::TrimSpace(text::ClipBytes(s, kMaxSignatureBytes)));
}

namespace {

const std::vector<CategoryPattern>& DefaultCategories() {
  // Allocated once and not destroyed, so a call during program shutdown still finds the table. A
  // rule whose pattern does not compile is left out without a log line.
  static const auto* rules = [] {
    auto* v = new std::vector<CategoryPattern>;
    for (const auto& [category, pattern] : kCategoryRules) {
      auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
      if (re->ok()) v->push_back({category, std::move(re)});
    }
    return v;
  }();
  return *rules;
}

}  // namespace

std::string CategorizeError(std::string_view message) {
  for (const CategoryPattern& c : DefaultCategories()) {
    if (RE2::PartialMatch(message, *c.re)) return std::string(c.category);
  }
  return std::string(kCategoryUnknown);
}

// ---- scoring and hypotheses ----

double CalculateImpact(const FailurePattern& p, Time now) {
  // Four points per failure, capped at 40: 3 failures give 12, and 10 or more give 40.
  double frequency = std::min(static_cast<double>(p.frequency) / 10 * 40, 40.0);
  // Recency starts at 30 and loses 5 points a day: 24 hours give 25, 48 hours give 20, and from
  // six days on it is 0.
  double hours = std::chrono::duration<double, std::ratio<3600>>(now - p.last_seen).count();
  double recency = std::max(30 - hours / 24 * 5, 0.0);
  // A quarter point per second of mean duration, full at one minute: 31 s give 7.75.
  double duration = std::min(MeanSeconds(p) / 60 * 15, 15.0);
  // The value for an unknown category; the tests below overwrite it, and no category matches more
  // than one of them.
  double category = 5;
  const std::string& c = p.error_category;
  if (c == kCategoryResource || c == kCategoryPermission) category = 15;
  if (c == kCategoryTimeout || c == kCategoryNetwork) category = 12;
  if (c == kCategoryNotFound || c == kCategoryValidation) category = 8;
  // The parts reach at most 40 + 30 + 15 + 15 = 100, so this cap matters only when last_seen lies
  // after now and recency climbs above 30.
  return std::min(frequency + recency + duration + category, 100.0);
}

// Reads only the category and, for timeouts, the mean duration, so both must be filled in first.
// The confidences are fixed per category, not computed from the data.
std::vector<RootCause> IdentifyRootCauses(const FailurePattern& p) {
  const std::string& c = p.error_category;
  if (c == kCategoryNetwork) {
    return {{"Network connectivity issues or DNS resolution failures",
             0.7,
             {"Network-related error messages"}}};
  }
  if (c == kCategoryTimeout) {
    std::vector<RootCause> out = {{"External service response time exceeds configured timeout",
                                   0.8,
                                   {"Multiple timeout occurrences", "Consistent error pattern"}}};
    // Strictly more: a mean of exactly 30 s gives one cause, 31 s gives two.
    if (MeanSeconds(p) > 30) {
      out.push_back({"Network latency or service degradation", 0.6, {"High average duration"}});
    }
    return out;
  }
  if (c == kCategoryResource) {
    return {{"System resource limits reached", 0.85, {"Resource exhaustion errors"}}};
  }
  if (c == kCategoryNotFound) {
    return {{"Resource path or identifier changed or deleted", 0.7, {"Not found errors"}}};
  }
  if (c == kCategoryPermission) {
    return {{"Insufficient permissions or expired credentials", 0.9, {"Permission denied errors"}}};
  }
  if (c == kCategoryValidation) {
    return {
        {"Input validation rules too strict or data format changed", 0.75, {"Validation errors"}}};
  }
  return {{"Unknown error pattern requires manual investigation", 0.3, {"No matching category"}}};
}

// Maps each category to one fixed suggestion; not_found and validation share a patch type but
// differ in text and confidence. A category without a branch falls through to the manual
// suggestion at the end.
PatchSuggestion GeneratePatchSuggestion(const FailurePattern& p) {
  const std::string& c = p.error_category;
  auto make = [](std::string_view type, std::string description, double confidence) {
    return PatchSuggestion{
        .type = std::string(type), .description = std::move(description), .confidence = confidence};
  };
  if (c == kCategoryNetwork) {
    return make(kPatchRetry, "Implement retry with circuit breaker pattern", 0.8);
  }
  if (c == kCategoryTimeout) {
    return make(kPatchTimeout, "Increase timeout duration or implement exponential backoff retry",
                0.7);
  }
  if (c == kCategoryResource) {
    return make(kPatchFallback, "Implement resource cleanup or fallback mechanism", 0.75);
  }
  if (c == kCategoryNotFound) {
    return make(kPatchValidation, "Add pre-flight resource existence check", 0.6);
  }
  if (c == kCategoryPermission) {
    return make(kPatchConfig, "Verify and refresh credentials/permissions", 0.9);
  }
  if (c == kCategoryValidation) {
    return make(kPatchValidation, "Update input validation rules or add data sanitization", 0.7);
  }
  return make(kPatchCode, "Manual code review recommended for this error pattern", 0.4);
}

// ---- Reflector ----

Reflector::Reflector(memory::EpisodicStore* episodic, Config config, NowFunc now)
    : episodic_(episodic), config_(config), now_(now ? std::move(now) : NowFunc(&talven::Now)) {}

Reflector::~Reflector() = default;

std::unique_ptr<Reflector> NewReflector(memory::EpisodicStore* episodic, Config config) {
  return std::make_unique<Reflector>(episodic, config);
}

Result<std::vector<PatternPtr>> Reflector::AnalyzeFailures(const Context& ctx) {
  logger::Info("reflector: analyzing failure patterns");
  if (episodic_ == nullptr) {
    // Wrapped like a store error, so callers see the same "list episodes" prefix in both cases.
    return Fail(Error::New("episodic store not configured").Wrap("list episodes"));
  }
  // Read once, so the window and the recency scores refer to the same instant.
  Time now = now_();
  int64_t end = UnixSeconds(now);
  int64_t start = UnixSeconds(now - config_.max_pattern_age);
  auto episodes = episodic_->List(ctx, start, end);
  if (!episodes) return Fail(episodes.error().Wrap("list episodes"));
  std::vector<FailureRecord> failures = ExtractFailures(*episodes);
  if (failures.empty()) {
    logger::Info("reflector: no failures found");
    return std::vector<PatternPtr>{};
  }
  std::vector<PatternPtr> kept;
  for (FailurePattern& p : ClusterFailures(failures)) {
    // Small groups are dropped before scoring. Their ids are already used up, so the kept ids may
    // have gaps, such as pattern-1 followed by pattern-3.
    if (p.frequency < config_.min_cluster_size) continue;
    p.impact_score = CalculateImpact(p, now);
    p.root_causes = IdentifyRootCauses(p);
    p.suggested_patch = GeneratePatchSuggestion(p);
    // The last point at which the pattern can change: from here on it is const and shared, so
    // score, causes and patch must be set above.
    kept.push_back(std::make_shared<const FailurePattern>(std::move(p)));
  }
  SortByImpact(kept);
  {
    // Held only while the pointers are copied; the listing and scoring above do not block readers.
    // When two analyses overlap, the later one to arrive here determines the stored list.
    MutexLock lock(mu_);
    patterns_ = kept;
  }
  logger::Info("reflector: found failure patterns", "count", kept.size());
  return kept;
}

std::vector<PatternPtr> Reflector::GetPatterns() const {
  ReaderLock lock(mu_);
  // Copies pointers, not patterns. The caller's list stays valid after a later analysis replaces
  // the store, because the pointers share ownership.
  return patterns_;
}

std::vector<PatternPtr> Reflector::GetTopPatterns(size_t n) const {
  std::vector<PatternPtr> all = GetPatterns();
  // Sorts the private copy, so no lock is needed here. An n beyond the size returns everything,
  // and 0 returns an empty list.
  SortByImpact(all);
  if (all.size() > n) all.resize(n);
  return all;
}

}  // namespace talven::reflector
