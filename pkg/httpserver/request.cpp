/*
 * Splits a target into path and query, looks up route values and reads the body under its byte
 * limit. set_target fills path_ and raw_query_, which DecodedPath and Query decode on demand.
 * ReadBody loops over Read, which alone updates the body's count, end and error, so a handler can
 * mix the two.
 */
#include "pkg/httpserver/request.h"

#include <algorithm>

#include "pkg/base/io.h"
#include "pkg/httpserver/errors.h"

namespace talven::httpserver {
namespace {

// A body held in memory (requests built in tests).
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : reader_(std::move(data)) {}
  Result<size_t> Read(char* dst, size_t n) override { return reader_.Read(dst, n); }

 private:
  io::StringReader reader_;
};

}  // namespace

Request::Request(std::string method, std::string_view target, std::string body)
    : method_(std::move(method)) {
  set_target(target);
  content_length_ = static_cast<int64_t>(body.size());
  if (!body.empty()) body_ = std::make_shared<StringBody>(std::move(body));
}

void Request::set_target(std::string_view target) {
  target_ = std::string(target);
  std::string_view t = target;
  if (!t.starts_with("/")) {
    // Absolute form: drop "scheme://authority".
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  size_t q = t.find('?');
  path_ = std::string(t.substr(0, q));
  if (path_.empty() || path_[0] != '/') path_ = "/" + path_;
  raw_query_ = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  // Drops the parse cached for the old target, so Query parses the new one.
  query_.reset();
}

std::string Request::DecodedPath() const {
  auto p = PathUnescape(path_);
  return p ? *p : path_;
}

const Values& Request::Query() const {
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // Replacing in place keeps names unique, so PathValue's first match is the only one.
  for (auto& kv : path_values_) {
    if (kv.first == name) {
      kv.second = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

Result<size_t> Request::Read(char* dst, size_t n) {
  body_started_ = true;
  if (body_error_) return Fail(*body_error_);
  if (body_done_ || !body_ || content_length_ == 0) {
    body_done_ = true;
    return 0;
  }
  auto too_large = [this]() -> Result<size_t> {
    body_error_ = ErrBodyTooLarge;
    body_->Abandon();
    return Fail(ErrBodyTooLarge);
  };
  bool capped = limit_ >= 0;
  // A declared length over the limit fails before any byte is read; a chunked body (-1) passes
  // here and is caught by the count below.
  if (capped && content_length_ > limit_) return too_large();
  if (n == 0) return 0;
  if (capped) {
    // One byte past the limit is enough to tell an over-long body.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - body_read_ + 1));
  }
  auto got = body_->Read(dst, n);
  if (!got) {
    body_error_ = got.error();
    return got;
  }
  if (*got == 0) {
    body_done_ = true;
    return 0;
  }
  body_read_ += static_cast<int64_t>(*got);
  // With a limit of 10 and 8 bytes read, n was cut to 3; if all 3 come, the count is 11 and the
  // read fails.
  if (capped && body_read_ > limit_) return too_large();
  return got;
}

Result<std::string> Request::ReadBody() {
  std::string out;
  if (content_length_ > 0 && (limit_ < 0 || content_length_ <= limit_)) {
    out.reserve(static_cast<size_t>(content_length_));
  }
  constexpr size_t kStep = 64 << 10;
  for (;;) {
    size_t old = out.size();
    size_t step = kStep;
    if (content_length_ > 0 && body_read_ < content_length_) {
      // Asking for one byte more than is left keeps the buffer small: for a declared 10 bytes the
      // first step is 11, not kStep.
      step = static_cast<size_t>(std::min<int64_t>(kStep, content_length_ - body_read_ + 1));
    }
    out.resize(old + step);
    auto got = Read(out.data() + old, step);
    if (!got) return Fail(got.error());
    out.resize(old + *got);
    if (*got == 0) return out;
  }
}

}  // namespace talven::httpserver
