// Display forms of secrets (API keys, tokens, credentials in URLs) for
// settings pages, listings and logs.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace talven::mask {

// Trims white space, then shows the first 4 bytes, "****" and the last 4 bytes.
// Secrets under 16 bytes show as "****" alone (fewer would reveal most of the
// secret); an empty value stays empty.
std::string Key(std::string_view s);

// A URL fit to log, list or show: its user information (user:password@)
// becomes "****@" and the values of credential-like query parameters "****"
// (the names httpclient::RedactURL hides: key, token, secret, password,
// signature ...). Text that is not a URL gets the same query treatment. The
// one display form of service URLs and model endpoints alike.
std::string URL(std::string_view url);

// True for any value containing "****": a masked value sent back by a client.
bool IsMasked(std::string_view s);

}  // namespace talven::mask
