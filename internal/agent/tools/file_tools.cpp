// The workspace file tools: path resolution under the workspace (with its
// symbolic links resolved and confinement checked on the real path), the
// policy check of a file access, windows of files and documents, whole-file
// writes and folder listings.
#include "internal/agent/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/agent/runtime.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/doctext/doctext.h"
#include "internal/fsutil/fsutil.h"
#include "internal/policy/paths.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

constexpr int64_t kNoOffsetCap = std::numeric_limits<int64_t>::max();

// Where a window of raw bytes should end so it does not stop inside a UTF-8
// character: before an incomplete trailing sequence, unless that would leave
// nothing.
size_t WholeCharEnd(std::string_view w) {
  const size_t tail = text::UnfinishedTail(w);
  return tail < w.size() ? w.size() - tail : w.size();
}

// How many bytes at the front of a window belong to a character that began
// before it (at most three; none when that is the whole window).
size_t LeadingContinuations(std::string_view w) {
  const size_t k = std::min<size_t>(text::CeilBoundary(w, 0), 3);
  return k < w.size() ? k : 0;
}

Result<std::string> ReadUpTo(os::File& f, size_t n) {
  std::string out;
  while (out.size() < n) {
    auto chunk = f.Read(std::min<size_t>(n - out.size(), 1 << 20));
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    out += *chunk;
  }
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<std::string> Prefixed(std::string_view tool, Result<std::string> r) {
  if (r) return r;
  return Fail(r.error().Wrap(fmt::format("{}", tool)));
}

}  // namespace

bool IsAbsLikePath(std::string_view p) { return p.starts_with('/'); }

int64_t IntArg(const ToolArgs& args, std::string_view key, int64_t def, int64_t max) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end()) return def;
  std::optional<int64_t> n;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    n = u > static_cast<uint64_t>(kNoOffsetCap) ? kNoOffsetCap : static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    n = it->get<int64_t>();
  } else if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    n = d >= 9.2e18 ? kNoOffsetCap : d <= -9.2e18 ? 0 : static_cast<int64_t>(d);
  } else if (it->is_string()) {
    n = ParseDecimal(text::TrimSpace(it->get_ref<const std::string&>()));
  }
  if (!n || *n <= 0) return def;
  return *n > max ? max : *n;
}

std::string SliceWindow(std::string_view text, int64_t offset, int64_t max_bytes) {
  const auto len = static_cast<int64_t>(text.size());
  if (offset >= len)
    return fmt::format("（已到文件末尾：offset {} 已超出正文长度 {} 字节）", offset, len);
  const auto start = static_cast<int64_t>(
      text::CeilBoundary(text, static_cast<size_t>(std::max<int64_t>(offset, 0))));
  const int64_t window = max_bytes > 0 ? max_bytes : kToolReadDefaultBytes;
  int64_t end = len;
  std::string note;
  if (window < len - start) {
    end = static_cast<int64_t>(text::FloorBoundary(text, static_cast<size_t>(start + window)));
    note = fmt::format(
        "\n\n…（已截断：读取窗口 offset {}，本次 {} 字节，正文共 {} 字节。继续读请用 offset={}）",
        offset, end - start, len, end);
  }
  std::string out(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  return out + note;
}

Result<std::string> ReadFileText(const std::string& path, int64_t offset, int64_t max_bytes) {
  auto w = ReadFileWindow(path, offset, max_bytes);
  if (!w) return Fail(w.error());
  return w->text + w->note;
}

Result<FileWindow> ReadFileWindow(const std::string& path, int64_t offset, int64_t max_bytes) {
  if (doctext::IsDocument(path)) {
    auto text = doctext::Extract(path, kToolReadMaxBytes);
    if (!text) return Fail(text.error());
    FileWindow w{.text = SliceWindow(*text, offset, max_bytes)};
    // A whole extract cut by the reader keeps its note apart.
    if (w.text == *text && w.text.ends_with(doctext::kTruncationNote)) {
      w.text.resize(w.text.size() - doctext::kTruncationNote.size());
      w.note = doctext::kTruncationNote;
      w.cut = true;
    }
    return w;
  }
  // Non-blocking open, so a pipe in the workspace cannot hang the run; the
  // final component must not be a link (paths come here resolved).
  auto f = os::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!f) return Fail(f.error().Wrap("打开失败"));
  auto info = f->Stat();
  if (!info) return Fail(info.error().Wrap("读取文件属性失败"));
  if (info->is_dir()) return Fail(fmt::format("{} 是目录（列目录请用 list_dir）", path));
  if (!info->is_regular()) {
    return Fail(fmt::format("{} 不是普通文件（设备、管道或套接字），文本工具不读取", path));
  }
  const int64_t size = info->size;
  if (offset > 0) {
    if (auto st = f->Seek(offset); !st) {
      return Fail(st.error().Wrap(fmt::format("定位到 offset {} 失败", offset)));
    }
  }
  if (max_bytes < 1) max_bytes = kToolReadDefaultBytes;
  auto got = ReadUpTo(*f, static_cast<size_t>(max_bytes) + 1);
  if (!got) return Fail(got.error().Wrap("读取失败"));
  std::string& buf = *got;
  if (buf.empty() && offset > 0) {
    return FileWindow{
        .text = fmt::format("（已到文件末尾：offset {} 已超出文件大小 {} 字节）", offset, size)};
  }
  std::string_view sniff(buf.data(), std::min(buf.size(), kToolBinarySniffBytes));
  if (sniff.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("二进制文件（{} 字节），文本工具不读取", size));
  }
  const bool cut = static_cast<int64_t>(buf.size()) > max_bytes;
  std::string_view window(buf);
  if (cut) window = window.substr(0, static_cast<size_t>(max_bytes));
  int64_t start = std::max<int64_t>(offset, 0);
  if (offset > 0) {
    size_t skip = LeadingContinuations(window);
    window.remove_prefix(skip);
    start += static_cast<int64_t>(skip);
  }
  if (cut) window = window.substr(0, WholeCharEnd(window));
  FileWindow out{.text = std::string(window), .cut = cut};
  if (cut || offset > 0) {
    const auto n = static_cast<int64_t>(window.size());
    out.note =
        fmt::format("\n\n{}：offset {}，本次 {} 字节，文件共 {} 字节。继续读请用 offset={}）",
                    cut ? "…（已截断：读取窗口" : "…（读取窗口", start, n, size, start + n);
  }
  return out;
}

