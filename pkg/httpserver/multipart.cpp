/*
 * Splits a multipart body into parts by searching a sliding buffer for the boundary delimiter,
 * pulling more input when the bytes in hand can't settle a question. The reader moves in a fixed
 * cycle: drain the current content up to a delimiter, parse the rest of the boundary line, parse
 * the header block, then serve content again. All these steps share one buffer and read position,
 * and a part is just a view onto them, so reading a part moves the reader itself. The first
 * failure in the body is remembered and returned by later reads, since the position can't be
 * relied on after it.
 */
#include "pkg/httpserver/multipart.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/text.h"

namespace talven::httpserver {

const Error ErrMultipart = Error::Sentinel("multipart: malformed form");

namespace {

constexpr size_t kFillChunk = 64 << 10;
// Also bounds the look-ahead: with the four bytes put in front, a delimiter is at most 74 bytes
// long.
constexpr size_t kMaxBoundary = 70;  // RFC 2046

Error Malformed(std::string_view what) {
  return Error::Wrapping(fmt::format("multipart: {}", what), ErrMultipart);
}

// Serves two purposes: these characters end a bare token, and they are the ones a backslash can
// escape in a quoted value.
bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenChar(char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

std::string_view ConsumeToken(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && IsTokenChar((*s)[n])) ++n;
  std::string_view tok = s->substr(0, n);
  s->remove_prefix(n);
  return tok;
}

// A token or a quoted string. Inside quotes a backslash escapes only a
// special character: clients that send Windows paths unescaped
// ("C:\dir\a.txt") keep their backslashes.
std::optional<std::string> ConsumeValue(std::string_view* s) {
  if (s->empty()) return std::nullopt;
  if ((*s)[0] != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return out;
    }
    // So a\"b yields a"b, and a doubled backslash yields one.
    if (c == '\\' && i + 1 < s->size() && IsTSpecial((*s)[i + 1])) {
      out.push_back((*s)[++i]);
      continue;
    }
    // A line break can't be escaped either, as it isn't a special character, so no parsed value
    // contains one.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// Request::Read seen as an io::Reader.
class RequestBody : public io::Reader {
 public:
  explicit RequestBody(Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  Request& r_;
};

}  // namespace

std::string_view MediaType::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// Also used for Content-Disposition, whose type has no slash; hence the slash is allowed but not
// required.
Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view type = text::TrimBlanks(v.substr(0, semi));
  if (type.empty()) return Fail(Malformed("no media type"));
  for (char c : type) {
    if (!IsTokenChar(c) && c != '/') return Fail(Malformed("invalid media type"));
  }
  mt.type = text::ToLowerASCII(type);
  // The semicolon stays in v, so each pass of the loop starts at one: `form-data; name="a"` leaves
  // `; name="a"`.
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!(v = text::TrimBlanks(v)).empty()) {
    if (v[0] != ';') return Fail(Malformed("invalid media parameter"));
    v = text::TrimBlanks(v.substr(1));
    if (v.empty()) break;  // a trailing ";" is tolerated
    std::string_view key = ConsumeToken(&v);
    v = text::TrimBlanks(v);
    if (key.empty() || v.empty() || v[0] != '=') return Fail(Malformed("invalid media parameter"));
    v = text::TrimBlanks(v.substr(1));
    auto value = ConsumeValue(&v);
    if (!value) return Fail(Malformed("invalid media parameter"));
    mt.params.emplace(text::ToLowerASCII(key), std::move(*value));  // the first one wins
  }
  return mt;
}

// ---- Part ----

Result<size_t> Part::Read(char* dst, size_t n) { return reader_->ReadContent(dst, n); }

// ---- MultipartReader ----

MultipartReader::MultipartReader(io::Reader& body, std::string_view boundary,
                                 MultipartLimits limits)
    : body_(body), delim_("\r\n--" + std::string(boundary)), limits_(limits) {
  // A line break in front lets the first boundary, which opens the body,
  // match the delimiter like every other one: what comes before it is read
  // as the content of a part nobody sees (the preamble).
  buf_ = "\r\n";
}

MultipartReader::~MultipartReader() = default;

// Keeps the first error and returns that one, even when called with a later one.
Error MultipartReader::Broken(Error e) {
  if (!err_) err_ = std::move(e);
  return *err_;
}

// Shifts the unread bytes to the front, so offsets and views into buf_ taken before a call are
// stale after it. Callers start their scan again from pos_.
Result<bool> MultipartReader::Fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kFillChunk);
  auto got = body_.Read(buf_.data() + old, kFillChunk);
  if (!got) {
    // Drops the space added for the read, so its zero bytes are never taken for body data.
    buf_.resize(old);
    return Fail(Broken(got.error()));
  }
  buf_.resize(old + *got);
  if (*got == 0) eof_ = true;
  return *got > 0;
}

