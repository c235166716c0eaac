#include "internal/memory/docs/doc_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/names.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {

const Error ErrInvalidDocName = Error::Sentinel("invalid memory doc name");
const Error ErrDocNotFound = Error::Sentinel("memory doc not found");
const Error ErrDocTooLarge = Error::Sentinel("memory doc too large");
const Error ErrDocExists = Error::Sentinel("memory doc already exists");

namespace {

constexpr std::string_view kIngestIgnoreFile = ".ingest-ignored.json";
constexpr int kMaxSegmentRunes = 64;

bool ForbiddenInName(char32_t r) { return r < 0x20 || names::ForbiddenInFileName(r); }

// One cleaned segment: 1..64 characters, none forbidden. Invalid bytes count
// as one allowed character each, as a regular expression over UTF-8 reads them.
bool ValidSegment(std::string_view seg) {
  int count = 0;
  for (size_t i = 0; i < seg.size();) {
    size_t n;
    char32_t r = text::DecodeRune(seg, i, &n);
    if (ForbiddenInName(r) || ++count > kMaxSegmentRunes) return false;
    i += n;
  }
  return count > 0;
}

// Beside the store's own rule, a segment given anew may not hold what no
// name may show (names::Unshowable: the rule automatic names are made by),
// and the refusal gives the reason every name rule gives; nor a byte that is
// not UTF-8, as the name would be answered and listed in another form than
// the one it is stored under (automatic names make each such byte U+FFFD).
Status CheckNewSegment(std::string_view seg) {
  if (!text::ValidUTF8(seg)) return Fail(Error::New("含无效的 UTF-8 字节"));
  for (size_t i = 0; i < seg.size();) {
    size_t n;
    char32_t r = text::DecodeRune(seg, i, &n);
    if (names::Unshowable(r)) return names::Check(seg.substr(i, n), names::kWords);
    i += n;
  }
  return OK();
}

// Reads at most limit+1 bytes, so an oversized file is known without reading it all.
Result<std::string> ReadCapped(os::File& f, int64_t limit) {
  std::string out;
  while (static_cast<int64_t>(out.size()) <= limit) {
    auto chunk = f.Read(65536);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    out.append(*chunk);
  }
  return out;
}

// Leading heading and list marks of a first line ("## - * 部署" -> "部署").
std::string_view TrimDocNameNoise(std::string_view s) {
  s = text::TrimSpace(s);
  for (;;) {
    if (s.starts_with('#')) {
      size_t rest = s.find_first_not_of('#');
      s = rest == std::string_view::npos ? std::string_view() : text::TrimSpace(s.substr(rest));
      continue;
    }
    if (s.starts_with("- ") || s.starts_with("* ") || s.starts_with("+ ")) {
      s = text::TrimSpace(s.substr(2));
      continue;
    }
    return s;
  }
}

// Refuses content over the document size limit; quoted is the name as shown.
Status CheckDocSize(const std::string& quoted, std::string_view content) {
  if (static_cast<int64_t>(content.size()) <= kMaxDocSize) return OK();
  return Fail(Wrapf(ErrDocTooLarge, "memory: doc {}: {}（上限 {} KiB）", quoted, ErrDocTooLarge,
                    kMaxDocSize / 1024));
}

}  // namespace

json::Object DocInfo::ToJSON() const {
  json::Object o;
  o["name"] = name;
  o["size"] = size;
  o["modified_at"] = FormatRFC3339Nano(modified_at);
  return o;
}

namespace {

// A document name as the store reads it: the name as shown in messages
// (quoted) and its cleaned segments, the last ending in ".md".
struct DocSegments {
  std::string quoted;
  std::vector<std::string> segs;
};

Error InvalidSegment(const std::string& quoted, size_t i, std::string_view why) {
  return Wrapf(ErrInvalidDocName, "memory: {} 第 {} 段非法 {}（{}）", quoted, i + 1,
               ErrInvalidDocName, why);
}

Result<DocSegments> SplitDocName(std::string_view name) {
  std::string shown = text::ReplaceAll(text::TrimSpace(name), "\\", "/");
  std::string cleaned = path::Clean("/" + shown).substr(1);
  DocSegments out{.quoted = text::Quote(shown)};
  if (cleaned.empty() || cleaned == ".") {
    return Fail(
        Wrapf(ErrInvalidDocName, "memory: {} {}（路径为空）", out.quoted, ErrInvalidDocName));
  }
  out.segs = text::Split(cleaned, "/");
  for (size_t i = 0; i < out.segs.size(); ++i) {
    std::string seg(text::TrimSpace(out.segs[i]));
    if (seg.empty() || seg == "." || seg == "..") {
      return Fail(Wrapf(ErrInvalidDocName, "memory: {} {}（禁止空段/./..）", out.quoted,
                        ErrInvalidDocName));
    }
    if (!ValidSegment(seg)) {
      return Fail(InvalidSegment(
          out.quoted, i,
          fmt::format("允许：非 {} 字符，≤{} 字符", names::kFileNameForbidden, kMaxSegmentRunes)));
    }
    out.segs[i] = std::move(seg);
  }
  // "计划 .md" means "计划.md": blanks before a removed ending go with it.
  std::string& last = out.segs.back();
  if (last.ends_with(".md"))
    last = text::TrimSpace(std::string_view(last).substr(0, last.size() - 3));
  last += ".md";
  return out;
}

}  // namespace

