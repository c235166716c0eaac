#include "internal/gateway/respond.h"

#include <string>

#include "pkg/base/times.h"

namespace talven::gateway {

namespace {

template <class J>
void Send(httpserver::ResponseWriter& w, int status, const J& value) {
  std::string body = json::Marshal(value);
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);  // a client that went away is no error of ours
}

}  // namespace

void WriteJson(httpserver::ResponseWriter& w, int status, const json::Object& value) {
  Send(w, status, value);
}

void WriteJson(httpserver::ResponseWriter& w, int status, const json::Map& value) {
  Send(w, status, value);
}

void WriteJson(httpserver::ResponseWriter& w, const shared::ErrorResponse& e) {
  Send(w, e.status, e.ToJSON());
}

void WriteError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  json::Map body;
  body["error"] = message;
  body["status"] = status;
  body["timestamp"] = UnixSeconds(Now());
  Send(w, status, body);
}

}  // namespace talven::gateway
