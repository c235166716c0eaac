// Inspect: what the bytes of a media file really are, without trusting its
// name: the container by magic number, the picture size where the format
// allows a cheap read, the duration and codec of MP4 and MOV files, and
// warnings in Chinese for the model. It catches a generated file that is an
// error page, empty, truncated or misnamed.
//
// A pure function over hostile input: every offset and length is checked
// before use (a box size that would wrap ends the walk), no input makes it
// fail, loop without end or read outside the data. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talven::media {

struct MediaInfo {
  std::string kind;       // "image", "video", "audio" or "unknown"
  std::string container;  // "png", "jpeg", "gif", "webp", "bmp", "mp4", "mov", "webm", "wav",
                          // "mp3", "unknown"
  int64_t bytes = 0;      // length of the data given
  int64_t width = 0;      // 0 when not read
  int64_t height = 0;
  int64_t duration_ms = 0;  // MP4 and MOV only
  std::string codec;        // the track's four-character sample format (MP4 and MOV only)
  std::vector<std::string> notes;

  // A zero-byte product: a failed generation, not a file.
  bool IsEmpty() const { return bytes == 0; }
};

// Inspects data (the whole file, or only its head: Bytes is then the head's
// length). file_name, the file's base name, serves only the extension check.
MediaInfo Inspect(std::string_view data, std::string_view file_name);

}  // namespace talven::media
