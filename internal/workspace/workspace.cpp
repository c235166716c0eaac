/*
 * Keeps a folder of user files: uploads are stored under checked names, and files are listed,
 * opened, hashed and deleted by paths relative to the root. SafePath judges only the text of a
 * path; Confined then resolves links on disk, and methods that open or change something at a
 * caller's path act after both. SaveDedup streams an upload into a temporary file while hashing
 * it, asks FindByHash for a copy, and failing that moves the file to the first free name. The
 * lookup goes to the content index and falls back on a scan of the tree when the index fails.
 */
#include "internal/workspace/workspace.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "internal/workspace/content_index.h"
#include "pkg/base/hex.h"
#include "pkg/base/names.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"

namespace talven::workspace {

// Errors below wrap these, so callers can tell the cases apart with Is whatever the message says.
const Error ErrInvalidPath = Error::Sentinel("invalid workspace path");
const Error ErrNotFound = Error::Sentinel("workspace path not found");
const Error ErrTooLarge = Error::Sentinel("workspace file too large");

namespace {

Error Invalid(const std::string& fmt_text) { return Error::Wrapping(fmt_text, ErrInvalidPath); }

std::string Q(const std::string& s) { return text::Quote(s); }

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    if (r < 0x20) return true;
    i += n;
  }
  return false;
}

std::string ToSlash(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Depth-first walk in byte order of names, folders before their contents,
// never into hidden folders or through symbolic links. fn returns false to stop.
void Walk(const std::string& abs, const std::string& rel,
          const std::function<bool(const std::string& abs, const std::string& rel,
                                   const os::DirEntry& e)>& fn,
          bool* stop) {
  auto entries = os::ReadDir(abs);
  if (!entries) return;
  for (const auto& e : *entries) {
    // The flag is shared by all levels of the recursion: once fn has returned false deep down, the
    // outer loops end here too.
    if (*stop) return;
    std::string child_abs = path::Join(abs, e.name);
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (!fn(child_abs, child_rel, e)) {
      *stop = true;
      return;
    }
    if (e.is_dir && !e.is_symlink && !e.name.starts_with(".")) Walk(child_abs, child_rel, fn, stop);
  }
}

}  // namespace

json::Object Entry::ToJSON() const {
  json::Object o;
  o["path"] = path;
  o["name"] = name;
  o["is_dir"] = is_dir;
  o["size"] = size;
  o["modified_at"] = FormatRFC3339Nano(modified_at);
  return o;
}

Result<std::unique_ptr<Store>> Store::New(const std::string& root) {
  // The root must exist before EvalSymlinks can resolve it. Confined compares against the resolved
  // real_root_, while paths are built from root_ as given; without the resolved form, a root that
  // is itself reached through a link would make its own files look outside.
  if (auto s = os::MkdirAll(root, fsutil::kPrivateDirMode); !s) {
    return Fail(s.error().Wrap("workspace: create root"));
  }
  std::unique_ptr<Store> st(new Store(root));
  auto real = os::EvalSymlinks(root);
  if (!real) return Fail(real.error().Wrap("workspace: create root"));
  st->real_root_ = *real;
  st->index_ = std::make_unique<ContentIndex>(root, IndexPath(root));
  return st;
}

Store::Store(std::string root) : root_(std::move(root)) {}

Store::~Store() = default;

// Cleaning first makes a trailing slash harmless: "/data/ws" and "/data/ws/" both give
// "/data/ws-index.db". The database lies beside the root, so walks of the tree do not meet it.
std::string IndexPath(const std::string& root) {
  std::string clean = path::Clean(root);
  return path::Join(path::Dir(clean), path::Base(clean) + "-index.db");
}

Status Store::SyncIndex() { return index_->Sync(); }

void Store::BeginIndexSync() { index_->BeginSync(); }

