// The gateway's JSON reply writer and its older error body
// {"error","status","timestamp"}; the newer body is shared::ErrorResponse.
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "internal/gateway/shared/response.h"
#include "pkg/base/json.h"
#include "pkg/httpserver/response.h"

namespace talven::gateway {

// "Content-Type: application/json", the status, then the value and one line
// break. Records keep their field order, maps come out with sorted keys.
void WriteJson(httpserver::ResponseWriter& w, int status, const json::Object& value);
void WriteJson(httpserver::ResponseWriter& w, int status, const json::Map& value);
// The newer error body, with its own status.
void WriteJson(httpserver::ResponseWriter& w, const shared::ErrorResponse& e);
// The older error body: {"error": message, "status": status, "timestamp": Unix seconds}.
void WriteError(httpserver::ResponseWriter& w, int status, std::string_view message);

}  // namespace talven::gateway
