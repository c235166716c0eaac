// Document text: the plain text of a PDF, DOCX or XLSX file, or the entry list
// of a ZIP archive, for a language model to read. Every result begins with a
// bracketed header naming the kind of text and is cut to a byte limit chosen
// by the caller, with a note when something was cut.
//
// Stateless: any number of calls may run at once on any threads. Nothing here
// logs; callers do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace talven::doctext {

// The smallest byte limit ever applied; smaller limits are raised to it.
inline constexpr int64_t kDocExtractFloor = 8192;
// The most entries a ZIP listing shows.
inline constexpr int kMaxZipEntries = 300;
// Appended to a text that was cut to the limit.
inline constexpr std::string_view kTruncationNote =
    "\n\n…（已截断：正文超过单次读取上限，需要更多请分段读取原文）";

// Whether the name ends in ".pdf", ".docx", ".xlsx" or ".zip" (any letter case).
bool IsDocument(std::string_view name);

// The text of the document file at path, chosen by its extension, cut to
// max_bytes (at least kDocExtractFloor). Errors carry messages meant for the
// user and the model.
Result<std::string> Extract(const std::string& path, int64_t max_bytes);

}  // namespace talven::doctext
