#include "internal/ingest/ingest.h"

#include <algorithm>
#include <set>

#include "internal/doctext/doctext.h"
#include "internal/fsutil/fsutil.h"
#include "internal/memory/docs/doc_store.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/names.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::ingest {

namespace {

constexpr std::string_view kPathCellOpen = "| 工作区路径 | `";
constexpr std::string_view kPathCellClose = "` |";
constexpr std::string_view kTruncated = "\n\n…（已截断：超过入档正文上限）";

std::string ToSlash(std::string_view s) { return text::ReplaceAll(s, "\\", "/"); }

// The first kIngestTextBudget + 1 bytes of the file: enough to tell whether
// it must be cut, without reading a large file whole.
Result<std::string> ReadHead(os::File& f) {
  std::string out;
  const size_t want = static_cast<size_t>(kIngestTextBudget) + 1;
  while (out.size() < want) {
    auto chunk = f.Read(want - out.size());
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    out += *chunk;
  }
  return out;
}

// A workspace file opened for filing: the absolute path the workspace's path
// rules gave for it, and the file opened there.
struct Fileable {
  std::string abs;
  workspace::OpenedFile opened;
};

// Opens rel when it names a regular file that the workspace's path and link
// rules let us read: a link out of the workspace is not filed, and a pipe
// (opened without blocking) is refused by its type.
Result<Fileable> OpenFileable(workspace::Store& ws, const std::string& rel) {
  auto abs = ws.SafePath(rel);
  if (!abs) return Fail(abs.error());
  auto opened = ws.Open(rel);
  if (!opened) return Fail(opened.error());
  if (!opened->info.is_regular()) {
    return Fail(Errorf("{} is not a regular file", text::Quote(rel)));
  }
  return Fileable{std::move(*abs), std::move(*opened)};
}

// The text of a document file, parsed from abs.
std::pair<std::string, std::string> DocumentText(const std::string& abs, const std::string& rel) {
  auto extracted = doctext::Extract(abs, kIngestTextBudget);
  if (!extracted) {
    return {"（未提取：" + extracted.error().message() + "）",
            "未提取（" + BriefErr(extracted.error()) + "）"};
  }
  std::string ext = text::ToUpperASCII(path::Ext(rel).substr(1));
  return {std::move(*extracted), "自动提取（" + ext + " 正文层）"};
}

// The text of any other file from its first bytes: none for a binary one.
std::pair<std::string, std::string> PlainText(Result<std::string> data) {
  if (!data) return {"（未提取：读取失败）", "未提取（读取失败）"};
  std::string_view sniff = std::string_view(*data).substr(0, kIngestBinarySniff);
  if (sniff.find('\0') != std::string_view::npos) {
    return {"（未提取：二进制文件，文本层不可读）", "未提取（二进制）"};
  }
  // Cut before byte kIngestTextBudget, at a character boundary.
  return {text::CutBytes(*data, static_cast<size_t>(kIngestTextBudget), kTruncated),
          "原文（文本文件）"};
}

// The document of the file at slashed (a path with "/" separators), size
// bytes long (-1 when unknown), whose text and source cell are given.
std::string ComposeUploadDoc(const std::string& slashed, const std::string& sum, int64_t size,
                             std::pair<std::string, std::string> text_and_source, Time now) {
  std::string base = path::Base(slashed);
  std::string stem = base.substr(0, base.size() - path::Ext(base).size());
  auto& [body, source] = text_and_source;
  std::string out;
  out += "---\n";
  out += "title: " + base + "\n";
  out += "type: " + std::string(kIngestPageType) + "\n";
  out += "aliases: " + base + ", " + stem + "\n";
  out += "---\n\n";
  out += "# 上传文件：" + base + "\n\n";
  out += "| 项 | 值 |\n|---|---|\n";
  out += std::string(kPathCellOpen) + slashed + std::string(kPathCellClose) + "\n";
  out += fmt::format("| 大小 | {} 字节 |\n", size);
  out += "| SHA-256 | `" + sum + "` |\n";
  out += "| 入档时间 | " + FormatLocal(now, "%Y-%m-%d %H:%M") + " |\n";
  out += "| 正文来源 | " + source + " |\n\n";
  out += "## 正文\n\n";
  out += body + "\n";
  return out;
}

// The document of an opened workspace file: read once, from the descriptor
// (a document is parsed from the vetted path), its size from that opening.
std::string RenderFileable(Fileable& f, const std::string& rel, const std::string& sum, Time now) {
  std::string slashed = ToSlash(rel);
  auto text_and_source = doctext::IsDocument(slashed) ? DocumentText(f.abs, slashed)
                                                      : PlainText(ReadHead(f.opened.file));
  return ComposeUploadDoc(slashed, sum, f.opened.info.size, std::move(text_and_source), now);
}

}  // namespace

