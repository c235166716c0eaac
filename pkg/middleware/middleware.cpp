/*
 * Builds HTTP handlers around other handlers, each running code before or after the one it wraps.
 * Chain sets the nesting, and that order matters: with Recovery outside RequestLog, an exception
 * skips the request record and is logged once as a panic. CORS may answer by itself without
 * calling the next handler. RequestLog reads the status through a StatusWriter placed between the
 * handler and the real writer.
 */
#include "pkg/middleware/middleware.h"

#include <memory>

#include "pkg/base/exception.h"
#include "pkg/base/text.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::middleware {

namespace {

constexpr std::string_view kInternalError = R"({"error":"internal server error"})";

void LogPanic(std::string_view what, const httpserver::Request& r) {
  logger::Error("panic recovered", "error", what, "method", r.method(), "path", r.DecodedPath());
}

}  // namespace

// Wraps from the back: for {a, b}, h first becomes b(h) and then a(b(h)), so a sees the request
// first.
Handler Chain(Handler h, const std::vector<Wrapper>& wrappers) {
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler Recovery(Handler next) {
  return [next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    try {
      next(w, r);
      return;
    } catch (...) {
      // The exception text is available only while the exception is being handled, so it is logged
      // inside the catch. Catching everything also covers thrown values that are not
      // std::exception.
      LogPanic(CurrentExceptionText(), r);
    }
    httpserver::PlainError(w, kInternalError, 500);
  };
}

void StatusWriter::WriteHeader(int status) {
  // Only the first status is recorded, though every call is forwarded: 200 followed by 500 is
  // logged as 200.
  if (!set_) {
    status_ = status;
    set_ = true;
  }
  ForwardingWriter::WriteHeader(status);
}

Wrapper RequestLog(bool trust_proxy) {
  return [trust_proxy](Handler next) -> Handler {
    return [trust_proxy, next = std::move(next)](httpserver::ResponseWriter& w,
                                                 httpserver::Request& r) {
      auto start = SteadyClock::now();
      // Lives on this call's stack, so the handler must not keep a reference to it after
      // returning.
      StatusWriter sw(w);
      next(sw, r);
      logger::Info("http request", "method", r.method(), "path", r.DecodedPath(), "status",
                   sw.recorded(), "duration_ms", Millis(SteadyClock::now() - start), "remote_addr",
                   ExtractIP(r, trust_proxy));
    };
  };
}

Wrapper CORS(std::vector<std::string> allowed_origins) {
  // Copies of the handler share this one set. It is const, so concurrent requests read it without
  // a lock.
  auto allowed = std::make_shared<const std::unordered_set<std::string>>(allowed_origins.begin(),
                                                                         allowed_origins.end());
  return [allowed](Handler next) -> Handler {
    return
        [allowed, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
          std::string_view origin = r.Header("Origin");
          if (!origin.empty()) {
            httpserver::Headers& h = w.Header();
            // Added for refused origins too, since the answer differs by origin and a cache must
            // not reuse it for another one.
            h.Add("Vary", "Origin");
            if (allowed->contains(std::string(origin))) {
              h.Set("Access-Control-Allow-Origin", origin);
              h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
              h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
              h.Set("Access-Control-Max-Age", "86400");
            }
          }
          // Checked after the headers are set, so a preflight from an allowed origin carries them.
          if (r.method() == "OPTIONS") {
            w.WriteHeader(204);
            return;
          }
          next(w, r);
        };
  };
}

std::string ExtractIP(const httpserver::Request& r, bool trust_proxy) {
  if (trust_proxy) {
    std::string_view xff = r.Header("X-Forwarded-For");
    if (!xff.empty()) {
      // Proxies append to this header, so the last element comes from the nearest one, while
      // earlier ones may be whatever the client sent.
      size_t comma = xff.rfind(',');
      std::string_view last =
          text::TrimSpace(comma == std::string_view::npos ? xff : xff.substr(comma + 1));
      if (!last.empty()) return std::string(last);
    }
    std::string_view real = text::TrimSpace(r.Header("X-Real-IP"));
    if (!real.empty()) return std::string(real);
  }
  std::string_view addr = r.remote_addr();
  if (addr.starts_with("[")) {
    size_t close = addr.find("]:");
    // For "[::1]:5000" the close is at 4, so three characters from index 1 give "::1".
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  size_t colon = addr.rfind(':');
  // A bare IPv6 address has more than one colon and no port to remove.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace talven::middleware
