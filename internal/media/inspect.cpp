/*
 * Recognises a media container from its leading bytes, then reads picture size, duration and codec
 * with a small reader for each format that has one. Inspect drives it: Detect picks the container,
 * one branch hands the data to the matching reader, and the reader fills in the shared MediaInfo,
 * leaving zeros where it could read nothing. Those zeros and the file's extension become notes
 * afterwards, so the readers have to run before these checks. The byte helpers test no bounds;
 * their callers compare lengths first.
 */
#include "internal/media/inspect.h"

#include <limits>

#include "pkg/base/text.h"

namespace talven::media {

namespace {

using U8 = unsigned char;

// The cast matters because char may be signed: 0xFF would otherwise widen to -1 and spoil the
// shifts and comparisons.
U8 At(std::string_view d, size_t i) { return static_cast<U8>(d[i]); }
uint32_t BE16(std::string_view d, size_t i) { return uint32_t{At(d, i)} << 8 | At(d, i + 1); }
uint32_t BE32(std::string_view d, size_t i) { return BE16(d, i) << 16 | BE16(d, i + 2); }
uint64_t BE64(std::string_view d, size_t i) { return uint64_t{BE32(d, i)} << 32 | BE32(d, i + 4); }
uint32_t LE16(std::string_view d, size_t i) { return uint32_t{At(d, i + 1)} << 8 | At(d, i); }
uint32_t LE24(std::string_view d, size_t i) { return uint32_t{At(d, i + 2)} << 16 | LE16(d, i); }
uint32_t LE32(std::string_view d, size_t i) { return uint32_t{At(d, i + 3)} << 24 | LE24(d, i); }

bool Has(std::string_view d, size_t at, std::string_view what) {
  // The length test must come first, since substr throws when at lies beyond the end.
  return d.size() >= at + what.size() && d.substr(at, what.size()) == what;
}

struct Container {
  const char* name;
  const char* kind;
};

// The first match wins. Except for "ID3", a signature needs at least one byte after it: the 8
// bytes of a bare PNG signature give "unknown".
Container Detect(std::string_view d) {
  const size_t n = d.size();
  if (n > 8 && Has(d, 0, "\x89PNG\r\n\x1a\n")) return {"png", "image"};
  if (n > 3 && Has(d, 0, "\xff\xd8\xff")) return {"jpeg", "image"};
  if (n > 6 && (Has(d, 0, "GIF87a") || Has(d, 0, "GIF89a"))) return {"gif", "image"};
  if (n > 12 && Has(d, 0, "RIFF") && Has(d, 8, "WEBP")) return {"webp", "image"};
  if (n > 2 && Has(d, 0, "BM")) return {"bmp", "image"};
  if (n > 12 && Has(d, 4, "ftyp")) return {Has(d, 8, "qt  ") ? "mov" : "mp4", "video"};
  if (n > 4 && Has(d, 0, "\x1a\x45\xdf\xa3")) return {"webm", "video"};
  if (n > 12 && Has(d, 0, "RIFF") && Has(d, 8, "WAVE")) return {"wav", "audio"};
  // Without a tag, eleven set bits must do: 0xFF 0xFB matches, as 0xFB & 0xE0 is 0xE0. A JPEG's
  // 0xD8 masks to 0xC0 and cannot match.
  if (n > 2 && (Has(d, 0, "ID3") || (At(d, 0) == 0xFF && (At(d, 1) & 0xE0) == 0xE0))) {
    return {"mp3", "audio"};
  }
  return {"unknown", "unknown"};
}

// The container a file name claims by its extension; "" for none.
std::string ContainerOfExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = text::ToLowerASCII(name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "jpeg";
  if (ext == "mp4" || ext == "m4v") return "mp4";
  // These extensions equal their container names. An extension found nowhere here gives "", which
  // Inspect takes as no claim.
  for (const char* same : {"png", "gif", "webp", "bmp", "mov", "webm", "wav", "mp3"}) {
    if (ext == same) return ext;
  }
  return "";
}

bool IsStartOfFrame(U8 m) {
  // The gaps are not frame headers: 0xC4 defines Huffman tables, 0xC8 is reserved and 0xCC sets
  // arithmetic coding conditions.
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

void JpegSize(std::string_view d, MediaInfo* info) {
  // Skips the start-of-image marker. Detect has seen at least 4 bytes, and no step below goes past
  // the end, so size - i never wraps.
  size_t i = 2;
  while (d.size() - i >= 4) {
    if (At(d, i) != 0xFF) {
      ++i;
      continue;
    }
    const U8 m = At(d, i + 1);
    // A marker may be preceded by fill bytes of 0xFF; moving one byte lets the last of them pair
    // with the marker code.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone, without a length field.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;
      continue;
    }
    const uint32_t len = BE16(d, i + 2);
    // The length counts its own two bytes, so a smaller value is malformed.
    if (len < 2) return;
    if (IsStartOfFrame(m)) {
      if (d.size() - i < 10) return;
      // Marker, length and the one-byte sample precision take 5 bytes; height comes before width.
      info->height = BE16(d, i + 5);
      info->width = BE16(d, i + 7);
      return;
    }
    // Compressed picture data follows the scan header, and a frame header has to come before it.
    if (m == 0xDA) return;
    if (d.size() - i < 2 + size_t{len}) return;
    // A 14-byte body has length 16 and moves i by 18, the marker included.
    i += 2 + len;
  }
}

void WebpSize(std::string_view d, MediaInfo* info) {
  // The furthest read is the VP8X height, bytes 27 to 29.
  if (d.size() < 30) return;
  if (Has(d, 12, "VP8 ")) {
    // The low 14 bits hold the size; the two above them are a scaling hint.
    info->width = LE16(d, 26) & 0x3FFF;
    info->height = LE16(d, 28) & 0x3FFF;
  } else if (Has(d, 12, "VP8L")) {
    if (At(d, 20) != 0x2F) return;
    // Two 14-bit fields in a row, each one less than the size: 400x300 is stored as 399 | 299 <<
    // 14.
    uint32_t bits = LE32(d, 21);
    info->width = (bits & 0x3FFF) + 1;
    info->height = ((bits >> 14) & 0x3FFF) + 1;
  } else if (Has(d, 12, "VP8X")) {
    info->width = int64_t{LE24(d, 24)} + 1;
    info->height = int64_t{LE24(d, 27)} + 1;
  }
}

// The content of a box: [begin, end) of the data.
struct Box {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};

// The last box of this type among the boxes that fill [in.begin, in.end).
// The walk stops at the first box whose header does not fit, whose size is
// below its header or whose end lies beyond the range; sizes are compared
// with what is left, never added first, so no size can wrap.
bool LastChild(std::string_view d, Box in, std::string_view type, Box* out) {
  bool found = false;
  size_t pos = in.begin;
  // pos never passes in.end, because a box larger than what is left ends the walk; the subtraction
  // cannot wrap.
  while (in.end - pos >= 8) {
    const uint32_t size32 = BE32(d, pos);
    const size_t left = in.end - pos;
    uint64_t size = size32;
    size_t header = 8;
    if (size32 == 1) {
      if (left < 16) break;
      size = BE64(d, pos + 8);
      header = 16;
    } else if (size32 == 0) {
      size = left;
    }
    if (size < header || size > left) break;
    // No early return: a later match replaces this one, and a malformed box after it does not undo
    // it. With no match, out stays untouched.
    if (d.substr(pos + 4, 4) == type) {
      *out = Box{pos + header, pos + static_cast<size_t>(size)};
      found = true;
    }
    pos += static_cast<size_t>(size);
  }
  return found;
}

void MvhdDuration(std::string_view d, Box c, MediaInfo* info) {
  if (c.size() < 4) return;
  uint64_t scale = 0;
  uint64_t duration = 0;
  // Version 1 has 64-bit creation and modification times, so its scale sits at 4 + 8 + 8 = 20; in
  // version 0 it sits at 4 + 4 + 4 = 12.
  if (At(d, c.begin) == 1) {
    if (c.size() < 32) return;
    scale = BE32(d, c.begin + 20);
    duration = BE64(d, c.begin + 24);
  } else {
    if (c.size() < 20) return;
    scale = BE32(d, c.begin + 12);
    duration = BE32(d, c.begin + 16);
  }
  if (scale == 0) return;
  // In 128 bits, so a long duration never wraps to a small one.
  unsigned __int128 ms = static_cast<unsigned __int128>(duration) * 1000 / scale;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  info->duration_ms = static_cast<int64_t>(ms > kMax ? kMax : ms);
}

void TkhdSize(std::string_view d, Box c, MediaInfo* info) {
  if (c.size() == 0) return;
  // The length of the fields that vary with the version; 52 bytes common to both come before the
  // width.
  const size_t start = At(d, c.begin) == 1 ? 36 : 24;
  if (c.size() < start + 60) return;
  // The sizes are 16.16 fixed point: 1920 is stored as 1920 << 16.
  const uint32_t w = BE32(d, c.begin + start + 52) >> 16;
  const uint32_t h = BE32(d, c.begin + start + 56) >> 16;
  // A track without a picture, such as sound, has zeros here and leaves info as it was.
  if (w != 0 && h != 0) {
    info->width = w;
    info->height = h;
  }
}

void ParseISOBMFF(std::string_view d, MediaInfo* info) {
  Box moov;
  if (!LastChild(d, Box{0, d.size()}, "moov", &moov)) {
    info->notes.push_back("未找到 moov（可能是流式/分片 MP4，或文件被截断）：时长与分辨率无法解析");
    return;
  }
  if (Box mvhd; LastChild(d, moov, "mvhd", &mvhd)) MvhdDuration(d, mvhd, info);
  Box trak;
  if (!LastChild(d, moov, "trak", &trak)) return;
  if (Box tkhd; LastChild(d, trak, "tkhd", &tkhd)) TkhdSize(d, tkhd, info);
  Box box = trak;
  for (std::string_view type : {"mdia", "minf", "stbl", "stsd"}) {
    // The parent goes in by value, so box can also take the result.
    if (!LastChild(d, box, type, &box)) return;
  }
  // Version and flags, entry count and entry size take 12 bytes; the first entry's format code
  // follows.
  if (box.size() > 15) info->codec = std::string(d.substr(box.begin + 12, 4));
}

}  // namespace

MediaInfo Inspect(std::string_view data, std::string_view file_name) {
  MediaInfo info;
  info.bytes = static_cast<int64_t>(data.size());
  Container c = Detect(data);
  info.container = c.name;
  info.kind = c.kind;
  // Returns early so that an empty file gets this one note and not the unknown-container one too.
  if (data.empty()) {
    info.notes.push_back("产物是 0 字节：生成服务返回了空内容，不要当作成功");
    return info;
  }
  const std::string& k = info.container;
  if (k == "png") {
    // The signature, chunk length and "IHDR" take 16 bytes, then come two 4-byte sizes.
    if (data.size() >= 24 && Has(data, 12, "IHDR")) {
      info.width = BE32(data, 16);
      info.height = BE32(data, 20);
    }
  } else if (k == "gif") {
    if (data.size() >= 10) {
      info.width = LE16(data, 6);
      info.height = LE16(data, 8);
    }
  } else if (k == "jpeg") {
    JpegSize(data, &info);
  } else if (k == "webp") {
    WebpSize(data, &info);
  } else if (k == "mp4" || k == "mov") {
    ParseISOBMFF(data, &info);
  } else if (k == "webm") {
    info.notes.push_back("WebM(EBML) 的时长与分辨率需要解复用器，本工具未解析；只能确认容器与体积");
  } else if (k == "unknown") {
    info.notes.push_back(
        "魔数不匹配任何已知容器：产物可能是错误页/文本（如 provider 把 HTTP 错误体写进了文件）");
  }
  // BMP, WAV and MP3 have no reader above, so they get this note whenever they are recognised.
  if (info.kind != "unknown" && info.width == 0 && info.height == 0 && k != "webm") {
    info.notes.push_back("容器已识别，但分辨率未能解析（可能文件被截断或格式变体未覆盖）");
  }
  std::string claimed = ContainerOfExt(file_name);
  // MP4 and MOV count as different here, so QuickTime content named .mp4 is reported.
  if (!claimed.empty() && k != "unknown" && claimed != k) {
    info.notes.push_back("扩展名与内容不一致：文件名为 " + claimed + "，实际容器是 " + k);
  }
  return info;
}

}  // namespace talven::media