bool IsIngestDoc(std::string_view name) {
  std::string n = ToSlash(text::TrimSpace(name));
  return n == text::TrimSuffix(kIngestDocPrefix, "/") || n.starts_with(kIngestDocPrefix);
}

std::string CanonicalDocName(memory::DocStore& docs, std::string_view name) {
  auto p = docs.Path(name);
  if (!p) return std::string(name);
  std::string_view rel = text::TrimPrefix(*p, docs.dir() + "/");
  return std::string(text::TrimSuffix(rel, ".md"));
}

std::string NormalizeWorkspaceRel(std::string_view rel) {
  std::string p = ToSlash(text::TrimSpace(rel));
  if (p.empty()) return "";
  return path::Clean("/" + p).substr(1);
}

namespace {

std::string_view Stem(std::string_view base) {
  return base.substr(0, base.size() - path::Ext(base).size());
}

// kept trimmed and cut to a segment; "未命名文件" when nothing is left.
std::string FinishSegment(std::string_view kept) {
  std::string out = text::CutRunes(text::TrimSpace(kept), kIngestDocSegmentRunes, "");
  if (out.empty() || out == "." || out == "..") return "未命名文件";
  return out;
}

// The segment filings gave before names left out what no name may show:
// only the characters below U+0020 were left out. A document filed under it
// (or set aside under it) is still its file's.
std::string EarlierDocSegment(std::string_view base) {
  std::string_view stem = Stem(base);
  std::string kept;
  for (size_t i = 0; i < stem.size();) {
    size_t n;
    char32_t r = text::DecodeRune(stem, i, &n);
    if (r >= 0x20) {
      if (names::ForbiddenInFileName(r)) {
        kept.push_back(' ');
      } else {
        kept.append(stem, i, n);
      }
    }
    i += n;
  }
  return FinishSegment(kept);
}

// The document names a file of this base name is filed under: the one it
// is filed under now, then the one earlier filings gave when that differs.
std::vector<std::string> DocNamesOf(std::string_view base) {
  std::vector<std::string> out = {std::string(kIngestDocPrefix) + IngestDocSegment(base)};
  std::string earlier = std::string(kIngestDocPrefix) + EarlierDocSegment(base);
  if (earlier != out[0]) out.push_back(std::move(earlier));
  return out;
}

}  // namespace

std::string IngestDocSegment(std::string_view base) {
  return FinishSegment(memory::DocNameText(Stem(base), memory::Unshown::kDropped));
}

std::string BriefErr(const Error& err) {
  std::string_view s = err.message();
  size_t cut = std::string_view::npos;
  for (std::string_view mark : {":", "(", "（"}) cut = std::min(cut, s.find(mark));
  if (cut != std::string_view::npos && cut > 0) s = s.substr(0, cut);
  return text::CutRunes(text::TrimSpace(s), kIngestBriefErrRunes, "");
}

std::pair<std::string, std::string> UploadDocText(const std::string& abs, const std::string& rel) {
  if (doctext::IsDocument(rel)) return DocumentText(abs, rel);
  auto f = fsutil::OpenRegular(abs);
  if (!f) return PlainText(Fail(f.error()));
  return PlainText(ReadHead(*f));
}

