// Reading the audit folder (internal to package audit): which files hold
// records, in which order, and the valid records of one file. Stateless;
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/audit/record.h"
#include "pkg/base/error.h"

namespace talven::audit::internal {

inline constexpr std::string_view kCurrentName = "audit.jsonl";

// True for an archive name: "audit-" ... ".jsonl".
bool IsArchiveName(std::string_view name);
// Archives sorted by name (their time order).
std::vector<std::string> Archives(const std::string& dir);
// The data files, oldest first: archives by name, then "audit.jsonl" when it
// exists.
std::vector<std::string> DataFiles(const std::string& dir);

// Calls visit for every valid record in the first `limit` bytes of an open
// file (limit < 0: to its end), in file order; visit returns false to stop.
// Lines are split at line feeds; a line of kMaxLineBytes or more is an error.
Status ScanFd(int fd, int64_t limit, const std::string& name,
              const std::function<bool(Record&&)>& visit);
// The same for a file by name; a file that cannot be opened is skipped.
Status ScanFile(const std::string& path, const std::function<bool(Record&&)>& visit);

}  // namespace talven::audit::internal
