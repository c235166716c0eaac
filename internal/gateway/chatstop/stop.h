// The bodies of the chat stop route: the request naming one run (or none, to
// stop every run) and the reply listing what was stopped. Plain values; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::chatstop {

struct StopRequest {
  std::string run_id;  // "run_id", omitted when empty

  json::Object ToJSON() const;
  // Reads a decoded body as a record: keys without regard to letter case,
  // unknown keys ignored, null as absent; a value of another type fails.
  static Result<StopRequest> FromJSON(const json::Map& j);
};

struct StopResponse {
  bool stopped = false;
  std::string run_id;                    // omitted when empty
  std::vector<std::string> stopped_ids;  // omitted when empty
  int64_t count = 0;

  // {"stopped","run_id"?,"stopped_ids"?,"count"}
  json::Object ToJSON() const;
};

}  // namespace talven::chatstop