std::string RenderUploadDoc(const std::string& abs, const std::string& rel, const std::string& sum,
                            Time now) {
  std::string slashed = ToSlash(rel);
  auto text_and_source = UploadDocText(abs, slashed);
  auto info = os::Stat(abs);
  return ComposeUploadDoc(slashed, sum, info ? info->size : -1, std::move(text_and_source), now);
}

std::string IngestDocPath(std::string_view content) {
  for (const std::string& raw : text::Split(content, "\n")) {
    std::string_view line = text::TrimSuffix(raw, "\r");
    if (line.size() >= kPathCellOpen.size() + kPathCellClose.size() &&
        line.starts_with(kPathCellOpen) && line.ends_with(kPathCellClose)) {
      line.remove_prefix(kPathCellOpen.size());
      line.remove_suffix(kPathCellClose.size());
      return std::string(line);
    }
  }
  return "";
}

std::string IngestUploadedDoc(workspace::Store& ws, memory::DocStore& docs, const std::string& rel,
                              const std::string& sum) {
  std::string name =
      CanonicalDocName(docs, std::string(kIngestDocPrefix) + IngestDocSegment(path::Base(rel)));
  auto file = OpenFileable(ws, rel);
  if (!file) {
    logger::Warn("[INGEST] 上传入档失败", "path", rel, "doc", name, "error", file.error());
    return "";
  }
  if (auto st = docs.Put(name, RenderFileable(*file, rel, sum, Now())); !st) {
    logger::Warn("[INGEST] 上传入档失败", "path", rel, "doc", name, "error", st.error());
    return "";
  }
  if (auto st = docs.ClearIngestIgnore(name); !st) {
    logger::Warn("[INGEST] 清除入档忽略记录失败", "doc", name, "error", st.error());
  }
  return name;
}

BackfillCounts BackfillUploadedDocs(const Context& ctx, workspace::Store& ws,
                                    memory::DocStore& docs) {
  BackfillCounts counts;
  auto entries = ws.Tree();
  if (!entries) {
    logger::Warn("[INGEST] 补入档：列举工作区失败", "error", entries.error());
    return counts;
  }
  std::set<std::string> ignored = docs.IgnoredIngests();
  for (const workspace::Entry& e : *entries) {
    if (ctx.Done()) break;
    if (e.is_dir) continue;
    // Only a missing document is filed: one that exists but cannot be read
    // now is left alone rather than replaced; one filed or set aside under
    // the name earlier filings gave stands for it.
    bool filed = false;
    for (const std::string& name : DocNamesOf(e.name)) {
      std::string key = CanonicalDocName(docs, name);
      if (ignored.contains(key)) {
        filed = true;
        break;
      }
      auto existing = docs.Get(key);
      if (existing || !Is(existing.error(), memory::ErrDocNotFound)) {
        filed = true;
        break;
      }
    }
    if (filed) {
      ++counts.skipped;
      continue;
    }
    if (!IngestUploadedDoc(ws, docs, e.path, ws.HashOf(e.path)).empty()) ++counts.ingested;
  }
  return counts;
}

std::vector<std::string> IngestedDocNamesUnder(workspace::Store& ws, const std::string& rel) {
  std::string target = NormalizeWorkspaceRel(rel);
  if (target.empty()) return {};
  auto entries = ws.Tree();
  if (!entries) return {};
  std::vector<std::string> names;
  for (const workspace::Entry& e : *entries) {
    if (e.is_dir || (e.path != target && !e.path.starts_with(target + "/"))) continue;
    for (std::string& name : DocNamesOf(e.name)) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

int DropIngestedDocs(memory::DocStore& docs, const std::vector<std::string>& names,
                     const std::string& rel) {
  std::string target = NormalizeWorkspaceRel(rel);
  int dropped = 0;
  for (const std::string& name : names) {
    auto content = docs.Get(name);
    if (!content) continue;
    std::string described = NormalizeWorkspaceRel(IngestDocPath(*content));
    if (described.empty() || (described != target && !described.starts_with(target + "/"))) {
      continue;  // it describes a file elsewhere that shares the stem
    }
    if (docs.Delete(name)) ++dropped;
  }
  return dropped;
}

}  // namespace talven::ingest