Result<std::string> DocPath(const std::string& docs_dir, std::string_view name) {
  auto split = SplitDocName(name);
  if (!split) return Fail(split.error());
  std::string out = docs_dir;
  for (const std::string& seg : split->segs) out = path::Join(out, seg);
  return out;
}

// A segment is given anew when nothing of that name is there yet: the names
// documents and folders already have keep saving under any rule tightened
// since they were given.
Result<std::string> DocWritePath(const std::string& docs_dir, std::string_view name) {
  auto split = SplitDocName(name);
  if (!split) return Fail(split.error());
  std::string out = docs_dir;
  bool anew = false;
  for (size_t i = 0; i < split->segs.size(); ++i) {
    out = path::Join(out, split->segs[i]);
    anew = anew || !os::Lstat(out).has_value();
    if (!anew) continue;
    if (auto st = CheckNewSegment(split->segs[i]); !st) {
      return Fail(InvalidSegment(split->quoted, i, st.error().message()));
    }
  }
  return out;
}

Result<std::unique_ptr<DocStore>> NewDocStore(const std::string& data_dir) {
  std::string dir = path::Join(data_dir, "memory", "docs");
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap("memory: create docs dir"));
  }
  return std::unique_ptr<DocStore>(new DocStore(dir));
}

Result<std::string> DocStore::Path(std::string_view name) const { return DocPath(dir_, name); }

Result<std::string> DocStore::WritePath(std::string_view name) const {
  return DocWritePath(dir_, name);
}

Result<std::string> DocStore::Get(std::string_view name) {
  MutexLock lock(mu_);
  return GetLocked(name);
}

Result<std::string> DocStore::GetLocked(std::string_view name) {
  auto p = DocPath(dir_, name);
  if (!p) return Fail(p.error());
  std::string quoted = text::Quote(name);
  auto f = fsutil::OpenRegular(*p);
  if (!f) {
    if (Is(f.error(), ErrNotExist)) {
      return Fail(ErrDocNotFound.Wrap(fmt::format("memory: doc {}", quoted)));
    }
    return Fail(f.error().Wrap(fmt::format("memory: read doc {}", quoted)));
  }
  auto data = ReadCapped(*f, kMaxDocSize);
  if (!data) return Fail(data.error().Wrap(fmt::format("memory: read doc {}", quoted)));
  if (static_cast<int64_t>(data->size()) > kMaxDocSize) {
    return Fail(ErrDocTooLarge.Wrap(fmt::format("memory: doc {}", quoted)));
  }
  return std::move(*data);
}

Status DocStore::Put(std::string_view name, std::string_view content) {
  std::string quoted = text::Quote(name);
  if (auto st = CheckDocSize(quoted, content); !st) return st;
  MutexLock lock(mu_);
  auto p = DocWritePath(dir_, name);
  if (!p) return Fail(p.error());
  if (auto st = fsutil::WriteFileAtomic(*p, content, fsutil::kPrivateFileMode); !st) {
    return Fail(st.error().Wrap(fmt::format("memory: write doc {}", quoted)));
  }
  return OK();
}

Status DocStore::Create(std::string_view name, std::string_view content) {
  std::string quoted = text::Quote(name);
  if (auto st = CheckDocSize(quoted, content); !st) return st;
  MutexLock lock(mu_);
  auto p = DocWritePath(dir_, name);
  if (!p) return Fail(p.error());
  auto write_err = [&](const Error& e) {
    return Fail(e.Wrap(fmt::format("memory: write doc {}", quoted)));
  };
  std::string dir = path::Dir(*p);
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) return write_err(st.error());
  auto tmp = fsutil::WriteTemp(dir, content, fsutil::kPrivateFileMode);
  if (!tmp) return write_err(tmp.error());
  int err = fsutil::MoveNoReplace(*tmp, *p);
  if (err != 0) {
    ::unlink(tmp->c_str());
    if (err == EEXIST) return Fail(ErrDocExists.Wrap(fmt::format("memory: doc {}", quoted)));
    return write_err(ErrnoError("create", *p, err));
  }
  if (auto st = os::SyncDir(dir); !st) return write_err(st.error());
  return OK();
}

Status DocStore::Delete(std::string_view name) {
  MutexLock lock(mu_);
  auto p = DocPath(dir_, name);
  if (!p) return Fail(p.error());
  std::string quoted = text::Quote(name);
  auto info = os::Lstat(*p);
  // A folder named like a document ("a.md/b" makes "a.md") is not one.
  if (!info || info->is_dir()) {
    if (!info && !Is(info.error(), ErrNotExist)) {
      return Fail(info.error().Wrap(fmt::format("memory: delete doc {}", quoted)));
    }
    return Fail(ErrDocNotFound.Wrap(fmt::format("memory: doc {}", quoted)));
  }
  if (auto st = os::Remove(*p); !st) {
    return Fail(st.error().Wrap(fmt::format("memory: delete doc {}", quoted)));
  }
  return OK();
}