// Checks the spelling of a relative path and returns it joined to the root; the disk is not
// consulted, so the path need not exist and may still lead through a link.
Result<std::string> Store::SafePath(const std::string& raw) const {
  if (raw.empty()) return Fail(Invalid("workspace: empty path: " + ErrInvalidPath.message()));
  // Backslashes are turned before the checks, so that "a\..\b" is seen to hold a ".." element.
  std::string p = ToSlash(raw);
  const std::string tail = ": " + ErrInvalidPath.message();
  if (p[0] == '/') return Fail(Invalid("workspace: " + Q(p) + " 不允许绝对路径" + tail));
  // Has to come before Clean, which would fold "a/../b" into "b" and hide the "..".
  for (const auto& el : text::Split(p, "/")) {
    if (el == "..") return Fail(Invalid("workspace: " + Q(p) + " 不允许上级路径" + tail));
  }
  // Folds doubled slashes and "." elements: "a//./b" becomes "a/b". A path such as "." ends up
  // empty and is refused, so the root itself cannot be named, nor deleted through Delete.
  std::string cleaned = path::Clean("/" + p).substr(1);
  if (cleaned.empty() || cleaned == ".") return Fail(Invalid("workspace: " + Q(p) + tail));
  // Checked before anything is created: a path the file system cannot take
  // would otherwise fail half-way, with its first folders made.
  std::string abs = path::Join(root_, cleaned);
  if (abs.size() > kMaxAbsPathBytes) {
    return Fail(Invalid(fmt::format("workspace: {} 路径超长（最多 {} 字节）{}",
                                    Q(text::CutRunes(p, 200)), kMaxAbsPathBytes, tail)));
  }
  for (const auto& el : text::Split(cleaned, "/")) {
    if (el.empty() || el == ".") return Fail(Invalid("workspace: " + Q(p) + tail));
    if (el.find_first_of(names::kFileNameForbidden) != std::string::npos) {
      return Fail(Invalid("workspace: " + Q(p) + " 含非法字符" + tail));
    }
    if (HasControl(el)) return Fail(Invalid("workspace: " + Q(p) + " 含控制字符" + tail));
    // Both limits are needed: one character may take up to four bytes in UTF-8, so a short name
    // can still be too many bytes.
    if (text::RuneCount(el) > kMaxElementChars || el.size() > kMaxElementBytes) {
      return Fail(Invalid("workspace: " + Q(p) + " 单段超长" + tail));
    }
  }
  return abs;
}

// With follow_last false only the parent is resolved, for callers that act on the last element
// itself (Delete removes a link, not its target); with true the last element is resolved as well.
Status Store::Confined(const std::string& abs, bool follow_last) const {
  // Resolve the longest existing prefix (the parent, or the path itself when
  // links are followed) and require it to stay under the real root.
  std::string probe = follow_last ? abs : path::Dir(abs);
  std::string rest;
  // Climbs to something that exists: for /w/a/b/c with only /w/a present, the probe goes from
  // /w/a/b/c over /w/a/b to /w/a, which is then resolved. It stops at the root at the latest.
  while (!os::Exists(probe) && probe != root_ && probe != "/") {
    rest = rest.empty() ? path::Base(probe) : path::Base(probe) + "/" + rest;
    probe = path::Dir(probe);
  }
  auto real = os::EvalSymlinks(probe);
  if (!real) return OK();  // nothing there to escape through
  if (!path::IsWithin(real_root_, *real)) {
    return Fail(
        Invalid("workspace: " + Q(abs) + " 经符号链接指向工作区之外: " + ErrInvalidPath.message()));
  }
  return OK();
}

// Uses lstat, so a link whose target is gone still counts as a name taken. A path SafePath refuses
// answers false as well.
bool Store::Exists(const std::string& rel) const {
  auto abs = SafePath(rel);
  if (!abs) return false;
  struct stat st;
  return ::lstat(abs->c_str(), &st) == 0;
}

