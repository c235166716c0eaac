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

}  // namespace talven::jsonl
