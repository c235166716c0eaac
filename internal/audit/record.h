// One line of the audit log: its fields, the canonical encoding its hash is
// taken over, and reading it back. Pure functions; safe from any thread.
//
// The canonical encoding is one compact JSON object with the keys in the
// order below, "seq" as a plain integer and strings in the system's one JSON
// output form (json::AppendQuoted). hash = lower-case hex SHA-256 of the 64
// characters of prev_hash followed by the encoding with "hash" set to "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::audit {

// prev_hash of the first record of a log: 64 "0".
inline constexpr std::string_view kGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// What a writer hands in; taken as it is apart from the length cap (Store).
struct Event {
  std::string kind, caller, target, risk, reason, rule;
};

struct Record {
  uint64_t seq = 0;
  std::string ts;  // UTC, RFC 3339 with up to nine fraction digits, "Z"
  std::string kind, caller, target, risk, reason, rule;
  std::string prev_hash;
  std::string hash;
};

// The canonical encoding of r as it stands (hash included), without newline.
std::string Encode(const Record& r);
// The hash of r computed from its fields and prev_hash.
std::string ComputeHash(const Record& r);
// Fills seq, ts, the event's fields, prev_hash and hash.
Record Seal(uint64_t seq, Time now, const Event& ev, std::string_view prev_hash);
// Encode() followed by one line feed.
std::string MarshalLine(const Record& r);

// A stored line read back: trimmed of white space, a JSON object whose keys
// match without regard to case (unknown keys ignored, missing ones empty),
// with a seq other than 0 and a non-empty hash. Nothing for any other line.
std::optional<Record> ParseLine(std::string_view line);

json::Object ToJSON(const Record& r);

}  // namespace talven::audit
