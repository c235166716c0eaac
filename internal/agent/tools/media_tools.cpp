// The media tools: "generate_image" and "generate_video" hand a prompt to the
// generator the daemon attached and store the result under the workspace
// folder "generated"; "probe_media" checks any file byte by byte. A generated
// file never replaces an earlier one: a name already taken (two results of
// one prompt in one second) gets "-2", "-3"… before its extension.
#include "internal/agent/tools/media_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/agent/runtime.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/fsutil/fsutil.h"
#include "internal/media/client.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// Replaces ext_from at the end of name by ext_to.
std::string WithExt(std::string_view name, std::string_view ext_from, std::string_view ext_to) {
  return std::string(text::TrimSuffix(name, ext_from)) + std::string(ext_to);
}

// Reads up to n bytes into one buffer (a file that shrank gives fewer).
Result<std::string> ReadWhole(os::File& f, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  // A single read may return less than asked for, so reading goes on until n bytes are in or the
  // file ends.
  while (got < n) {
    ssize_t r = ::read(f.fd(), buf.data() + got, n - got);
    // A signal interrupted the call before any data came; it is simply repeated.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read", f.name(), errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // Cuts off the zero bytes that were never filled when the file ended early.
  buf.resize(got);
  return buf;
}

// Writes data as a new file at abs_path, or at its "-2", "-3"… variant when
// the name is taken; returns the variant's number.
Result<int> WriteNewFile(const std::string& abs_path, std::string_view data) {
  const std::string dir = path::Dir(abs_path);
  auto failed = [](const Error& e) { return Fail(e.Wrap("写入失败")); };
  // Always in the workspace, so in the data folder: its owner's alone.
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) return failed(st.error());
  // The data is written in full under a temporary name in the target's own folder, so the final
  // name appears only with complete content and the move stays within one folder.
  auto tmp = fsutil::WriteTemp(dir, data, fsutil::kPrivateFileMode);
  if (!tmp) return failed(tmp.error());
  // Variant 1 is the plain name. The move itself finds out whether a name is taken, so there is no
  // gap between a check and the move in which another writer could take it.
  for (int n = 1; n <= kMediaMaxNameVariants; ++n) {
    std::string dst = MediaNumberedName(abs_path, n);
    int err = fsutil::MoveNoReplace(*tmp, dst);
    // Only a taken name leads to the next variant; any other error ends the attempt and removes
    // the temporary file.
    if (err == EEXIST) continue;
    if (err != 0) {
      ::unlink(tmp->c_str());
      return failed(ErrnoError("rename", dst, err));
    }
    // The file already has its final name here, so an error from this step doesn't mean that it is
    // absent.
    if (auto st = os::SyncDir(dir); !st) return failed(st.error());
    return n;
  }
  ::unlink(tmp->c_str());
  return Fail(Errorf("写入失败: {} 同名文件过多", abs_path));
}

// Rounds to whole units: 1536 bytes give "2 KB" and 33 bytes "0 KB". MediaSizeText keeps one
// decimal instead.
std::string KB(size_t bytes) { return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024); }

}  // namespace

std::string MediaSlug(std::string_view prompt) {
  std::string slug;
  size_t chars = 0;
  // Advances by the byte length of each decoded character, while the limit counts characters, so a
  // multi-byte character is never cut.
  for (size_t i = 0; i < prompt.size() && chars < kMediaSlugMax;) {
    size_t n = 1;
    char32_t r = text::DecodeRune(prompt, i, &n);
    if (text::IsLetter(r) || text::IsDigit(r)) {
      slug.append(prompt.substr(i, n));
      ++chars;
    } else if (!slug.empty() && !slug.ends_with('-')) {
      // Written only after some text and not after another dash, so a run of blanks and
      // punctuation gives one dash and the slug can't start with one. The dash counts toward the
      // limit.
      slug.push_back('-');
      ++chars;
    }
    i += n;
  }
  // A dash can be left at the end by closing punctuation or by the limit falling right after it.
  std::string out(text::Trim(slug, "-"));
  return out.empty() ? "image" : out;
}

// The time has a resolution of one second, so equal prompts within a second get equal names;
// WriteNewFile then numbers them. The extension includes its dot.
std::string MediaFileName(Time at, std::string_view prompt, std::string_view ext) {
  return "generated/" + FormatLocal(at, "%Y%m%d-%H%M%S") + "-" + MediaSlug(prompt) +
         std::string(ext);
}

std::string MediaNumberedName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: in "/w.d/x" the dot is at 2 and the slash at
  // 4, so the number goes at the end, giving "/w.d/x-2".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    dot = name.size();
  }
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

std::string MediaSizeText(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} 字节", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576);
}

int64_t MediaIntArg(const json::Map* v) {
  if (v == nullptr) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Tested before the general integer case, which also holds for unsigned values: one above the
  // signed range is capped here instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    // Converting a double outside the int64_t range is undefined, so values from 9.2e18 up,
    // infinity included, are capped before the cast. The bound lies a little below the real
    // maximum of about 9.22e18.
    return d >= 9.2e18 ? kMax : d <= -9.2e18 ? -kMax : static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = text::TrimSpace(v->get_ref<const std::string&>());
    // std::from_chars accepts a minus sign but no plus sign.
    if (s.starts_with('+')) s.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The text must be a whole number to its end: for "4.5" parsing stops at the dot, and the
    // result is 0, not 4.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return n;
  }
  return 0;
}

