// What the gateway's handlers read from a request: the bearer token, a small
// JSON body, an uploaded file whose end is the end of its form, and whether a
// Host names this machine. Internal to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/json.h"
#include "pkg/httpserver/multipart.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"

namespace talven::gateway {

// The bearer token of a request: the Authorization header, else the `token`
// query parameter, with a leading "Bearer " (that exact case) removed.
std::string RequestToken(const httpserver::Request& r);

// Reads a small JSON request body (at most max_bytes) and decodes its first
// JSON value; text after it is not read. Fails on an empty, over-long or
// malformed body.
Result<json::Map> ReadJSONBody(httpserver::Request& r, int64_t max_bytes);

// Decodes the first JSON value of text by json::ParseFirst's rules: text after
// that value is not parsed, and a NUL byte anywhere refuses the whole text.
Result<json::Map> DecodeFirstJSON(std::string_view text);

// Reads what is left of an upload's form, and of the request body after it.
// A part after the file, or a broken rest of the form, is passed over as
// before; only a failure of the body itself (its pace, its cap, a session that
// ended while it came) fails.
Status FinishForm(httpserver::MultipartReader& form, httpserver::Request& r);

// The content of a form's file part, ending only once the whole form and
// request body are read (FinishForm): what reads it to its end before it
// keeps it keeps nothing of a request that never came whole, or whose session
// ended while it came (session_gate.h). Used by one thread, while the part is
// the form's current one.
class WholeFormPart final : public io::Reader {
 public:
  WholeFormPart(httpserver::Part& part, httpserver::MultipartReader& form, httpserver::Request& r)
      : part_(part), form_(form), r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // What failed of the request while it was read, if anything: the form,
  // or the body after its end. A reader that failed for that failed for the
  // request's fault, not its own.
  std::optional<Error> RequestError() const;

 private:
  httpserver::Part& part_;
  httpserver::MultipartReader& form_;
  httpserver::Request& r_;
  std::optional<Result<size_t>> end_;
};

// True for "localhost", an address of 127.0.0.0/8 or the IPv6 loopback
// address, as written in a Host header or a listen address (any port).
bool IsLoopbackHost(std::string_view host_and_port);

}  // namespace talven::gateway