Result<std::string> WriteFileBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  if (auto st = fsutil::WriteFileAtomic(path, bytes, mode); !st) {
    return Fail(st.error().Wrap("写入失败"));
  }
  return fmt::format("已写入 {}（{} 字节）", path, bytes.size());
}

Result<std::string> WriteFileText(const std::string& path, std::string_view content, mode_t mode) {
  if (static_cast<int64_t>(content.size()) > kToolWriteMaxBytes) {
    return Fail(
        fmt::format("内容 {} 字节超过单次写入上限 {} 字节", content.size(), kToolWriteMaxBytes));
  }
  return WriteFileBytes(path, content, mode);
}

Result<std::string> ListDirEntries(const std::string& path, int64_t max_entries) {
  auto entries = os::ReadDir(path);
  if (!entries) return Fail(entries.error().Wrap("列目录失败"));
  std::vector<os::DirEntry>& list = *entries;
  std::stable_sort(list.begin(), list.end(), [](const os::DirEntry& a, const os::DirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  std::string out = path + ":\n";
  int64_t listed = 0;
  for (const os::DirEntry& e : list) {
    if (listed >= max_entries) break;
    if (e.is_dir) {
      out += e.name + "/\n";
    } else {
      auto info = os::Lstat(path::Join(path, e.name));
      out += fmt::format("{}\t{} B\n", e.name, info ? info->size : -1);
    }
    ++listed;
  }
  if (static_cast<int64_t>(list.size()) > max_entries) {
    out += fmt::format("…（条目超过 {} 个，仅列前 {} 个）\n", max_entries, max_entries);
  }
  if (listed == 0) out += "（空目录）\n";
  return out;
}

// ---- Runtime: resolution, the policy check and the three tools.

Result<std::string> ResolveToolPath(const FileDeps& files, std::string_view raw) {
  const std::string_view p = text::TrimSpace(raw);
  if (p.empty()) return Fail("路径为空");
  // The file system would read the name only up to the NUL: a different file
  // from the one every check below looked at.
  if (path::HasNul(p)) {
    return Fail(ErrInvalid.Wrap(fmt::format("路径 {} 含 NUL 字节，拒绝", text::Quote(p))));
  }
  // An absolute path is not confined: the policy check that follows decides.
  // It sees the path with its links resolved, as the file system will take it.
  if (IsAbsLikePath(p)) return policy::CanonicalPath(path::Clean(p));

  const std::string root(files.workspace_root);
  if (root.empty()) {
    return Fail(
        fmt::format("相对路径 {} 不可用：未配置工作文件区，请改用绝对路径", text::Quote(raw)));
  }
  const std::string slashed = text::ReplaceAll(p, "\\", "/");
  for (const std::string& seg : text::Split(slashed, "/")) {
    if (seg == "..") {
      return Fail(fmt::format("路径 {} 含上级段 \"..\"，拒绝（路径穿越防御）", text::Quote(p)));
    }
  }
  const std::string joined = path::Join(root, path::Clean("/" + slashed));
  const Error escape = Errorf("路径 {} 越出工作文件区，拒绝", text::Quote(p));
  auto rel = path::Rel(root, joined);
  if (!rel || *rel == ".." || rel->starts_with("../")) return Fail(escape);
  // Links inside the workspace are followed, and the real path must still lie
  // under the real root.
  std::string real = policy::CanonicalPath(joined);
  if (!policy::UnderPrefix(real, policy::CanonicalPath(root))) return Fail(escape);
  return real;
}

mode_t WriteModeFor(const FileDeps& files, const std::string& resolved) {
  bool private_place = false;
  if (!files.workspace_root.empty()) {
    std::string root = policy::CanonicalPath(std::string(files.workspace_root));
    private_place = policy::UnderPrefix(resolved, root);
  }
  // A file written again keeps its mode (a key file stays its owner's, a
  // script stays runnable); in the workspace, only its owner's bits.
  if (auto st = os::Stat(resolved); st && st->is_regular()) {
    return private_place ? st->perm() & 0700 : st->perm();
  }
  return private_place ? fsutil::kPrivateFileMode : kToolFileMode;
}

Status CheckFilePath(const FileDeps& files, const Context& ctx, std::string_view kind,
                     std::string_view target, int risk) {
  ToolPolicy* pol = files.policy;
  if (pol == nullptr) return Fail(std::string(kFailClosed));
  policy::Action a;
  a.kind = std::string(kind);
  a.caller.kind = std::string(policy::kCallerAgent);
  a.target = std::string(target);
  a.risk = risk;
  policy::Decision d = pol->Check(ctx, a);
  if (d.allowed) return OK();
  return Fail(fmt::format("policy denied: {} (rule: {})", d.reason, d.rule));
}

Result<std::string> ReadFileTool(const FileDeps& files, const Context& ctx, const ToolArgs& args) {
  auto p = ResolveToolPath(files, json::GetString(args, "path").value_or(""));
  if (!p) return Prefixed("read_file", Fail(p.error()));
  if (auto st = CheckFilePath(files, ctx, policy::kFileRead, *p, policy::kRiskLow); !st) {
    return Fail(st.error().Wrap(fmt::format("read_file: {}", *p)));
  }
  // The offset is taken as asked: past the end the answer says so.
  int64_t offset = IntArg(args, "offset", 0, kNoOffsetCap);
  int64_t max_bytes = IntArg(args, "max_bytes", kToolReadDefaultBytes, kToolReadMaxBytes);
  return Prefixed("read_file", ReadFileText(*p, offset, max_bytes));
}

Result<std::string> WriteFileTool(const FileDeps& files, const Context& ctx, const ToolArgs& args) {
  std::optional<std::string> content = json::GetString(args, "content");
  if (!content) return Fail("write_file: missing required argument \"content\"");
  auto p = ResolveToolPath(files, json::GetString(args, "path").value_or(""));
  if (!p) return Prefixed("write_file", Fail(p.error()));
  if (auto st = CheckFilePath(files, ctx, policy::kFileWrite, *p, policy::kRiskHigh); !st) {
    return Fail(st.error().Wrap(fmt::format("write_file: {}", *p)));
  }
  return Prefixed("write_file", WriteFileText(*p, *content, WriteModeFor(files, *p)));
}

Result<std::string> ListDirTool(const FileDeps& files, const Context& ctx, const ToolArgs& args) {
  std::string raw(text::TrimSpace(json::GetString(args, "path").value_or("")));
  auto p = ResolveToolPath(files, raw.empty() ? "." : raw);
  if (!p) return Prefixed("list_dir", Fail(p.error()));
  if (auto st = CheckFilePath(files, ctx, policy::kFileRead, *p, policy::kRiskLow); !st) {
    return Fail(st.error().Wrap(fmt::format("list_dir: {}", *p)));
  }
  return Prefixed("list_dir", ListDirEntries(*p, kToolListMaxEntries));
}

}  // namespace talven::agent