Result<ProbeRead> ReadForProbe(const std::string& path) {
  // The kind of file is settled before it is opened, because opening a pipe that has no writer
  // would wait.
  auto info = os::Stat(path);
  if (!info) return Fail(info.error());
  if (info->is_dir()) return Fail(fmt::format("{} 是目录，不是产物文件", path));
  if (!info->is_regular()) {
    return Fail(fmt::format("{} 不是普通文件（设备、管道或套接字），不是产物文件", path));
  }
  // O_NONBLOCK keeps the open from waiting should the path have become a pipe since the Stat; it
  // makes no difference for a regular file.
  auto f = os::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return Fail(f.error());
  ProbeRead out;
  out.size = info->size;
  if (out.size <= kMediaProbeFullReadLimit) {
    // As much as the file held when looked at: a file growing meanwhile is
    // read as it was.
    auto all = ReadWhole(*f, static_cast<size_t>(out.size));
    if (!all) return Fail(all.error());
    out.data = std::move(*all);
    return out;
  }
  // One read, which may return fewer bytes than asked for; size still holds the full size from the
  // Stat.
  auto head = f->Read(static_cast<size_t>(kMediaProbeHeadBytes));
  if (!head) return Fail(head.error());
  out.data = std::move(*head);
  out.partial = true;
  return out;
}

std::string FormatMediaReport(std::string_view path, const media::MediaInfo& info) {
  std::string out = fmt::format("产物校验：{}\n", path);
  out +=
      fmt::format("- 容器：{}（{}），{}\n", info.container, info.kind, MediaSizeText(info.bytes));
  std::vector<std::string> facts;
  // A size is shown only when both sides are known.
  if (info.width > 0 && info.height > 0)
    facts.push_back(fmt::format("{}x{}", info.width, info.height));
  if (info.duration_ms >= 1) {
    facts.push_back(fmt::format("{:.1f} 秒", static_cast<double>(info.duration_ms) / 1000));
  }
  if (!info.codec.empty()) facts.push_back("编码 " + info.codec);
  if (!facts.empty()) out += "- 解析出：" + text::Join(facts, "，") + "\n";
  // Has to come before the test for "unknown": an empty file has no recognisable container either
  // and would get the wrong verdict.
  if (info.IsEmpty()) {
    out += "- 结论：❌ 无效——0 字节产物不是成功\n";
  } else if (info.container == "unknown") {
    out += "- 结论：❌ 无效——认不出容器，需人工确认（常见于把错误页写进了文件）\n";
  } else {
    out += "- 结论：✅ 容器可识别\n";
  }
  for (const std::string& note : info.notes) out += "- ⚠️ " + note + "\n";
  // Depends on the notes alone, so a caller that adds a note also switches this closing line.
  if (info.notes.empty()) {
    out += "- 未发现异常（容器、分辨率/时长/编码均已解析）\n";
  } else {
    out += "（以上按字节判定的结果为准；未列出的项表示本工具未解析，不代表不存在）\n";
  }
  return out;
}

// ---- The three tools; the two that generate are offered only with their generator.

namespace {

// Where a generated file goes (checked by the policy before anything is
// generated) and how it is stored.
struct MediaTarget {
  std::string rel;  // under the workspace, forward slashes
  std::string abs;
};

// Runs before the generator is called, so a path that can't be resolved or that the policy refuses
// costs no generation.
Result<MediaTarget> NewMediaTarget(const FileDeps& files, const Context& ctx, std::string_view tool,
                                   Time at, std::string_view prompt, std::string_view ext) {
  MediaTarget t;
  t.rel = MediaFileName(at, prompt, ext);
  auto abs = ResolveToolPath(files, t.rel);
  if (!abs) return Fail(abs.error().Wrap(tool));
  t.abs = *abs;
  if (auto st = CheckFilePath(files, ctx, policy::kFileWrite, t.abs, policy::kRiskMedium); !st) {
    return Fail(st.error().Wrap(fmt::format("{}: {}", tool, t.abs)));
  }
  return t;
}

Result<std::string> SaveMedia(std::string_view tool, MediaTarget* t, std::string_view default_ext,
                              const media::Result& r) {
  if (r.data.empty()) return Fail(fmt::format("{}: 生成服务返回了空产物", tool));
  // The target was named before the format was known. If the result carries another extension,
  // both paths take it; an empty one keeps the default.
  if (!r.ext.empty() && r.ext != default_ext) {
    t->rel = WithExt(t->rel, default_ext, r.ext);
    t->abs = WithExt(t->abs, default_ext, r.ext);
  }
  auto n = WriteNewFile(t->abs, r.data);
  if (!n) return Fail(n.error().Wrap(tool));
  // WriteNewFile numbered the absolute path with the same function, so the same number gives the
  // matching relative name.
  return MediaNumberedName(t->rel, *n);
}

}  // namespace

