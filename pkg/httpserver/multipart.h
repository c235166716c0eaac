// Multipart form bodies (RFC 7578) read as a stream: one part at a time, each
// part's content an io::Reader that ends at the next boundary. Nothing is held
// in memory beyond a small look-ahead buffer and one part's header block, so a
// file part can go straight to disk whatever its size; callers choose what to
// keep of each part and skip the rest.
//
// A MultipartReader and its parts are used by one thread (the handler's).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/httpserver/headers.h"
#include "pkg/httpserver/request.h"

namespace talven::httpserver {

// Every failure to read a form wraps it: a body that is not a well-formed
// multipart message, or one over a limit below.
extern const Error ErrMultipart;  // "multipart: malformed form"

struct MultipartLimits {
  size_t max_header_bytes = 16 << 10;  // one part's header block, its boundary line included
  int max_parts = 1000;
};

// A media type and its parameters: "multipart/form-data; boundary=x" or
// "form-data; name=\"file\"; filename=\"a.txt\"". The type and parameter names
// are lower-cased; values are unquoted.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
  std::string_view Param(std::string_view name) const;
};
// Fails on a missing type or a malformed parameter.
Result<MediaType> ParseMediaType(std::string_view value);

class MultipartReader;

// One part: its header fields and its content. Valid until the next
// NextPart call on its reader.
class Part : public io::Reader {
 public:
  const Headers& header() const { return header_; }
  // The "name" parameter of a "form-data" Content-Disposition; "" otherwise.
  const std::string& FormName() const { return form_name_; }
  // The "filename" parameter, as sent; "" for a plain field.
  const std::string& FileName() const { return file_name_; }
  // Content bytes up to the boundary; 0 at the end of the part. A broken
  // form fails every later read of the reader and its parts.
  Result<size_t> Read(char* dst, size_t n) override;

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader* r) : reader_(r) {}
  MultipartReader* reader_;
  Headers header_;
  std::string form_name_;
  std::string file_name_;
};

class MultipartReader {
 public:
  // Reads the form from body (which must outlive the reader).
  MultipartReader(io::Reader& body, std::string_view boundary, MultipartLimits limits = {});
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, after skipping what is left of the current one; null
  // after the closing boundary. Errors are sticky.
  Result<Part*> NextPart();
  // The first error met, if any: callers that hand a Part to other code can
  // tell a broken form from that code's own failures.
  const std::optional<Error>& error() const { return err_; }

 private:
  friend class Part;
  Result<size_t> ReadContent(char* dst, size_t n);
  // Appends more of the body to the buffer; false at its end.
  Result<bool> Fill();
  Status SkipRestOfPart();
  Status ReadBoundaryLine(bool* last);
  Status ReadPartHeader();
  Error Broken(Error e);

  io::Reader& body_;
  std::unique_ptr<io::Reader> owned_body_;
  std::string delim_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool part_done_ = false;  // the current part's content reached the delimiter
  bool finished_ = false;
  int parts_ = 0;
  Part part_{this};
  std::optional<Error> err_;

  friend Result<std::unique_ptr<MultipartReader>> NewMultipartReader(Request& r,
                                                                     MultipartLimits limits);
};

// A reader over the body of r, read through Request::Read (so its body limit
// applies). Fails, wrapping ErrMultipart, when the Content-Type is not
// multipart/form-data or names no usable boundary.
Result<std::unique_ptr<MultipartReader>> NewMultipartReader(Request& r,
                                                            MultipartLimits limits = {});

// Reads a whole part into memory; fails, wrapping ErrMultipart, past max bytes.
Result<std::string> ReadPartValue(Part& p, size_t max);

}  // namespace talven::httpserver
