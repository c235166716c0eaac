// The mirror codec: the held copy (held_vectors.h) as the side file
// "memory/vectors.mirror" keeps it between runs, so that an open need not
// read a million rows of floats. The file is a side file (sidefile: kind,
// stamp, checksum, atomic write); its body is laid out so that the codes
// and scales are used where they are mapped:
//
//   MirrorHead; per segment its MirrorSegment and model name, padded to 8;
//   the skipped ids; per segment its rows' names (u32 length and bytes of
//   the id, then of the hash, slot by slot), padding, its RowCodes, its
//   codes (dim bytes a slot), padding.
//
// Native byte order (the side file refuses another). Every count is
// checked against the bytes that must hold it before anything is
// reserved. Pure functions over the values given; the store calls them
// under its locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/memory/vectors/held_vectors.h"
#include "internal/sidefile/side_file.h"
#include "pkg/base/error.h"

namespace talven::memory {

inline constexpr sidefile::Kind kMirrorKind{"talven vector mirror", 2};

// The mirror written and mapped, and where each segment's scales and codes
// lie in its body (for HeldVectors::MoveInto).
struct SavedMirror {
  std::unique_ptr<sidefile::Mapped> map;
  std::vector<HeldVectors::Placed> placed;
};

// Writes held as the mirror at path, stamped. ErrStopped once stopped()
// says so (asked between segments and every few thousand slots).
Result<SavedMirror> WriteMirror(const std::string& path, const sidefile::Stamp& stamp,
                                const HeldVectors& held, const std::function<bool()>& stopped);

// The held copy the mirror at path holds when it is stamped `stamp`, its
// slots left in the mapped file. Fails as sidefile::Open does, or with
// sidefile::ErrDamaged when the body does not add up.
Result<HeldVectors> ReadMirror(const std::string& path, const sidefile::Stamp& stamp,
                               const std::function<bool()>& stopped);

}  // namespace talven::memory
