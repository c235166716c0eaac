// ResponseRecorder: a ResponseWriter that keeps what a handler wrote, for
// tests of handlers and middleware without a connection. Not thread-safe.
#pragma once

#include <string>

#include "pkg/httpserver/response.h"

namespace talven::httpserver {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status SetWriteDeadline(std::optional<SteadyTime> when) override;
  int status() const override { return status_; }

  // The status as a client sees it (200 when the handler set none).
  int code() const { return status_ == 0 ? 200 : status_; }
  // The header as of WriteHeader (the live map before it).
  const Headers& headers() const { return written_ ? sent_ : header_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  const std::optional<SteadyTime>& write_deadline() const { return deadline_; }

 private:
  Headers header_;
  Headers sent_;
  bool written_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  std::optional<SteadyTime> deadline_;
};

}  // namespace talven::httpserver
