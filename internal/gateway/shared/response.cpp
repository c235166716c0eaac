#include "internal/gateway/shared/response.h"

#include "pkg/base/times.h"

namespace talven::shared {

json::Object ErrorResponse::ToJSON() const {
  json::Object o;
  o["code"] = Code;
  o["message"] = Message;
  o["status"] = Status;
  o["timestamp"] = Timestamp;
  if (Details && !Details->is_null() && !Details->empty()) o["details"] = *Details;
  return o;
}

json::Object OKResponse::ToJSON() const {
  json::Object o;
  o["status"] = Status;
  if (!Message.empty()) o["message"] = Message;
  return o;
}

ErrorResponse NewError(std::string_view code, std::string message, int status) {
  return ErrorResponse{std::string(code), std::move(message), status, currentTime(), std::nullopt};
}

int64_t currentTime() { return UnixSeconds(Now()); }

}  // namespace talven::shared
