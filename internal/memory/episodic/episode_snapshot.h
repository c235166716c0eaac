// The snapshot codec: the held slots (held_slots.h) as the file
// "episodes/index.snapshot" keeps them between runs, so that a start at a
// hundred thousand episodes need not parse every line.
//
// The file is a side file (sidefile: kind, the stamp of the index's count
// of row writes it was saved at, a checksum, the atomic write); the store
// writes and opens it, and the index keeps the stamp it must bear. Its body,
// made and read here, holds every held slot, the CJK pair lists and which
// index row each id has, stamped with the day files and the tombstone file
// as they stood (size, time, a hash of their last bytes). A start whose
// files match it takes the slots from it; a last day file that grew, and
// day files newer than all it covers, are left to the store to parse.
// Anything else, or any doubt, fails the decode and the store parses every
// day file.
//
// Pure functions over the values given; the store calls them under its
// owner's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/memory/episodic/held_slots.h"
#include "internal/sidefile/side_file.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven::memory {

inline constexpr const char* kEpisodeSnapshotFile = "index.snapshot";
inline constexpr sidefile::Kind kEpisodeSnapshotKind{"talven episode snapshot", 1};

// The body of the snapshot of what is held in the folder dir; empty when the
// held state cannot be stamped (a file holds more than is held, a held id
// has a tombstone, the slots do not stand file by file in name order, ...).
std::string EncodeSnapshot(const HeldSlots& held, const std::string& dir,
                           const std::unordered_map<std::string, Time>& tombstones,
                           int64_t tomb_end);

// What is left to parse after a decode: day files with the offset to start
// at (the last covered file grown past its end, then the newer files whole).
struct SnapshotTail {
  std::vector<std::pair<std::string, int64_t>> parse;
};
// Reads the body of the snapshot file of dir into the empty held, after
// checking it against the tombstone file (read up to tomb_end) and the day
// files day_files() lists. Fails with the reason it cannot be used
// ("damaged", "day file changed", ...); held is then partly filled.
Result<SnapshotTail> DecodeSnapshot(
    std::string_view body, const std::string& dir, int64_t tomb_end,
    const std::function<Result<std::vector<std::string>>()>& day_files, HeldSlots* held);

}  // namespace talven::memory
