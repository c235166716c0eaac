// The failure reflector: mines episodic memory for agent runs that failed in
// the same way, groups them by a normalised error signature, scores every
// group that recurs often enough and attaches fixed root-cause hypotheses and
// a fix direction chosen by the error's category.
//
// Owned by the daemon and held by the evolution engine through
// ReflectorInterface. Patterns live in memory only; each analysis replaces the
// whole store, so pattern ids ("pattern-1" ...) always name one analysis.
// Stored patterns are never changed, so the shared pointers handed out may be
// read without a lock. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::memory {
class EpisodicStore;
}

namespace talven::reflector {

// ErrorCategory
inline constexpr std::string_view kCategoryTimeout = "timeout";
inline constexpr std::string_view kCategoryNetwork = "network";
inline constexpr std::string_view kCategoryPermission = "permission";
inline constexpr std::string_view kCategoryValidation = "validation";
inline constexpr std::string_view kCategoryNotFound = "not_found";
inline constexpr std::string_view kCategoryResource = "resource";
inline constexpr std::string_view kCategoryUnknown = "unknown";

// PatchType
inline constexpr std::string_view kPatchRetry = "retry";
inline constexpr std::string_view kPatchValidation = "validation";
inline constexpr std::string_view kPatchTimeout = "timeout";
inline constexpr std::string_view kPatchFallback = "fallback";
inline constexpr std::string_view kPatchConfig = "config";
inline constexpr std::string_view kPatchCode = "code";

// Longest signature kept, in bytes (cut back to a character boundary).
inline constexpr size_t kMaxSignatureBytes = 200;

struct Config {
  int min_cluster_size = 0;     // fewest failures a group needs to become a pattern
  Duration max_pattern_age{0};  // how far back the analysis window reaches
};

// One failed episode reduced to its error.
struct FailureRecord {
  Time timestamp;
  std::string episode_id;
  std::string task_desc;
  std::string status;
  std::string error_message;
  std::vector<std::string> tags;  // left out of JSON when empty
  talven::Duration duration{0};   // JSON: nanoseconds

  json::Object ToJSON() const;
};

struct RootCause {
  std::string description;
  double confidence = 0;
  std::vector<std::string> evidence;

  json::Object ToJSON() const;
};

struct PatchSuggestion {
  std::string type;  // a PatchType
  std::string description;
  std::string target_file;   // left out when empty; never filled here
  std::string code_snippet;  // left out when empty; never filled here
  double confidence = 0;

  json::Object ToJSON() const;
};

struct FailurePattern {
  std::string id;
  std::string signature;
  std::string error_category;
  std::vector<FailureRecord> occurrences;  // in the order they were found
  int64_t frequency = 0;
  Time first_seen;
  Time last_seen;
  double impact_score = 0;  // 0 to 100
  std::vector<RootCause> root_causes;
  std::optional<PatchSuggestion> suggested_patch;  // left out when absent

  json::Object ToJSON() const;
};

using PatternPtr = std::shared_ptr<const FailurePattern>;

// What the evolution engine needs of a reflector.
class ReflectorInterface {
 public:
  virtual ~ReflectorInterface() = default;
  virtual Result<std::vector<PatternPtr>> AnalyzeFailures(const Context& ctx) = 0;
  virtual std::vector<PatternPtr> GetPatterns() const = 0;
  virtual std::vector<PatternPtr> GetTopPatterns(size_t n) const = 0;
};

class Reflector : public ReflectorInterface {
 public:
  // `episodic` may be null (every analysis then fails); it must outlive the
  // reflector. `now` replaces the wall clock (tests).
  Reflector(memory::EpisodicStore* episodic, Config config, NowFunc now = nullptr);
  ~Reflector() override;
  Reflector(const Reflector&) = delete;
  Reflector& operator=(const Reflector&) = delete;

  // Lists the episodes of the window, groups the failures, keeps the groups
  // of at least min_cluster_size, scores them and replaces the store with them.
  // The patterns come back highest impact first. Fails only when the episode
  // store does ("list episodes: <cause>"), leaving the store as it was.
  Result<std::vector<PatternPtr>> AnalyzeFailures(const Context& ctx) override;
  // Every stored pattern, in no particular order.
  std::vector<PatternPtr> GetPatterns() const override;
  // Stored patterns by impact, highest first, at most n.
  std::vector<PatternPtr> GetTopPatterns(size_t n) const override;

 private:
  memory::EpisodicStore* episodic_;
  Config config_;
  NowFunc now_;
  mutable SharedMutex mu_;
  std::vector<PatternPtr> patterns_ GUARDED_BY(mu_);
};

std::unique_ptr<Reflector> NewReflector(memory::EpisodicStore* episodic, Config config);

// The steps of an analysis, exposed for tests and benchmarks.
std::string NormalizeError(std::string_view message);
std::string CategorizeError(std::string_view message);
// Impact from frequency, recency (against now), mean duration and category.
double CalculateImpact(const FailurePattern& p, Time now);
std::vector<RootCause> IdentifyRootCauses(const FailurePattern& p);
PatchSuggestion GeneratePatchSuggestion(const FailurePattern& p);

}  // namespace talven::reflector
