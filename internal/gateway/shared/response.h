// The newer error body of the HTTP API ({"code","message","status",
// "timestamp","details"}) and the small success body; shared by the gateway's
// handlers. The older error body {"error","status","timestamp"} is the
// gateway's own (gateway/respond.h). Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/json.h"

namespace talven::shared {

// Codes of the newer error body and the statuses that go with them.
inline constexpr std::string_view kCodeBadRequest = "bad_request";        // 400
inline constexpr std::string_view kCodeForbidden = "forbidden";           // 403
inline constexpr std::string_view kCodeNotFound = "not_found";            // 404
inline constexpr std::string_view kCodeConflict = "conflict";             // 409
inline constexpr std::string_view kCodeRateLimited = "rate_limited";      // 429
inline constexpr std::string_view kCodeInternalError = "internal_error";  // 500, 502, 503
inline constexpr std::string_view kCodeUnavailable = "unavailable";       // 503

struct ErrorResponse {
  std::string code;
  std::string message;
  int status = 0;
  int64_t timestamp = 0;                // Unix seconds
  std::optional<json::Object> details;  // omitted when empty

  json::Object ToJSON() const;
};

struct OKResponse {
  std::string status;
  std::string message;  // omitted when empty

  json::Object ToJSON() const;
};

// Fills code, message, status and the current time; no details.
ErrorResponse NewError(std::string_view code, std::string message, int status);

// The present time in Unix seconds.
int64_t CurrentTime();

}  // namespace talven::shared
