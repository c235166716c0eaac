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
inline constexpr std::string_view CodeBadRequest = "bad_request";        // 400
inline constexpr std::string_view CodeForbidden = "forbidden";           // 403
inline constexpr std::string_view CodeNotFound = "not_found";            // 404
inline constexpr std::string_view CodeConflict = "conflict";             // 409
inline constexpr std::string_view CodeRateLimited = "rate_limited";      // 429
inline constexpr std::string_view CodeInternalError = "internal_error";  // 500, 502, 503
inline constexpr std::string_view CodeUnavailable = "unavailable";       // 503

struct ErrorResponse {
  std::string Code;
  std::string Message;
  int Status = 0;
  int64_t Timestamp = 0;                // Unix seconds
  std::optional<json::Object> Details;  // omitted when empty

  json::Object ToJSON() const;
};

struct OKResponse {
  std::string Status;
  std::string Message;  // omitted when empty

  json::Object ToJSON() const;
};

// Fills code, message, status and the current time; no details.
ErrorResponse NewError(std::string_view code, std::string message, int status);

// The present time in Unix seconds.
int64_t currentTime();

}  // namespace talven::shared