// Returns 0 only at the end of content or when n is 0; otherwise it loops until at least one byte
// is certain to be content.
Result<size_t> MultipartReader::ReadContent(char* dst, size_t n) {
  if (err_) return Fail(*err_);
  if (part_done_ || finished_ || n == 0) return 0;
  size_t avail = 0;  // content bytes at pos_ known to precede the part's end
  while (avail == 0) {
    size_t at = buf_.find(delim_, pos_);
    if (at == std::string::npos) {
      // All but what could be the start of a delimiter is content.
      size_t keep = delim_.size() - 1;
      if (buf_.size() > pos_ + keep) {
        avail = buf_.size() - keep - pos_;
        break;
      }
      if (eof_) return Fail(Broken(Malformed("unexpected end of body")));
      if (auto f = Fill(); !f) return Fail(f.error());
      continue;
    }
    // Two bytes after the delimiter tell a real boundary ("--", blanks or a
    // line end) from content that merely starts like one.
    size_t after = at + delim_.size();
    if (buf_.size() - after < 2 && !eof_) {
      // Content before the match is certain either way, so it is delivered before more input is
      // awaited.
      if (at > pos_) {
        avail = at - pos_;
        break;
      }
      if (auto f = Fill(); !f) return Fail(f.error());
      continue;
    }
    auto byte_at = [&](size_t i) { return i < buf_.size() ? buf_[i] : '\0'; };
    char c = byte_at(after);
    bool real =
        c == ' ' || c == '\t' || c == '\r' || c == '\n' || (c == '-' && byte_at(after + 1) == '-');
    // pos_ stays on the delimiter, where ReadBoundaryLine expects it.
    if (real && at == pos_) {
      part_done_ = true;
      return 0;
    }
    // For a false match, releasing just its first byte guarantees progress and lets the next
    // search find a delimiter that starts inside it. With boundary "x", content "\r\n--xyz" gives
    // up the "\r" first.
    avail = real ? at - pos_ : at + 1 - pos_;
  }
  size_t k = std::min(n, avail);
  std::memcpy(dst, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status MultipartReader::SkipRestOfPart() {
  char sink[16 << 10];
  for (;;) {
    auto n = ReadContent(sink, sizeof sink);
    if (!n) return Fail(n.error());
    if (*n == 0) return OK();
  }
}

// After a delimiter: "--" ends the form; otherwise blanks and a line break
// lead into the next part's header.
Status MultipartReader::ReadBoundaryLine(bool* last) {
  pos_ += delim_.size();
  for (;;) {
    size_t have = buf_.size() - pos_;
    if (have >= 2 && buf_.compare(pos_, 2, "--") == 0) {
      *last = true;
      return OK();
    }
    size_t i = pos_;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
    if (i < buf_.size() && buf_[i] == '\n') {
      pos_ = i + 1;
      *last = false;
      return OK();
    }
    if (i + 1 < buf_.size() && buf_[i] == '\r' && buf_[i + 1] == '\n') {
      pos_ = i + 2;
      *last = false;
      return OK();
    }
    // Waits only while the bytes so far could still become a valid ending: blanks alone, a lone
    // "\r" or a lone "-". Something like "-x" fails at once.
    bool need_more = i >= buf_.size() || (buf_[i] == '\r' && i + 1 >= buf_.size()) ||
                     (have < 2 && buf_[pos_] == '-');
    if (!need_more) return Fail(Broken(Malformed("malformed boundary line")));
    // Stops an endless run of blanks from growing the buffer.
    if (have > limits_.max_header_bytes) return Fail(Broken(Malformed("part header too large")));
    auto f = Fill();
    if (!f) return Fail(f.error());
    if (!*f) return Fail(Broken(Malformed("unexpected end of body")));
  }
}

Status MultipartReader::ReadPartHeader() {
  part_.header_.clear();
  part_.form_name_.clear();
  part_.file_name_.clear();
  size_t used = 0;
  std::string last_name;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      // Counts the unfinished line too, so a header line without a line break can't grow the
      // buffer without end.
      if (used + (buf_.size() - pos_) > limits_.max_header_bytes) {
        return Fail(Broken(Malformed("part header too large")));
      }
      auto f = Fill();
      if (!f) return Fail(f.error());
      if (!*f) return Fail(Broken(Malformed("unexpected end of body")));
      continue;
    }
    used += nl + 1 - pos_;
    if (used > limits_.max_header_bytes) return Fail(Broken(Malformed("part header too large")));
    std::string_view line(buf_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {  // a folded continuation line
      if (last_name.empty()) return Fail(Broken(Malformed("malformed part header")));
      auto values = part_.header_.Values(last_name);
      std::string joined = values.back() + " " + std::string(text::TrimBlanks(line));
      part_.header_.Set(last_name, joined);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ValidHeaderName(line.substr(0, colon))) {
      return Fail(Broken(Malformed("malformed part header")));
    }
    last_name = CanonicalHeaderKey(line.substr(0, colon));
    part_.header_.Add(last_name, text::TrimBlanks(line.substr(colon + 1)));
  }
  // A disposition that doesn't parse or has another type is no error: the part is still returned,
  // with both names empty.
  if (auto cd = ParseMediaType(part_.header_.Get("Content-Disposition"));
      cd && cd->type == "form-data") {
    part_.form_name_ = std::string(cd->Param("name"));
    part_.file_name_ = std::string(cd->Param("filename"));
  }
  return OK();
}

Result<Part*> MultipartReader::NextPart() {
  if (err_) return Fail(*err_);
  if (finished_) return nullptr;
  // On the first call this discards the preamble.
  if (auto st = SkipRestOfPart(); !st) return Fail(st.error());
  bool last = false;
  if (auto st = ReadBoundaryLine(&last); !st) return Fail(st.error());
  if (last) {
    finished_ = true;
    return nullptr;
  }
  // The closing boundary isn't counted, so a form with exactly max_parts parts passes.
  if (++parts_ > limits_.max_parts) return Fail(Broken(Malformed("too many parts")));
  if (auto st = ReadPartHeader(); !st) return Fail(st.error());
  // Cleared only once the header is consumed, when pos_ is at the first content byte.
  part_done_ = false;
  return &part_;
}

Result<std::unique_ptr<MultipartReader>> NewMultipartReader(Request& r, MultipartLimits limits) {
  auto mt = ParseMediaType(r.Header("Content-Type"));
  if (!mt || mt->type != "multipart/form-data") {
    return Fail(Error::Wrapping("request Content-Type isn't multipart/form-data", ErrMultipart));
  }
  std::string_view boundary = mt->Param("boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    return Fail(Error::Wrapping("no multipart boundary param in Content-Type", ErrMultipart));
  }
  auto body = std::make_unique<RequestBody>(r);
  auto reader = std::make_unique<MultipartReader>(*body, boundary, limits);
  // The reader holds a reference to this heap object; moving the pointer leaves its address
  // unchanged. The Request itself is only borrowed and must outlive the reader.
  reader->owned_body_ = std::move(body);
  return reader;
}

Result<std::string> ReadPartValue(Part& p, size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so exactly max bytes pass. This failure isn't recorded in the
    // reader: NextPart can still skip the rest and go on.
    if (out.size() + *n > max) {
      return Fail(Error::Wrapping(fmt::format("multipart: field {} too large (limit {} bytes)",
                                              text::Quote(p.FormName()), max),
                                  ErrMultipart));
    }
    out.append(buf, *n);
  }
}

}  // namespace talven::httpserver