// Deletes temporary upload files left in the root and returns how many went. It cannot tell a
// leftover from an upload still being written, so it must run while none is under way.
int RemoveStaleUploads(const std::string& root) {
  auto entries = os::ReadDir(root);
  if (!entries) return 0;
  // The prefix alone is not enough: exactly 16 lower-case hex digits must follow, so a user's file
  // that merely begins the same way is kept.
  auto hex16 = [](std::string_view s) {
    return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  int removed = 0;
  for (const os::DirEntry& e : *entries) {
    std::string_view name = e.name;
    bool ours =
        (name.starts_with(kUploadSpoolPrefix) && hex16(name.substr(kUploadSpoolPrefix.size()))) ||
        (name.starts_with(kUploadTempPrefix) && hex16(name.substr(kUploadTempPrefix.size())));
    if (!ours || e.is_dir || e.is_symlink) continue;
    std::string p = path::Join(root, e.name);
    auto info = os::Lstat(p);
    if (info && info->is_regular() && os::Remove(p)) ++removed;
  }
  return removed;
}

namespace {

// stem + suffix cut to what one element may hold, shortening the stem so the
// suffix (an extension, a number) stays whole; a suffix that cannot fit
// beside any stem is cut with it.
std::string FitElement(std::string stem, const std::string& suffix) {
  const size_t suffix_chars = text::RuneCount(suffix);
  if (suffix_chars >= kMaxElementChars || suffix.size() >= kMaxElementBytes) {
    std::string whole = text::CutRunes(stem + suffix, kMaxElementChars, "");
    return std::string(text::ClipBytes(whole, kMaxElementBytes));
  }
  // The suffix is paid for first: beside " (2).txt", which has 8 characters, the stem may keep
  // kMaxElementChars - 8. The byte limit is applied next in the same way.
  if (text::RuneCount(stem) > kMaxElementChars - suffix_chars) {
    stem = text::CutRunes(stem, kMaxElementChars - suffix_chars, "");
  }
  stem.resize(text::ClipBytes(stem, kMaxElementBytes - suffix.size()).size());
  return stem + suffix;
}

}  // namespace

// Makes a client's file name fit to be one path element, and never fails: whatever cannot be used
// ends as "unnamed".
std::string SanitizeName(const std::string& name) {
  std::string p = ToSlash(name);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Only the last element counts, so a full path sent by a client, such as "C:\docs\a.txt",
  // becomes "a.txt".
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  if (p.empty()) p = ".";
  // A byte that is not UTF-8 would reach the disk as it came but every JSON
  // answer as U+FFFD: the answered path would name no file, and two names
  // differing only there would answer one path. Stored as U+FFFD, the name
  // on disk is the name answered, and a second such name gets its number.
  p = text::ToValidUTF8(p);
  std::string kept;
  for (size_t i = 0; i < p.size();) {
    size_t n;
    char32_t r = text::DecodeRune(p, i, &n);
    if (!names::Unshowable(r) && !names::ForbiddenInFileName(r)) kept.append(p, i, n);
    i += n;
  }
  // Trimmed after the filter, since a dropped character can leave a space at either end.
  std::string out(text::TrimSpace(kept));
  if (out.empty() || out == "." || out == "..") return "unnamed";
  const std::string ext = path::Ext(out);
  return FitElement(out.substr(0, out.size() - ext.size()), ext);
}

// Variant 0 is the name as it stands; variant 2 of "report.pdf" is "report (2).pdf". The number
// goes with the extension as the suffix, so shortening a long name cannot cut it off and make two
// variants alike.
std::string Store::UniqueRel(const std::string& dir, const std::string& base, int variant) const {
  if (variant == 0) return path::Join(dir, base);
  std::string ext = path::Ext(base);
  std::string stem = base.substr(0, base.size() - ext.size());
  return path::Join(dir, FitElement(stem, fmt::format(" ({})", variant) + ext));
}

// An index that answers "none" is believed; only an error from it leads to the slower scan.
bool Store::FindByHash(const std::string& sum, int64_t size, std::string* rel) const {
  if (auto found = index_->Find(sum, size)) {
    if (!*found) return false;
    *rel = **found;
    return true;
  }
  return ScanForHash(sum, size, rel);
}

// Bound as a check of the index is: past its time, the answer is "none".
bool Store::ScanForHash(const std::string& sum, int64_t size, std::string* rel) const {
  const DuplicateCheck check(sum, size, index_->Clock());
  bool stop = false;
  bool found = false;
  std::function<void(const std::string&, const std::string&)> walk =
      [&](const std::string& abs, const std::string& prefix) {
        auto entries = os::ReadDir(abs);
        if (!entries) return;
        for (const auto& e : *entries) {
          // Time is checked at each entry, and stop is shared by the nested calls, so running out
          // of time or finding a match ends the whole scan.
          stop = stop || !check.Within(index_->Clock());
          if (stop) return;
          std::string child = path::Join(abs, e.name);
          std::string child_rel = prefix.empty() ? e.name : prefix + "/" + e.name;
          if (e.is_symlink) continue;  // never hash what lies behind a link
          if (e.is_dir) {
            walk(child, child_rel);
            continue;
          }
          // Hidden files are passed over, but hidden folders were entered above, unlike in Walk;
          // the index draws the same line.
          if (e.name.starts_with(".")) continue;
          auto info = os::Lstat(child);
          // Size is compared first because it costs one stat; only files of the very same size are
          // read and hashed.
          if (!info || !info->is_regular() || info->size != size) continue;
          // O_NOFOLLOW covers an entry replaced by a link since the folder was read.
          auto f = fsutil::OpenRegular(child, O_NOFOLLOW);
          if (!f) continue;
          std::string got;
          if (HashFile(*f, &got) && got == sum) {
            *rel = child_rel;
            found = stop = true;
            return;
          }
        }
      };
  walk(root_, "");
  return found;
}

// Stores src under dir, or answers with the path of a file that already has the same content. An
// existing file is never overwritten, and the name finally used may differ from filename.
Result<SaveResult> Store::SaveDedup(const std::string& dir, const std::string& filename,
                                    io::Reader& src) {
  // The answer names the folder as JSON shows it; a folder named otherwise
  // on disk could not be reached by that answer.
  if (!text::ValidUTF8(dir)) {
    return Fail(Invalid("workspace: " + Q(ToSlash(dir)) +
                        " 含无效的 UTF-8 字节: " + ErrInvalidPath.message()));
  }
  std::string base = SanitizeName(filename);
  auto tmp = os::File::Open(path::Join(root_, std::string(kUploadTempPrefix) + rand::Hex(8)),
                            O_WRONLY | O_CREAT | O_EXCL, fsutil::kPrivateFileMode);
  if (!tmp) return Fail(tmp.error().Wrap("workspace: temp"));
  std::string tmp_name = tmp->name();
  // Runs on each return from here on, so errors and duplicates leave no temporary file behind;
  // after a successful move the name is gone and the unlink finds nothing.
  struct Cleanup {
    std::string name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tmp_name};

  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  int64_t total = 0;
  char buf[65536];
  std::optional<Error> copy_err;
  while (total <= kMaxUploadSize) {
    // Lets at most one byte past the limit in, which is enough to tell. With 10 bytes left to the
    // limit, want is 11: if 11 come, total passes the limit and the loop ends; an upload of
    // exactly the limit ends on the next empty read.
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, kMaxUploadSize + 1 - total));
    auto n = src.Read(buf, want);
    if (!n) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    crypto_hash_sha256_update(&st, reinterpret_cast<unsigned char*>(buf), *n);
    if (auto w = tmp->Write(std::string_view(buf, *n)); !w) {
      copy_err = w.error();
      break;
    }
    total += static_cast<int64_t>(*n);
  }
  auto closed = tmp->Close();
  if (total > kMaxUploadSize) {
    return Fail(Error::Wrapping(fmt::format("workspace: {}: {}（上限 {} MiB）", Q(base),
                                            ErrTooLarge.message(), kMaxUploadSize >> 20),
                                ErrTooLarge));
  }
  if (copy_err) return Fail(copy_err->Wrap("workspace: write temp"));
  // A failed write may show only at close, so the file must not get its final name before this has
  // been checked.
  if (!closed) return Fail(closed.error().Wrap("workspace: close temp"));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  std::string sum = hex::Encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));

  std::string existing;
  // The answer is the path of the existing copy, which may lie in another folder; dir is not
  // created.
  if (FindByHash(sum, total, &existing)) return SaveResult{existing, true, sum};

  for (int variant = 0; variant <= kMaxNumberedVariants; ++variant) {
    std::string rel = UniqueRel(dir, base, variant);
    // Only a shortcut past names already in use; the move below has the last word.
    if (Exists(rel)) continue;
    auto dst = SafePath(rel);
    if (!dst) return Fail(dst.error());
    // Comes before MkdirAll, which would otherwise create folders outside the root through a
    // linked parent.
    if (auto c = Confined(*dst, false); !c) return Fail(c.error());
    if (auto m = os::MkdirAll(path::Dir(*dst), fsutil::kPrivateDirMode); !m) {
      return Fail(m.error().Wrap(fmt::format("workspace: mkdir for {}", Q(rel))));
    }
    // Fails with EEXIST instead of replacing, so two uploads racing for one name both survive: the
    // loser goes on to the next number.
    int err = fsutil::MoveNoReplace(tmp_name, *dst);
    if (err == 0) {
      std::string out = path::Clean(std::string(text::TrimPrefix(ToSlash(rel), "/")));
      // Hands over the hash computed during the copy along with the path as the caller will see
      // it.
      index_->Added(out, sum);
      return SaveResult{out, false, sum};
    }
    if (err == EEXIST) continue;  // taken since we looked: try the next name
    Error e = ErrnoError("rename", tmp_name + " " + *dst, err);
    return Fail(e.Wrap(fmt::format("workspace: rename to {}", Q(rel))));
  }
  return Fail(fmt::format("workspace: {}: 同名文件过多，请换个名字", Q(base)));
}

