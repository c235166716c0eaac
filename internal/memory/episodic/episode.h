// The episode record: what one finished agent run leaves in memory, and its
// JSON form (one line of a day file under "episodes"); and what episodic
// memory hands back about its episodes (scored results, deletions, its
// statistics). Plain values; safe to copy and to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::memory {

// One tool call of a run.
struct ToolCallRecord {
  std::string tool;
  // A raw JSON value, written as it stands (compacted); empty means null.
  std::string params;
  std::string result;  // JSON "result_summary"
  talven::Duration duration{0};
};

struct Episode {
  std::string id;
  std::string task_desc;
  std::string strategy_id;                                // left out of the JSON when empty
  std::string status;                                     // "success", "partial", "failure" ...
  std::optional<std::vector<ToolCallRecord>> tool_chain;  // nullopt: JSON null
  talven::Duration duration{0};
  std::optional<std::vector<std::string>> tags;  // nullopt: JSON null
  Time timestamp;
  // The offset (seconds east) the timestamp was written with when read back
  // from a file; none: the local zone. Shown times use it, so an episode
  // stamped "+08:00" reads "+08:00" wherever the daemon runs now.
  std::optional<int> timestamp_offset;
  // Recall-ledger counters: filled by readers that return copies, never
  // maintained in the day files; left out of the JSON when zero.
  int64_t recall_count = 0;
  int64_t unique_queries = 0;
  bool promoted = false;
  bool archived = false;

  // The tags, or none.
  const std::vector<std::string>& TagList() const;
  // The JSON form as an ordered object (raw params parsed; for API views).
  json::Object ToJSON() const;
};

using EpisodePtr = std::shared_ptr<const Episode>;

// One result of a scored episode search.
struct ScoredEpisode {
  memory::Episode episode;  // a copy with its ledger counters
  double score = 0;
  double coverage = 0;  // mean term coverage of the task text; 0 when not from term matching
};

// What episodic memory holds, as its statistics report it.
struct RetrievalStats {
  int64_t entries = 0;         // held episodes, archived ones included
  int64_t indexed = 0;         // full-text rows; 0 when the index is unusable
  bool index_ok = false;       // an index is open and healthy
  int64_t recall_tracked = 0;  // ledger states held
  int64_t promoted = 0;
  int64_t archived = 0;
};

// The ids a deletion removed and those it did not find.
struct EpisodeDeleteResult {
  std::vector<std::string> deleted;
  std::vector<std::string> missing;
};

// The compact JSON object of an episode, without a line end. Fails with
// "jsonl: marshal: <cause>" when a tool call's Params is not valid JSON.
Result<std::string> MarshalEpisode(const Episode& ep);

// Decodes one JSON object. Unknown keys are ignored and missing keys read as
// empty; a value of the wrong type fails, as does text that is not JSON.
Result<Episode> ParseEpisode(std::string_view line);

// Checks that raw is one JSON value and returns it compacted, with "<", ">",
// "&", U+2028 and U+2029 inside strings escaped (invalid UTF-8 becomes U+FFFD).
Result<std::string> CompactJSON(std::string_view raw);

}  // namespace talven::memory
