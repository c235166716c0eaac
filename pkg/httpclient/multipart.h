// MultipartWriter builds a multipart/form-data body in memory (RFC 7578):
// plain form fields and file parts, with a random boundary. Not synchronised.
#pragma once

#include <string>
#include <string_view>

namespace talven::httpclient {

class MultipartWriter {
 public:
  // A random boundary of 60 hex digits.
  MultipartWriter();
  explicit MultipartWriter(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>", the request's Content-Type.
  std::string ContentType() const;

  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view field, std::string_view filename, std::string_view data,
               std::string_view content_type = "application/octet-stream");

  // Writes the closing boundary and hands the body over; the writer is then empty.
  std::string Finish();

 private:
  void BeginPart();

  std::string boundary_;
  std::string body_;
  bool first_ = true;
};

// Quotes a value for a Content-Disposition parameter: backslash and double quote
// are escaped, and CR / LF are percent-encoded so a name can never start a new
// header line.
std::string QuoteParam(std::string_view s);

}  // namespace talven::httpclient
