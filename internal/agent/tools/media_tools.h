// The pieces of the media tools ("generate_image", "generate_video",
// "probe_media") that need no runtime: file names of generated media, size
// texts, the whole-number argument, reading a file for the probe and the
// probe's report. The tools themselves are in tools/builtin_tools.h (defined in
// tools/media_tools.cpp).
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/types.h"
#include "internal/media/inspect.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::agent {

// Characters of the prompt slug in a generated file's name.
inline constexpr size_t kMediaSlugMax = 24;
// Files up to this size are probed whole; of larger ones only the head.
inline constexpr int64_t kMediaProbeFullReadLimit = 67108864;
inline constexpr int64_t kMediaProbeHeadBytes = 1048576;
// The most numbered names tried for one generated file.
inline constexpr int kMediaMaxNameVariants = 1000;

// Letters and digits of any script, every run of other characters one "-",
// at most 24 characters, "-" trimmed; "image" when nothing is left.
std::string MediaSlug(std::string_view prompt);
// "generated/<YYYYMMDD-HHMMSS>-<slug><ext>" in local time.
std::string MediaFileName(Time at, std::string_view prompt, std::string_view ext);
// The name with "-<n>" before its extension (n of 1 leaves it unchanged).
std::string MediaNumberedName(std::string_view name, int n);
// "%d 字节" below 1 KiB, then "%.1f KB", from 1 MiB "%.1f MB".
std::string MediaSizeText(int64_t bytes);
// An integer as it is, a float cut toward zero, a decimal text (blanks
// around it allowed); anything else 0.
int64_t MediaIntArg(const json::Map* value);

struct ProbeRead {
  std::string data;
  int64_t size = 0;      // the file's size
  bool partial = false;  // only the head was read
};
// The bytes to inspect of the file at an absolute path: all of a file up to
// 64 MiB, else one read of its first 1 MiB. Folders and other files that are
// not regular (a pipe would block the run) are refused.
Result<ProbeRead> ReadForProbe(const std::string& path);

// The probe's report; info.Bytes is the file's size.
std::string FormatMediaReport(std::string_view path, const media::MediaInfo& info);

}  // namespace talven::agent