// An empty string stands for any failure: a refused path, a missing or non-regular file, or a read
// error. Links are followed as long as they stay inside the root.
std::string Store::HashOf(const std::string& rel) const {
  auto abs = SafePath(rel);
  if (!abs || !Confined(*abs, true)) return "";
  auto f = fsutil::OpenRegular(*abs);
  if (!f) return "";
  std::string sum;
  return HashFile(*f, &sum) ? sum : "";
}

Result<std::vector<Entry>> Store::Tree() const {
  std::vector<Entry> out;
  bool stop = false;
  Walk(
      root_, "",
      [&](const std::string& abs, const std::string& rel, const os::DirEntry& e) {
        if (e.name.starts_with(".")) return true;
        auto info = os::Lstat(abs);
        if (!info) return true;
        out.push_back({rel, e.name, info->is_dir(), info->size, info->mod_time});
        // The entry that reaches kMaxTreeEntries is still included and ends the walk; the result
        // is cut there without an error.
        return out.size() < kMaxTreeEntries;
      },
      &stop);
  return out;
}

Status Store::Delete(const std::string& rel) {
  auto abs = SafePath(rel);
  if (!abs) return Fail(abs.error());
  // The last element is not followed: a link inside the root may be deleted even when it points
  // outside, as only the link goes.
  if (auto c = Confined(*abs, false); !c) return c;
  auto info = os::Lstat(*abs);
  if (!info) {
    if (Is(info.error(), ErrNotExist)) {
      return Fail(
          Error::Wrapping("workspace: " + Q(rel) + ": " + ErrNotFound.message(), ErrNotFound));
    }
    return Fail(info.error().Wrap(fmt::format("workspace: stat {}", Q(rel))));
  }
  if (auto r = os::RemoveAll(*abs); !r) {
    return Fail(r.error().Wrap(fmt::format("workspace: delete {}", Q(rel))));
  }
  return OK();
}

