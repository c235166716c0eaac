// URL helpers for HTTP clients: parsing an absolute http(s) address, resolving
// a reference against a base (RFC 3986 section 5.2), hiding the credentials a
// URL carries, and escaping one path segment or query value. Stateless; safe
// from any thread.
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

// A URL fit for logs, error texts and the audit log: no user information,
// and the values of credential-like query parameters (key, token, secret,
// password, signature ...) replaced by "****". Text that is not a URL is
// returned unchanged apart from the same query treatment.
std::string RedactURL(std::string_view url);

// Escapes text so that it stays one path segment ("/" and "?" become %2F, %3F).
std::string EscapePathSegment(std::string_view s);
// Escapes text for a query value (blank becomes "+").
std::string QueryEscape(std::string_view s);

}  // namespace talven::httpclient
