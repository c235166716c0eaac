// The file primitives of the agent's workspace tools ("read_file",
// "write_file", "list_dir") that other tools share: reading a window of a
// file or of a document's text, whole-file writes, folder listings, the
// reader of whole-number arguments, and the form of a memory document the
// agent saves. The path resolution and policy check (ResolveToolPath,
// CheckFilePath) are in tools/builtin_tools.h.
//
// Stateless functions; safe from any thread. They touch only the path given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/types.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven::agent {

inline constexpr int64_t kToolReadDefaultBytes = 131072;
inline constexpr int64_t kToolReadMaxBytes = 1048576;
inline constexpr int64_t kToolWriteMaxBytes = 1048576;
inline constexpr int64_t kToolListMaxEntries = 200;
inline constexpr size_t kToolBinarySniffBytes = 512;

// Whether a path argument counts as absolute: on this platform only a
// leading "/" does, so backslash and drive-letter forms are relative paths
// and meet the workspace checks.
bool IsAbsLikePath(std::string_view p);

// A whole-number argument: integers as they are, floats cut toward zero,
// texts read as signed decimals; anything else, and 0 or less, gives def;
// above max gives max.
int64_t IntArg(const ToolArgs& args, std::string_view key, int64_t def, int64_t max);

// A window of a file: documents (pdf, docx, xlsx, zip) as extracted text,
// other files as bytes from offset, at most max_bytes, with a note that tells
// where to go on. A window of a plain file starts and ends on whole UTF-8
// characters when the file is UTF-8 text (the note gives the exact offsets).
Result<std::string> ReadFileText(const std::string& path, int64_t offset, int64_t max_bytes);
// The same window with its closing note apart; cut tells that the file (or
// the document's text) goes on past the window.
struct FileWindow {
  std::string text;
  std::string note;
  bool cut = false;
};
Result<FileWindow> ReadFileWindow(const std::string& path, int64_t offset, int64_t max_bytes);
// A window of a document's text, on character boundaries.
std::string SliceWindow(std::string_view text, int64_t offset, int64_t max_bytes);
// Whole-file writes (atomic, with permission bits mode, folders created);
// the text form refuses more than 1 MiB.
Result<std::string> WriteFileText(const std::string& path, std::string_view content, mode_t mode);
Result<std::string> WriteFileBytes(const std::string& path, std::string_view bytes, mode_t mode);
// The listing of a folder: folders first, then by name; at most max_entries.
Result<std::string> ListDirEntries(const std::string& path, int64_t max_entries);

// The stored form of a memory document saved by the agent.
std::string RenderMemoryDoc(std::string_view name, std::string_view content,
                            std::string_view source, Time at);

}  // namespace talven::agent
