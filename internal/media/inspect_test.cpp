// Tests of media file inspection: container recognition, picture sizes, the
// MP4/MOV box walk (hostile sizes included) and the notes.
#include "internal/media/inspect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talven::media {
namespace {

using namespace std::string_literals;

// The lowest bytes of v, most significant first: BE(13, 4) gives 00 00 00 0D. Higher bits are
// dropped.
std::string BE(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// The mirror of BE: LE(320, 2) gives 40 01.
std::string LE(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string Box(std::string_view type, std::string_view content) {
  // The size field counts its own 8-byte header, so an empty box has size 8.
  return BE(8 + content.size(), 4) + std::string(type) + std::string(content);
}

const std::string kPNGSig("\x89PNG\r\n\x1a\n", 8);

// Of the 13 bytes IHDR declares, 8 are the size. The nine zeros stand for the other 5 and the
// 4-byte checksum, neither of which Inspect reads.
std::string PNG(uint32_t w, uint32_t h) {
  return kPNGSig + BE(13, 4) + "IHDR" + BE(w, 4) + BE(h, 4) + std::string(9, '\0');
}

std::string Segment(uint8_t marker, std::string_view body) {
  // The length covers itself as well as the body, hence the + 2.
  return std::string("\xff") + static_cast<char>(marker) + BE(body.size() + 2, 2) +
         std::string(body);
}

// The 0xC4 segment lies in the numeric range of frame markers without being one. Its body is all
// 0x01, so taking it for a frame would give 257x257 and fail the tests.
std::string JPEG(uint8_t sof, bool cut_before_frame = false) {
  std::string d("\xff\xd8", 2);
  d += Segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  d += Segment(0xC4, std::string(20, '\x01'));
  if (cut_before_frame) return d;
  d += Segment(sof, std::string("\x08", 1) + BE(480, 2) + BE(640, 2) + std::string("\x03", 1));
  return d + Segment(0xDA, "scan");
}

// The zero first byte selects version 0, where 24 + 52 bytes precede the width. Both sizes are
// shifted into 16.16 form.
std::string Tkhd(uint32_t w, uint32_t h) {
  return Box("tkhd",
             std::string(24 + 52, '\0') + BE(uint64_t{w} << 16, 4) + BE(uint64_t{h} << 16, 4));
}

// Eight zeros and the entry size put the codec at offset 12 of the stsd content, where the parser
// looks for it.
std::string Trak(std::string tkhd, std::string_view codec) {
  std::string stsd =
      Box("stsd", std::string(8, '\0') + BE(16, 4) + std::string(codec) + std::string(8, '\0'));
  return Box("trak", tkhd + Box("mdia", Box("minf", Box("stbl", stsd))));
}

// A version 0 header: twelve zeros put the scale at 12 and the duration at 16.
std::string Mvhd(uint32_t scale, uint32_t duration) {
  return Box("mvhd",
             std::string(12, '\0') + BE(scale, 4) + BE(duration, 4) + std::string(80, '\0'));
}

std::string Ftyp(std::string_view brand) {
  return Box("ftyp", std::string(brand) + "\0\0\0\0isom");
}

// mdat is the payload size in bytes; it decides how far into the file the moov starts.
std::string MP4WithMoovAtEnd(size_t mdat) {
  return Ftyp("isom") + Box("mdat", std::string(mdat, '\0')) +
         Box("moov", Mvhd(1000, 5500) + Trak(Tkhd(1920, 1080), "avc1"));
}

// The note texts are written out in full here, so a change of wording in Inspect fails these
// tests.
const char* k_zero = "产物是 0 字节：生成服务返回了空内容，不要当作成功";
const char* k_unknown =
    "魔数不匹配任何已知容器：产物可能是错误页/文本（如 provider 把 HTTP 错误体写进了文件）";
const char* k_no_size = "容器已识别，但分辨率未能解析（可能文件被截断或格式变体未覆盖）";
const char* k_no_moov = "未找到 moov（可能是流式/分片 MP4，或文件被截断）：时长与分辨率无法解析";
const char* k_web_m = "WebM(EBML) 的时长与分辨率需要解复用器，本工具未解析；只能确认容器与体积";

TEST(InspectTest, ContainersByMagicNumberWithTheirMinimumLengths) {
  struct Case {
    std::string data;
    std::string container;
    std::string kind;
  };
  // The size bytes and "ftyp" are separate literals because a hex escape takes every hex digit
  // after it, and the f would join \x14. The s suffix keeps the zero bytes that would otherwise
  // end the string. Bare signatures are listed to pin the minimum lengths.
  const Case cases[] = {
      {kPNGSig + "x", "png", "image"},
      {kPNGSig, "unknown", "unknown"},
      {"\xff\xd8\xff\xe0", "jpeg", "image"},
      {"\xff\xd8\xff", "unknown", "unknown"},
      {"GIF87a1", "gif", "image"},
      {"GIF89a", "unknown", "unknown"},
      {"RIFF\0\0\0\0WEBPx"s, "webp", "image"},
      {"BMx", "bmp", "image"},
      {"BM", "unknown", "unknown"},
      {"\0\0\0\x14"
       "ftypqt  \0"s,
       "mov", "video"},
      {"\0\0\0\x14"
       "ftypisom\0"s,
       "mp4", "video"},
      {"\x1a\x45\xdf\xa3\x01", "webm", "video"},
      {"RIFF\0\0\0\0WAVEx"s, "wav", "audio"},
      {"ID3\x04", "mp3", "audio"},
      {"\xff\xfb\x90", "mp3", "audio"},
      {"\xff\xdb\x90", "unknown", "unknown"},
      {"<html>error</html>", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    MediaInfo m = Inspect(c.data, "");
    EXPECT_EQ(m.container, c.container) << c.data;
    EXPECT_EQ(m.kind, c.kind) << c.data;
    EXPECT_EQ(m.bytes, static_cast<int64_t>(c.data.size()));
  }
}

TEST(InspectTest, NotesForEmptyUnknownAndMisnamedFiles) {
  MediaInfo empty = Inspect("", "a.png");
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.container, "unknown");
  // The name claims png, yet there is no mismatch note: Inspect returns before the extension
  // check.
  EXPECT_EQ(empty.notes, std::vector<std::string>{k_zero});

  // An unknown container also gets a single note; neither the missing size nor the extension is
  // reported on top.
  EXPECT_EQ(Inspect("<html>502</html>", "a.png").notes, std::vector<std::string>{k_unknown});

  MediaInfo png = Inspect(PNG(1024, 768), "cat.png");
  EXPECT_EQ(png.width, 1024);
  EXPECT_EQ(png.height, 768);
  EXPECT_TRUE(png.notes.empty());
  // The upper-case extension is lowered and jpg becomes jpeg, the name the note shows.
  EXPECT_EQ(Inspect(PNG(1, 1), "cat.JPG").notes,
            std::vector<std::string>{"扩展名与内容不一致：文件名为 jpeg，实际容器是 png"});

  // Nine bytes, one short of what the GIF size needs.
  EXPECT_EQ(Inspect("GIF89a123", "x.gif").notes, std::vector<std::string>{k_no_size});
  MediaInfo gif = Inspect("GIF89a" + LE(320, 2) + LE(200, 2), "x.gif");
  EXPECT_EQ(gif.width, 320);
  EXPECT_EQ(gif.height, 200);
  // Formats recognised without a size reader.
  for (const std::string& data : {"BM1234"s, "RIFF\0\0\0\0WAVEfmt "s, "ID3\x04\0\0"s}) {
    EXPECT_EQ(Inspect(data, "").notes, std::vector<std::string>{k_no_size}) << data;
  }
  // WebM has its own note in place of the general one about size.
  EXPECT_EQ(Inspect("\x1a\x45\xdf\xa3\x01\x02", "v.webm").notes, std::vector<std::string>{k_web_m});
}

TEST(InspectTest, JpegFramesAfterOtherSegments) {
  // Baseline and progressive frames.
  for (uint8_t sof : {0xC0, 0xC2}) {
    MediaInfo m = Inspect(JPEG(sof), "p.jpg");
    EXPECT_EQ(m.width, 640);
    EXPECT_EQ(m.height, 480);
    EXPECT_TRUE(m.notes.empty());
  }
  // The segments end exactly at the end of the data, so the walk stops without having met a frame.
  EXPECT_EQ(Inspect(JPEG(0xC0, true), "p.jpg").notes, std::vector<std::string>{k_no_size});
  // A complete JPEG follows the scan marker, but the walk must stop at that marker and never reach
  // it.
  std::string scan_first = std::string("\xff\xd8", 2) + Segment(0xDA, "scan") + JPEG(0xC0);
  EXPECT_EQ(Inspect(scan_first, "p.jpg").width, 0);
  // A segment length that runs past the end, or below 2, gives up quietly.
  EXPECT_EQ(Inspect("\xff\xd8\xff\xe0\xff\xff"s + "xx", "").width, 0);
  EXPECT_EQ(Inspect("\xff\xd8\xff\xe0\x00\x01"s + "xxxxxx", "").width, 0);
}

TEST(InspectTest, WebpChunks) {
  auto webp = [](std::string_view chunk, std::string body) {
    // The RIFF and chunk sizes can be zero because WebpSize does not read them.
    std::string d = "RIFF" + LE(0, 4) + "WEBP" + std::string(chunk) + LE(0, 4) + body;
    // Pads up to the 30 bytes below which WebpSize reads nothing.
    d.resize(std::max<size_t>(d.size(), 30), '\0');
    return d;
  };
  // Six bytes after the 20 bytes of headers put the width at 26. 0xC000 sets the two bits above
  // the size, which must be masked off.
  MediaInfo lossy =
      Inspect(webp("VP8 ", std::string(6, '\0') + LE(0xC000 | 800, 2) + LE(600, 2)), "");
  EXPECT_EQ(lossy.width, 800);  // the low 14 bits
  EXPECT_EQ(lossy.height, 600);
  uint32_t bits = (400 - 1) | ((300 - 1) << 14);
  MediaInfo lossless = Inspect(webp("VP8L", "\x2f" + LE(bits, 4)), "");
  EXPECT_EQ(lossless.width, 400);
  EXPECT_EQ(lossless.height, 300);
  // VP8X stores each size less one in 3 bytes: 1919 means 1920.
  MediaInfo ext = Inspect(webp("VP8X", std::string(4, '\0') + LE(1919, 3) + LE(1079, 3)), "");
  EXPECT_EQ(ext.width, 1920);
  EXPECT_EQ(ext.height, 1080);
  EXPECT_EQ(Inspect(webp("VP8L", "\x00" + LE(bits, 4)), "").width, 0);
}

TEST(InspectTest, IsoBoxesGiveDurationSizeAndCodec) {
  // With 4096 bytes of mdat, the moov lies well beyond the 1024-byte head used further down.
  std::string mp4 = MP4WithMoovAtEnd(4096);
  // The extension is lowered and m4v counts as mp4, so no mismatch note appears.
  MediaInfo m = Inspect(mp4, "clip.M4V");
  EXPECT_EQ(m.container, "mp4");
  EXPECT_EQ(m.duration_ms, 5500);
  EXPECT_EQ(m.width, 1920);
  EXPECT_EQ(m.height, 1080);
  EXPECT_EQ(m.codec, "avc1");
  EXPECT_TRUE(m.notes.empty());

  // Only the head: the moov at the end is not seen.
  EXPECT_EQ(Inspect(std::string_view(mp4).substr(0, 1024), "clip.mp4").notes,
            (std::vector<std::string>{k_no_moov, k_no_size}));

  // A video track then an audio track: the second one counts.
  std::string two = Ftyp("qt  ") + Box("moov", Mvhd(600, 600) + Trak(Tkhd(640, 360), "avc1") +
                                                   Trak(Tkhd(0, 0), "mp4a"));
  // Codec and size both come from the last trak. Its zero size is not filled in from the first
  // track, hence the note below.
  MediaInfo audio = Inspect(two, "a.mov");
  EXPECT_EQ(audio.container, "mov");
  EXPECT_EQ(audio.codec, "mp4a");
  EXPECT_EQ(audio.duration_ms, 1000);
  EXPECT_EQ(audio.notes, std::vector<std::string>{k_no_size});

  // An empty track header, and a version-1 movie header.
  std::string v1 = Box("mvhd", std::string(1, '\1') + std::string(19, '\0') + BE(90000, 4) +
                                   BE(uint64_t{90000} * 3600, 8) + std::string(80, '\0'));
  // One version byte and 19 zeros put the scale at 20 and the 64-bit duration at 24: 90000 * 3600
  // units at 90000 a second are 3600 s. The tkhd has no content, so not even its version byte may
  // be read.
  MediaInfo empty_tkhd =
      Inspect(Ftyp("isom") + Box("moov", v1 + Trak(Box("tkhd", ""), "hvc1")), "");
  EXPECT_EQ(empty_tkhd.duration_ms, 3600000);
  EXPECT_EQ(empty_tkhd.codec, "hvc1");
  EXPECT_EQ(empty_tkhd.width, 0);

  // A 64-bit box size.
  std::string large = Ftyp("isom") + BE(1, 4) + "mdat" + BE(16 + 100, 8) + std::string(100, '\0') +
                      Box("moov", Mvhd(1000, 2000));
  // The mdat's real size, 116, is in the 8 bytes after its type; the walk must skip exactly that
  // to find the moov.
  EXPECT_EQ(Inspect(large, "").duration_ms, 2000);
  // A last box of size 0 runs to the end.
  EXPECT_EQ(Inspect(Ftyp("isom") + BE(0, 4) + "moov" + Mvhd(10, 25), "").duration_ms, 2500);
}

TEST(InspectTest, HostileBoxSizesEndTheWalk) {
  struct Case {
    std::string name;
    std::string data;
  };
  // In each case the bad box hides or replaces the moov. Adding 2^64-1 to a position would wrap it
  // backwards, and 15 is one less than the 16-byte header of a box with a 64-bit size.
  const Case cases[] = {
      {"64-bit size 2^64-1",
       Ftyp("isom") + BE(1, 4) + "mdat" + BE(UINT64_MAX, 8) + Box("moov", Mvhd(1000, 1000))},
      {"64-bit size below its header", Ftyp("isom") + BE(1, 4) + "moov" + BE(15, 8) + "x"},
      {"size past the end", Ftyp("isom") + BE(0xFFFFFFF0, 4) + "moov" + Mvhd(1, 1)},
      {"size below the header", Ftyp("isom") + BE(4, 4) + "moov" + Mvhd(1, 1)},
      {"header cut", Ftyp("isom") + BE(1, 4) + "moov" + "abc"},
  };
  for (const Case& c : cases) {
    MediaInfo m = Inspect(c.data, "x.mp4");
    // The order counts: the box parser adds its note before Inspect checks the size.
    EXPECT_EQ(m.notes, (std::vector<std::string>{k_no_moov, k_no_size})) << c.name;
    EXPECT_EQ(m.duration_ms, 0) << c.name;
  }
  // Inner boxes are bounded by their parent, not the file.
  std::string inner = Ftyp("isom") + Box("moov", BE(0xFFFF, 4) + "mvhd" + std::string(20, '\0')) +
                      std::string(0x10000, '\0');
  // The mvhd claims 0xFFFF bytes. The padding after the moov could hold them, but the 28 bytes of
  // moov content cannot.
  EXPECT_EQ(Inspect(inner, "").duration_ms, 0);
  // A time scale of 0 gives no duration; a huge one never wraps to a small one.
  EXPECT_EQ(Inspect(Ftyp("isom") + Box("moov", Mvhd(0, 50)), "").duration_ms, 0);
  // 2^62 seconds times 1000 is a multiple of 2^64, so 64-bit arithmetic would give 0 here; the
  // result must be capped instead.
  std::string huge = Box("mvhd", std::string(1, '\1') + std::string(19, '\0') + BE(1, 4) +
                                     BE(uint64_t{1} << 62, 8) + std::string(80, '\0'));
  EXPECT_EQ(Inspect(Ftyp("isom") + Box("moov", huge), "").duration_ms, INT64_MAX);
}

}  // namespace
}  // namespace talven::media
