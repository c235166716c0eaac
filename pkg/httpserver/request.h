// Request: one HTTP request as a handler sees it: method, escaped path, query,
// headers, peer address, the values of the matched route pattern, a Context
// that ends when the client goes away (or the handler returns), and a body
// read on demand under a byte limit.
//
// A Request belongs to the one handler call serving it; it is not safe for
// concurrent use (its Context may be shared freely).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpserver/headers.h"
#include "pkg/httpserver/url.h"

namespace talven::httpserver {

// Where a request body comes from: the connection, or memory for requests
// built in tests. Read returns 0 at the end of the body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
  // The reader gave up on an over-long body; the connection cannot be reused.
  virtual void Abandon() {}
};

// The body limit a request starts with, unless the server sets another.
inline constexpr int64_t kDefaultBodyLimit = 16 << 20;

class Request {
 public:
  Request() = default;
  // A request built in memory: target is "/path?query".
  Request(std::string method, std::string_view target, std::string body = "");
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  void set_method(std::string m) { method_ = std::move(m); }
  // The request-target as sent ("/a%2Fb?x=1").
  const std::string& target() const { return target_; }
  // Sets the target and derives path and query from it; absolute-form
  // targets ("http://host/p") keep only their path and query.
  void set_target(std::string_view target);
  // The escaped path ("/a%2Fb"); routing matches on it.
  const std::string& path() const { return path_; }
  void set_path(std::string p) { path_ = std::move(p); }
  // The path with escapes decoded ("/a/b"); the escaped path when malformed.
  std::string DecodedPath() const;
  const std::string& raw_query() const { return raw_query_; }
  // The parsed query (parsed once, on first use).
  const Values& Query() const;

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  std::string_view host() const { return headers_.Get("Host"); }

  // The peer as "ip:port" ("[::1]:5000" for IPv6).
  const std::string& remote_addr() const { return remote_addr_; }
  void set_remote_addr(std::string a) { remote_addr_ = std::move(a); }
  // 1 for HTTP/1.1, 0 for HTTP/1.0.
  int proto_minor() const { return proto_minor_; }
  void set_proto_minor(int m) { proto_minor_ = m; }

  // Ends when the client goes away or the handler returns.
  const Context& context() const { return ctx_; }
  void set_context(Context c) { ctx_ = std::move(c); }

  // Values of the "{name}" segments of the matched pattern, decoded; "" when absent.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The pattern that matched ("GET /api/v1/skills/{name}"), "" before routing.
  const std::string& pattern() const { return pattern_; }
  void set_pattern(std::string p) { pattern_ = std::move(p); }
  // The server owner's tag for the request's route, as its screen gave it
  // (Screening::route); -1 for none.
  int route() const { return route_; }
  void set_route(int r) { route_ = r; }

  // The declared body length, or -1 when unknown (chunked).
  int64_t content_length() const { return content_length_; }
  void set_content_length(int64_t n) { content_length_ = n; }
  void set_body(std::shared_ptr<BodySource> body) { body_ = std::move(body); }
  // Puts a reader in front of the body: wrap is given the source reads came
  // from so far and returns the one they come through from now on (a check
  // made as the body ends, say). The limit and the counts stay the request's.
  template <class Wrap>
  void WrapBody(Wrap&& wrap) {
    body_ = std::forward<Wrap>(wrap)(std::move(body_));
  }

  // Caps the bytes Read and ReadBody will return; more fails with
  // ErrBodyTooLarge and the connection is closed after the response.
  void SetBodyLimit(int64_t max_bytes) { limit_ = max_bytes; }
  int64_t body_limit() const { return limit_; }
  // Reads up to n body bytes; 0 at the end of the body. Errors are sticky.
  Result<size_t> Read(char* dst, size_t n);
  // The whole (rest of the) body, within the limit.
  Result<std::string> ReadBody();
  // True once a read was attempted or the body is known to be empty.
  bool body_started() const { return body_started_; }
  // True once the end of the body was read (or there is none).
  bool body_done() const { return body_done_ || content_length_ == 0; }
  int64_t body_bytes_read() const { return body_read_; }

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  std::string path_ = "/";
  std::string raw_query_;
  mutable std::optional<Values> query_;
  Headers headers_;
  std::string remote_addr_;
  int proto_minor_ = 1;
  Context ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  int route_ = -1;
  int64_t content_length_ = 0;
  std::shared_ptr<BodySource> body_;
  int64_t limit_ = kDefaultBodyLimit;
  int64_t body_read_ = 0;
  bool body_started_ = false;
  bool body_done_ = false;
  std::optional<Error> body_error_;
};

}  // namespace talven::httpserver
