// The readers of ZIP-based documents: DOCX body text, XLSX cell text and the
// entry list of a ZIP archive. Stateless; called through Extract.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/error.h"

namespace talven::doctext {

// Most bytes of XML one document extraction reads, all parts together. The
// text limit stops text-heavy parts early; this bounds parts that are mostly
// markup (or a compression bomb of markup).
inline constexpr uint64_t kMaxXmlBytes = 512ull << 20;
// Bounds of the shared-string table of one workbook.
inline constexpr size_t kMaxSharedStrings = 1u << 22;
inline constexpr size_t kMaxSharedStringBytes = 64u << 20;

Result<std::string> ExtractDOCX(const std::string& path, int64_t max_bytes);
Result<std::string> ExtractXLSX(const std::string& path, int64_t max_bytes);
Result<std::string> ListZip(const std::string& path, int64_t max_bytes);

}  // namespace talven::doctext