Status Store::Mkdir(const std::string& rel) {
  auto abs = SafePath(rel);
  if (!abs) return Fail(abs.error());
  // The last element is resolved too, so a link leading outside is refused rather than taken for
  // an existing folder.
  if (auto c = Confined(*abs, true); !c) return c;
  if (auto m = os::MkdirAll(*abs, fsutil::kPrivateDirMode); !m) {
    return Fail(m.error().Wrap(fmt::format("workspace: mkdir {}", Q(rel))));
  }
  return OK();
}

Result<OpenedFile> Store::Open(const std::string& rel) const {
  auto abs = SafePath(rel);
  if (!abs) return Fail(abs.error());
  if (auto c = Confined(*abs, true); !c) return Fail(c.error());
  // Non-blocking: a pipe must not hold the caller; the caller sees its type.
  auto f = os::File::Open(*abs, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (Is(f.error(), ErrNotExist)) {
      return Fail(
          Error::Wrapping("workspace: " + Q(rel) + ": " + ErrNotFound.message(), ErrNotFound));
    }
    return Fail(f.error().Wrap(fmt::format("workspace: open {}", Q(rel))));
  }
  // Asks the open descriptor, not the path, so the details belong to the file being returned even
  // if the path has since been replaced.
  auto info = f->Stat();
  if (!info) return Fail(info.error().Wrap(fmt::format("workspace: stat {}", Q(rel))));
  info->name = path::Base(*abs);
  return OpenedFile{std::move(*f), std::move(*info)};
}

}  // namespace talven::workspace