Result<std::string> GenerateImageTool(const MediaDeps& access, const Context& ctx,
                                      const ToolArgs& args) {
  constexpr std::string_view kTool = kToolGenerateImage;
  // A prompt that is missing or not a string becomes empty and is refused below.
  std::string prompt = json::GetString(args, "prompt").value_or("");
  if (text::TrimSpace(prompt).empty()) {
    return Fail("generate_image: missing required argument \"prompt\"");
  }
  // Used without a null check: the tool may be run only when an image generator is attached.
  MediaImageGenerator* gen = access.image;
  // The clock is read before the generation, so the name carries the time of the request.
  auto target = NewMediaTarget(access.files, ctx, kTool, access.now(), prompt, ".png");
  if (!target) return Fail(target.error());
  auto r = gen->GenerateImage(ctx, prompt, json::GetString(args, "size").value_or(""));
  if (!r) return Fail(r.error().Wrap("generate_image"));
  auto rel = SaveMedia(kTool, &*target, ".png", *r);
  if (!rel) return Fail(rel.error());
  std::string out = fmt::format("✅ 已生成图像：{}（{}", *rel, KB(r->data.size()));
  if (!r->model.empty()) out += "，模型 " + r->model;
  out += "）";
  if (!r->revised_prompt.empty()) out += "\n服务端改写后的提示词：" + r->revised_prompt;
  out += "\n引用它时用上面这个相对路径（read_file 或作为附件发送均可）。";
  return out;
}

Result<std::string> GenerateVideoTool(const MediaDeps& access, const Context& ctx,
                                      const ToolArgs& args) {
  constexpr std::string_view kTool = kToolGenerateVideo;
  std::string prompt = json::GetString(args, "prompt").value_or("");
  if (text::TrimSpace(prompt).empty()) {
    return Fail("generate_video: missing required argument \"prompt\"");
  }
  MediaVideoGenerator* gen = access.video;
  // Serves both as the time in the file's name and as the start of the duration reported below.
  const Time start = access.now();
  auto target = NewMediaTarget(access.files, ctx, kTool, start, prompt, ".mp4");
  if (!target) return Fail(target.error());
  auto it = args.find("seconds");
  // Points into args, or is null when the argument is absent. MediaIntArg turns null and unusable
  // values into 0, so the generator can't tell these from an explicit 0.
  const json::Map* seconds = it != args.end() ? &*it : nullptr;
  auto r = gen->GenerateVideo(ctx, prompt, MediaIntArg(seconds),
                              json::GetString(args, "size").value_or(""));
  if (!r) return Fail(r.error().Wrap("generate_video"));
  auto rel = SaveMedia(kTool, &*target, ".mp4", *r);
  if (!rel) return Fail(rel.error());
  // The clock is read again only after saving, so the seconds cover generating and writing the
  // file.
  std::string out = fmt::format("✅ 已生成视频：{}（{}，耗时 {:.0f} 秒", *rel,
                                MediaSizeText(static_cast<int64_t>(r->data.size())),
                                Seconds(access.now() - start));
  if (!r->model.empty()) out += "，模型 " + r->model;
  out += "）";
  out += "\n视频生成是异步任务（提交 → 轮询 → 下载），本工具等到产出才返回，期间可随时急停。";
  out += "\n引用它时用上面这个相对路径（作为附件发送，或在工作区面板预览/下载）。";
  return out;
}

Result<std::string> ProbeMediaTool(const FileDeps& files, const Context& ctx,
                                   const ToolArgs& args) {
  std::string raw = json::GetString(args, "path").value_or("");
  if (text::TrimSpace(raw).empty()) return Fail("probe_media: missing required argument \"path\"");
  auto p = ResolveToolPath(files, raw);
  if (!p) return Fail(p.error().Wrap("probe_media"));
  if (auto st = CheckFilePath(files, ctx, policy::kFileRead, *p, policy::kRiskLow); !st) {
    return Fail(st.error().Wrap(fmt::format("probe_media: {}", *p)));
  }
  auto read = ReadForProbe(*p);
  if (!read) return Fail(read.error().Wrap("probe_media"));
  // The base name is passed along so that the extension can be compared with what the bytes show.
  media::MediaInfo info = media::Inspect(read->data, path::Base(*p));
  if (read->partial) {
    // The shifts turn bytes into MiB: 67108864 gives 64 and 1048576 gives 1.
    info.notes.push_back(fmt::format(
        "文件超过 {} MiB，只读取前 {} MiB 解析：容器的 moov（时长/分辨率）若在文件尾部则无法解析",
        kMediaProbeFullReadLimit >> 20, kMediaProbeHeadBytes >> 20));
  }
  // The report gives the file's real size, also when only its head was read.
  info.bytes = read->size;
  // Shows the path as the caller gave it, while the errors above carry the resolved one.
  return FormatMediaReport(raw, info);
}

}  // namespace talven::agent
