#include "internal/gateway/shared/response.h"

#include "pkg/base/times.h"

namespace talven::shared {

json::Object ErrorResponse::ToJSON() const {
  json::Object o;
  o["code"] = code;
  o["message"] = message;
  o["status"] = status;
  o["timestamp"] = timestamp;
  if (details && !details->is_null() && !details->empty()) o["details"] = *details;
  return o;
}

json::Object OKResponse::ToJSON() const {
  json::Object o;
  o["status"] = status;
  if (!message.empty()) o["message"] = message;
  return o;
}

ErrorResponse NewError(std::string_view code, std::string message, int status) {
  return ErrorResponse{std::string(code), std::move(message), status, CurrentTime(), std::nullopt};
}

int64_t CurrentTime() { return UnixSeconds(Now()); }

}  // namespace talven::shared
