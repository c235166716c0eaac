// Byte streams: the Reader interface that uploads, request bodies and
// decoders hand around, and a Reader over a string. A Reader is used by one
// thread at a time.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace talven::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means end of stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads everything, failing once more than limit bytes arrive (limit < 0: none).
inline Result<std::string> ReadAll(Reader& r, int64_t limit = -1) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) return Fail("io: stream too large");
  }
}

}  // namespace talven::io
