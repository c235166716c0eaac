// JSON-lines files: append one value or prepared lines, and read a file line
// by line with a bounded line length. Stateless; callers that append to or
// replace one file from several tasks hold their own lock around the call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::jsonl {

inline constexpr size_t kScanInitCap = 65536;

// Encodes v compactly, adds "\n" and appends it (file created with perm).
Status Append(const std::string& path, const json::Object& v, mode_t perm);
// Appends prepared bytes (whole lines, line ends included) in one write.
Status AppendRaw(const std::string& path, std::string_view payload, mode_t perm);
// AppendRaw, returning the file offset the payload's first line was written at.
Result<int64_t> AppendRawAt(const std::string& path, std::string_view payload, mode_t perm);

using LineFunc = std::function<void(std::string line)>;

// Calls fn with each non-blank line (trimmed), in file order. A missing file is
// no error. The longest readable line (line end included) is the larger of
// max_line and 65,536 bytes. A longer line, or a read error, ends the scan with
// that error after the lines before it were handed over.
Status Scan(const std::string& path, int64_t max_line, const LineFunc& fn);

// Like Scan, but a line over the limit is skipped and counted in *skipped and
// the scan goes on. Read errors still end it.
Status ScanSkipLong(const std::string& path, int64_t max_line, const LineFunc& fn,
                    int64_t* skipped);

// A line as scanned, with where it stands in the file: the offset of its
// first byte and its length without the line end. TrimLine of the bytes
// read back there gives the line again.
using LineAtFunc = std::function<void(std::string line, int64_t offset, int64_t length)>;
Status ScanSkipLongAt(const std::string& path, int64_t max_line, const LineAtFunc& fn,
                      int64_t* skipped);
// ScanSkipLongAt from the file offset from on (the start of a line), with
// the offset just past the last line end read going to *end: -1 when the
// file ends inside a line, from when it is missing.
Status ScanSkipLongFrom(const std::string& path, int64_t from, int64_t max_line,
                        const LineAtFunc& fn, int64_t* skipped, int64_t* end);
// The line a scan hands over for the raw bytes of one line (its end left out).
std::string_view TrimLine(std::string_view raw);

}  // namespace talven::jsonl
