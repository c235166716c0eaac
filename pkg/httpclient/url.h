// URL helpers for HTTP clients: parsing an absolute http(s) address, resolving
// a reference against a base (RFC 3986 section 5.2) and escaping one path
// segment or query value. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace talven::httpclient {

struct URLParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case, without brackets for IPv6
  int port = 0;        // the explicit port, else the scheme's default
  std::string path;    // "/" when empty
  std::string query;   // without the "?"
};

// Parses an absolute URL whose scheme is http or https.
Result<URLParts> ParseURL(std::string_view url);

// Resolves `ref` (absolute or relative) against the absolute `base`.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// Escapes text so that it stays one path segment ("/" and "?" become %2F, %3F).
std::string EscapePathSegment(std::string_view s);
// Escapes text for a query value (blank becomes "+").
std::string QueryEscape(std::string_view s);

}  // namespace talven::httpclient
