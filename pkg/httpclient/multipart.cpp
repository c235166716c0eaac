/*
 * Builds a form body by appending to one string. AddField and AddFile each call BeginPart for the
 * delimiter line and then write the part's headers, a blank line and the data; Finish adds the
 * closing line. A part does not end its own data with a line break: the next BeginPart or Finish
 * writes it.
 */
#include "pkg/httpclient/multipart.h"

#include "pkg/base/rand.h"

namespace talven::httpclient {

MultipartWriter::MultipartWriter() : boundary_(rand::Hex(30)) {}

MultipartWriter::MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartWriter::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void MultipartWriter::BeginPart() {
  if (!first_) body_ += "\r\n";
  first_ = false;
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\n";
}

void MultipartWriter::AddField(std::string_view name, std::string_view value) {
  BeginPart();
  body_ += "Content-Disposition: form-data; name=";
  body_ += QuoteParam(name);
  body_ += "\r\n\r\n";
  body_ += value;
}

void MultipartWriter::AddFile(std::string_view field, std::string_view filename,
                              std::string_view data, std::string_view content_type) {
  // Room for the data and 256 bytes of delimiter and headers; longer names only cost another
  // growth.
  body_.reserve(body_.size() + data.size() + 256);
  BeginPart();
  body_ += "Content-Disposition: form-data; name=";
  body_ += QuoteParam(field);
  body_ += "; filename=";
  body_ += QuoteParam(filename);
  body_ += "\r\nContent-Type: ";
  body_ += content_type;
  body_ += "\r\n\r\n";
  body_ += data;
}

std::string MultipartWriter::Finish() {
  // With no parts the body is the closing line alone, such as "--XYZ--".
  if (!first_) body_ += "\r\n";
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
  // Reset together with body_, so a new body can be started, with the same boundary and no leading
  // line break.
  first_ = true;
  std::string out = std::move(body_);
  body_.clear();
  return out;
}

std::string QuoteParam(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
      case '"':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace talven::httpclient