std::string DocStore::UniqueName(std::string_view base) {
  auto free = [&](std::string_view name) {
    auto got = Get(name);
    return !got && Is(got.error(), ErrDocNotFound);
  };
  if (free(base)) return std::string(base);
  for (int n = 2; n <= 20; ++n) {
    std::string candidate = fmt::format("{} {}", base, n);
    if (free(candidate)) return candidate;
  }
  return fmt::format("{} {}", base, UnixSeconds(Now()));
}

Result<std::vector<DocInfo>> DocStore::List() {
  MutexLock lock(mu_);
  std::vector<DocInfo> out;
  WalkLocked(dir_, "", &out);
  return out;
}

// Unreadable folders and entries are left out without error; symbolic links
// to folders are not followed, so the walk cannot loop.
void DocStore::WalkLocked(const std::string& abs, const std::string& rel,
                          std::vector<DocInfo>* out) {
  auto entries = os::ReadDir(abs);
  if (!entries) return;
  for (const os::DirEntry& e : *entries) {
    std::string child_abs = path::Join(abs, e.name);
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      if (!e.name.starts_with('.')) WalkLocked(child_abs, child_rel, out);
      continue;
    }
    if (!e.name.ends_with(".md")) continue;
    auto info = os::Stat(child_abs);
    if (!info || !info->is_regular()) continue;  // a pipe or device is no document
    out->push_back(DocInfo{child_rel.substr(0, child_rel.size() - 3), info->size, info->mod_time});
  }
}

std::set<std::string> DocStore::IgnoredIngests() {
  MutexLock lock(mu_);
  return ReadIngestIgnoreLocked();
}

std::set<std::string> DocStore::ReadIngestIgnoreLocked() {
  std::set<std::string> names;
  auto data = fsutil::ReadRegularFile(path::Join(dir_, kIngestIgnoreFile));
  if (!data) return names;
  auto v = json::Parse(*data);
  if (!v || !v->is_array()) return names;
  for (const auto& el : *v) {
    if (!el.is_string()) return {};
    std::string name(text::TrimSpace(el.get<std::string>()));
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

Status DocStore::IgnoreIngest(std::string_view name) { return MutateIngestIgnore(name, true); }

Status DocStore::ClearIngestIgnore(std::string_view name) {
  return MutateIngestIgnore(name, false);
}

Status DocStore::MutateIngestIgnore(std::string_view raw, bool add) {
  std::string name(text::TrimSpace(raw));
  if (name.empty()) return OK();
  MutexLock lock(mu_);
  std::set<std::string> names = ReadIngestIgnoreLocked();
  if (add == names.contains(name)) return OK();
  if (add) {
    names.insert(name);
  } else {
    names.erase(name);
  }
  json::Object list = json::Object::array();
  for (const std::string& n : names) list.push_back(n);  // std::set: byte order
  return fsutil::WriteFileAtomic(path::Join(dir_, kIngestIgnoreFile), json::MarshalIndent(list),
                                 fsutil::kPrivateFileMode);
}

std::string DocNameText(std::string_view words, Unshown unshown) {
  std::string out;
  bool gap = false;  // a blanked run is open: blanks join it
  for (size_t i = 0; i < words.size();) {
    size_t n;
    char32_t r = text::DecodeRune(words, i, &n);
    std::string_view ch = words.substr(i, n);
    i += n;
    if (names::Unshowable(r)) {
      if (unshown == Unshown::kBlanked) {
        while (out.ends_with(' ')) out.pop_back();
        gap = true;
      }
      continue;
    }
    if (gap) {
      if (r == ' ') continue;
      out += ' ';
      gap = false;
    }
    if (r == text::kReplacementChar) {
      text::AppendRune(&out, r);  // a byte that is not UTF-8 is shown, and named, so
    } else {
      out += names::ForbiddenInFileName(r) ? std::string_view(" ") : ch;
    }
  }
  if (gap) out += ' ';
  return out;
}

std::string AutoDocName(std::string_view prefix, std::string_view content) {
  std::string_view body = text::TrimSpace(content);
  std::string_view line = body.substr(0, body.find('\n'));
  std::string name(text::TrimSpace(DocNameText(TrimDocNameNoise(line), Unshown::kBlanked)));
  if (text::RuneCount(name) > static_cast<size_t>(kAutoDocNameRunes)) {
    // A cut may end on a blank.
    name = std::string(text::TrimSpace(text::CutRunes(name, kAutoDocNameRunes, "")));
  }
  if (name.empty()) return std::string(prefix);
  return fmt::format("{} {}", prefix, name);
}

}  // namespace talven::memory
