// HTTP wrappers that every request of the gateway passes: recovery from
// exceptions, the request log, CORS and the client address used by the log and
// the rate limiter (rate_limiter.h). A wrapper takes the next handler and
// returns a handler; Chain composes them.
//
// The wrappers keep no state of their own beyond what they are built with, so
// the handlers they return may run on any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/httpserver/mux.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"

namespace talven::middleware {

using Handler = httpserver::Handler;
using Wrapper = std::function<Handler(Handler)>;

// Applies the wrappers so that the first listed is the outermost and the last
// listed wraps h directly.
Handler Chain(Handler h, const std::vector<Wrapper>& wrappers);

// Catches an exception escaping the handlers below: logs "panic recovered"
// {error, method, path} at error level and answers 500 with the plain text
// {"error":"internal server error"}. The server goes on serving.
Handler Recovery(Handler next);

// One "http request" record at info level when the handler returns: method,
// path (without the query), status, duration_ms, remote_addr. A request whose
// handler raised gets none (recovery logs it instead).
Wrapper RequestLog(bool trust_proxy);

// Adds "Vary: Origin" to requests carrying an Origin, the CORS headers for
// origins in the allowed set (exact match), and answers every OPTIONS request
// 204 with no body, whatever its path.
Wrapper CORS(std::vector<std::string> allowed_origins);

// The client address: with trusted proxy headers the last element of
// X-Forwarded-For, else X-Real-IP, when not blank; otherwise the host part of
// the peer address.
std::string ExtractIP(const httpserver::Request& r, bool trust_proxy);

// Records the status a handler sets (200 until it sets one) and passes every
// call on, the WebSocket hand-over included.
class StatusWriter : public httpserver::ForwardingWriter {
 public:
  explicit StatusWriter(httpserver::ResponseWriter& inner) : ForwardingWriter(inner) {}
  void WriteHeader(int status) override;
  int recorded() const { return status_; }

 private:
  int status_ = 200;
  bool set_ = false;
};

}  // namespace talven::middleware
