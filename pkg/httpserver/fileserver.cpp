/*
 * Serves static content over HTTP from files held in memory or on disk. FileServer turns the
 * request path into a name, opens it through a FileSystem, and then redirects, reports an error or
 * hands the File to ServeFile. ServeFile and the string overload of ServeContent wrap their bytes
 * in a StringContent, so one ServeContent does the work for memory and descriptors alike:
 * conditions first, then the range, then status and body through CopyContent. That order matters,
 * because the condition checks read the ETag and Last-Modified already placed in the response
 * headers.
 */
#include "pkg/httpserver/fileserver.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/response.h"

namespace talven::httpserver {
namespace {

// Names as relative, clean, slash-separated paths ("" and "." for the root).
bool ValidName(std::string_view name) {
  if (name.empty() || name == ".") return true;
  if (name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  // Walks the segments between slashes; the last one ends at name.size(), which moves start past
  // the end and stops the loop. "a//b" fails on its empty middle segment, "a/../b" on "..".
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view seg = name.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

Error NotExist(std::string_view name) {
  return Wrapf(ErrNotExist, "open {}: file does not exist", name);
}

std::string_view BaseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The text is 29 characters for a four-digit year, as in "Tue, 14 Nov 2023 22:13:20 GMT", so the
// buffer has room to spare.
std::string HttpTime(Time t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> ParseHttpTime(std::string_view s) {
  struct tm tm = {};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match: strptime gives null on a mismatch, and anything left after "GMT" is
  // refused too. NotModified treats a refused date as no condition and sends the content.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

std::string_view TrimWeak(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Weak comparison over a comma-separated list: a "W/" prefix is dropped on both sides, so W/"v1"
// matches "v1". Without an ETag on the response nothing matches, not even "*".
bool MatchesETag(std::string_view list, std::string_view etag) {
  if (etag.empty()) return false;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = text::TrimBlanks(list.substr(0, comma));
    if (item == "*" || TrimWeak(item) == TrimWeak(etag)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool NotModified(const Request& r, const Headers& h, Time mod_time) {
  if (r.method() != "GET" && r.method() != "HEAD") return false;
  std::string_view inm = r.Header("If-None-Match");
  // When If-None-Match is present it decides alone. A tag that differs means the content is sent,
  // even if If-Modified-Since would have allowed a 304.
  if (!inm.empty()) return MatchesETag(inm, h.Get("ETag"));
  std::string_view ims = r.Header("If-Modified-Since");
  if (ims.empty() || IsZero(mod_time)) return false;
  auto since = ParseHttpTime(ims);
  // Compares whole seconds, the precision of an HTTP date. Equal times count as unmodified, so a
  // client that sends back the Last-Modified it was given gets a 304.
  return since && UnixSeconds(mod_time) <= *since;
}

struct Range {
  size_t start, length;
};

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range. Nothing for a header
// this server does not honour (several ranges); an error for an unsatisfiable one.
Result<std::optional<Range>> ParseRange(std::string_view value, size_t size) {
  if (!value.starts_with("bytes=")) return Fail("invalid range");
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::optional<Range>();
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return Fail("invalid range");
  // A position is a signed 64-bit number: digits past that range make the
  // header invalid (an overflow must not read as 0, the whole file).
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports overflow through ec and stops at the first character that is no digit, so
    // the end check refuses "12x". The sign is refused apart, as a signed parse would accept "-5".
    if (s.empty() || s[0] == '-' || ec != std::errc() || end != s.data() + s.size()) {
      return std::nullopt;
    }
    return static_cast<uint64_t>(v);
  };
  std::string_view first = value.substr(0, dash), last = value.substr(dash + 1);
  if (first.empty()) {
    auto n = number(last);
    if (!n || *n == 0 || size == 0) return Fail("invalid range");
    // A suffix longer than the content means all of it. With size 10, "bytes=-3" gives start 7 and
    // length 3, while "bytes=-50" gives start 0 and length 10.
    size_t len = static_cast<size_t>(std::min<uint64_t>(*n, size));
    return std::optional<Range>(Range{size - len, len});
  }
  auto a = number(first);
  // Also refuses every start when size is 0, which keeps the size - 1 below from wrapping around.
  if (!a || *a >= size) return Fail("invalid range");
  uint64_t b = size - 1;
  if (!last.empty()) {
    auto v = number(last);
    if (!v || *v < *a) return Fail("invalid range");
    // The last position is inclusive and is cut to the content's end. With size 10, "bytes=2-4"
    // has length 4 - 2 + 1 = 3, and "bytes=7-99" ends at 9, again length 3.
    b = std::min<uint64_t>(*v, size - 1);
  }
  return std::optional<Range>(Range{static_cast<size_t>(*a), static_cast<size_t>(b - *a + 1)});
}

// Content in memory; static when it lives as long as the process (files
// compiled in), so the answer may refer to it instead of copying it.
class StringContent : public ContentSource {
 public:
  explicit StringContent(std::string_view data, bool is_static = false)
      : data_(data), static_(is_static) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> ReadAt(char* dst, size_t n, int64_t offset) const override {
    // An offset at or past the end is clamped to the size, so the read returns 0 bytes instead of
    // running off the view.
    size_t at = std::min(static_cast<size_t>(offset), data_.size());
    size_t k = std::min(n, data_.size() - at);
    std::memcpy(dst, data_.data() + at, k);
    return k;
  }
  std::string_view data() const { return data_; }
  bool is_static() const { return static_; }

 private:
  // A view only: the bytes belong to the caller and must outlive this object.
  std::string_view data_;
  bool static_;
};

// Writes length bytes of content from start. Content in memory goes in one
// write; anything else in pieces. A short read (the file shrank) or a failed
// write ends the body early, which the writer reports to the client by
// cutting the connection short of its Content-Length.
void CopyContent(ResponseWriter& w, const ContentSource& content, size_t start, size_t length) {
  // Recognises memory content by its concrete type, to skip the piece buffer. Only static content
  // may take WriteStatic, since the answer may then refer to the bytes after this call returns.
  if (const auto* s = dynamic_cast<const StringContent*>(&content)) {
    std::string_view part = s->data().substr(start, length);
    (void)(s->is_static() ? w.WriteStatic(part) : w.Write(part));
    return;
  }
  constexpr size_t kPiece = 64 << 10;
  std::string buf(std::min(kPiece, length), '\0');
  while (length > 0) {
    auto got = content.ReadAt(buf.data(), std::min(kPiece, length), static_cast<int64_t>(start));
    // Content-Length has already been announced by now, so neither an error nor an early end can
    // become another status; stopping is all that is left.
    if (!got || *got == 0) return;
    if (!w.Write(std::string_view(buf.data(), *got))) return;
    start += *got;
    length -= *got;
  }
}

class SubTree : public FileSystem {
 public:
  SubTree(std::shared_ptr<const FileSystem> fs, std::string dir)
      : fs_(std::move(fs)), dir_(std::move(dir)) {}
  Result<File> Open(std::string_view name) const override {
    // Checked before joining, so that ".." cannot climb from dir_ into the rest of fs_. The root
    // needs its own case, because dir_ + "/" would end in a slash and be refused.
    if (!ValidName(name)) return Fail(NotExist(name));
    if (name.empty() || name == ".") return fs_->Open(dir_);
    return fs_->Open(dir_ + "/" + std::string(name));
  }

 private:
  std::shared_ptr<const FileSystem> fs_;
  std::string dir_;
};

}  // namespace

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files, Time mod_time) : mod_time_(mod_time) {
  for (const EmbeddedFile& f : files) {
    // Refers to the compiled-in bytes without copying them. If a name occurs twice, emplace keeps
    // the first entry.
    files_.emplace(f.name, std::string_view(reinterpret_cast<const char*>(f.begin),
                                            static_cast<size_t>(f.end - f.begin)));
  }
}

Result<File> EmbeddedFS::Open(std::string_view name) const {
  if (!ValidName(name)) return Fail(NotExist(name));
  File f;
  f.mod_time = mod_time_;
  if (name.empty() || name == ".") {
    f.name = ".";
    f.is_dir = true;
    return f;
  }
  f.name = std::string(BaseName(name));
  if (auto it = files_.find(name); it != files_.end()) {
    f.data = it->second;
    f.static_data = true;
    return f;
  }
  // A folder exists when some file name starts with its name and a slash. For "assets",
  // lower_bound("assets/") lands on a key such as "assets/app.js"; the slash in the prefix keeps
  // "assets2/x" from counting.
  std::string prefix = std::string(name) + "/";
  auto it = files_.lower_bound(prefix);
  if (it != files_.end() && it->first.starts_with(prefix)) {
    f.is_dir = true;
    return f;
  }
  return Fail(NotExist(name));
}

DirFS::DirFS(std::string root) : root_(std::move(root)) {}

Result<File> DirFS::Open(std::string_view name) const {
  if (!ValidName(name)) return Fail(NotExist(name));
  std::string full = (name.empty() || name == ".") ? root_ : path::Join(root_, name);
  // Both paths are resolved, since the root may itself lie behind a link and would then not be a
  // prefix of the resolved file. From here on only the resolved path is used, so the path checked
  // is the path opened. A link leading outside is reported like a missing file.
  auto root_real = os::EvalSymlinks(root_);
  auto real = os::EvalSymlinks(full);
  if (!root_real || !real) return Fail(NotExist(name));
  if (!path::IsWithin(*root_real, *real)) return Fail(NotExist(name));
  auto info = os::Stat(*real);
  if (!info) return Fail(info.error());
  File f;
  f.name = std::string(BaseName(name.empty() ? "." : name));
  f.mod_time = info->mod_time;
  if (info->is_dir()) {
    f.is_dir = true;
    return f;
  }
  if (!info->is_regular()) return Fail(NotExist(name));  // a pipe would hold the worker
  auto content = os::ReadFile(*real);
  if (!content) return Fail(content.error());
  // The string sits on the heap behind a shared_ptr, so data stays valid when the File is moved or
  // copied. The whole file is held in memory.
  f.owned = std::make_shared<const std::string>(std::move(*content));
  f.data = *f.owned;
  return f;
}

Result<std::shared_ptr<const FileSystem>> SubFS(std::shared_ptr<const FileSystem> fs,
                                                std::string_view dir) {
  // Opened only to check that dir is a folder. An error is passed on as it is, so a missing dir
  // can still be tested against ErrNotExist.
  auto f = fs->Open(dir);
  if (!f) return Fail(f.error());
  if (!f->is_dir) return Fail(Errorf("open {}: not a directory", dir));
  return std::shared_ptr<const FileSystem>(
      std::make_shared<SubTree>(std::move(fs), std::string(dir)));
}

std::string_view TypeByExtension(std::string_view ext) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  std::string lower(ext);
  // Lowers ASCII letters only, independent of the locale: ".PNG" finds ".png". The returned view
  // points to a literal in the table, not to this local string.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  auto it = kTypes.find(lower);
  return it == kTypes.end() ? std::string_view() : it->second;
}

Result<size_t> FileContent::ReadAt(char* dst, size_t n, int64_t offset) const {
  size_t done = 0;
  while (done < n) {
    // pread takes its own offset and leaves the descriptor's position alone, so reads of one
    // descriptor do not disturb each other. The loop goes on after a partial read, because fewer
    // than n bytes must mean the end.
    ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", "", errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

std::string ContentTypeFor(std::string_view name, const ContentSource& content) {
  std::string_view type = TypeByExtension(path::Ext(name));
  if (!type.empty()) return std::string(type);
  char head[512];
  size_t want = static_cast<size_t>(std::min<int64_t>(sizeof head, content.Size()));
  auto got = content.ReadAt(head, want, 0);
  // A failed read is not reported here: the type is then detected from an empty text.
  return DetectContentType(std::string_view(head, got ? *got : 0));
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod_time,
                  std::string_view content) {
  StringContent source(content);
  ServeContent(w, r, name, mod_time, source);
}

void ServeFile(ResponseWriter& w, Request& r, std::string_view name, const File& f) {
  StringContent source(f.data, f.static_data);
  ServeContent(w, r, name, f.mod_time, source);
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod_time,
                  const ContentSource& content) {
  Headers& h = w.Header();
  // Set before the checks below, because If-Range is compared with this very header text.
  if (!IsZero(mod_time)) h.Set("Last-Modified", HttpTime(mod_time));
  if (NotModified(r, h, mod_time)) {
    // A 304 carries no body, so headers the caller may have set to describe one are removed.
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    return;
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeFor(name, content));
  h.Set("Accept-Ranges", "bytes");
  const size_t size = static_cast<size_t>(content.Size());
  std::string_view range = r.Header("Range");
  std::string_view if_range = r.Header("If-Range");
  // The client holds part of an older version: with If-Range "v1" and an ETag of "v2", the range
  // is dropped and the whole content goes out as 200, so that parts of two versions are not
  // joined. The comparison is exact, with no weak match.
  if (!if_range.empty() && if_range != h.Get("ETag") && if_range != h.Get("Last-Modified")) {
    range = {};
  }
  if (!range.empty() && (r.method() == "GET" || r.method() == "HEAD")) {
    auto parsed = ParseRange(range, size);
    // Every failure of ParseRange, malformed or out of bounds, ends here as 416, with the size in
    // Content-Range so the client can ask again.
    if (!parsed) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      PlainError(w, "invalid range: failed to overlap", 416);
      return;
    }
    // An empty optional is a list of ranges, which is ignored: control falls through to the full
    // 200 answer.
    if (*parsed) {
      const Range& rg = **parsed;
      h.Set("Content-Range",
            fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
      h.Set("Content-Length", std::to_string(rg.length));
      w.WriteHeader(206);
      CopyContent(w, content, rg.start, rg.length);
      return;
    }
  }
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  CopyContent(w, content, 0, size);
}

Handler FileServer(std::shared_ptr<const FileSystem> fs) {
  // The handler holds its own share of fs, which keeps the tree alive as long as the handler or a
  // copy of it.
  return [fs = std::move(fs)](ResponseWriter& w, Request& r) {
    std::string upath = r.DecodedPath();
    if (upath.empty() || upath[0] != '/') upath = "/" + upath;
    std::string cleaned = CleanPath(upath);
    std::string query = r.raw_query().empty() ? "" : "?" + r.raw_query();
    // Redirect targets are cut from the path as sent, not the decoded one, so percent-encoded
    // characters stay encoded in Location.
    const std::string& escaped = r.path();
    if (cleaned.ends_with("/index.html") && escaped.ends_with("/index.html")) {
      // Removes the 10 characters of "index.html" and keeps the slash: "/docs/index.html" becomes
      // "/docs/". The check on the escaped path makes this cut valid; if the name was sent
      // percent-encoded, the file is served without a redirect.
      Redirect(w, r, escaped.substr(0, escaped.size() - 10) + query, 301);
      return;
    }
    std::string name = cleaned.substr(1);
    // File systems refuse names that end in a slash; whether the client sent one is still known
    // from upath.
    if (name.ends_with("/")) name.pop_back();
    auto f = fs->Open(name);
    if (!f) {
      // Only a missing entry becomes 404. Other errors give a fixed 500 text, so their details do
      // not reach the client.
      if (Is(f.error(), ErrNotExist)) return NotFound(w, r);
      PlainError(w, "500 Internal Server Error", 500);
      return;
    }
    if (f->is_dir) {
      if (!upath.ends_with("/")) {
        // The slash makes the browser resolve relative links inside the folder: from "/docs", a
        // link to "a.css" would lead to "/a.css".
        Redirect(w, r, escaped + "/" + query, 301);
        return;
      }
      // At the root name is empty, and joining would give "/index.html", which ValidName refuses.
      auto index = fs->Open(name.empty() ? "index.html" : name + "/index.html");
      if (!index || index->is_dir) return NotFound(w, r);
      ServeFile(w, r, "index.html", *index);
      return;
    }
    if (upath.ends_with("/")) {
      Redirect(w, r, escaped.substr(0, escaped.size() - 1) + query, 301);
      return;
    }
    ServeFile(w, r, f->name, *f);
  };
}

}  // namespace talven::httpserver
