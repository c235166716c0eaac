// What the gateway's handlers read from a request: the bearer token, a small
// JSON body, and whether a Host names this machine. Internal to the package.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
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

// True for "localhost", an address of 127.0.0.0/8 or the IPv6 loopback
// address, as written in a Host header or a listen address (any port).
bool IsLoopbackHost(std::string_view host_and_port);

}  // namespace talven::gateway
