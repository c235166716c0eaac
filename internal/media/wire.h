// Package-internal helpers that the image and video halves of the media client
// share: the URL check of settings and result URLs, result URL resolution,
// answer snippets for error texts, reading a service's answer, and the
// download of a generated file. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/media/config.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"
#include "pkg/httpclient/client.h"

namespace talven::media {

// Bytes of a service answer quoted in an error text.
inline constexpr size_t kMaxErrSnippet = 300;
// Bytes read of any JSON answer but the image answer.
inline constexpr int64_t kMaxJSONAnswer = 1048576;

// Checks text the way a lenient URL parser would accept it (control
// characters, bad escapes, a colon before any scheme, a port that is not a
// number); on success gives the scheme, empty for a relative reference.
// Errors read `parse "<url>": <reason>`.
talven::Result<std::string> CheckURL(std::string_view url);

// A count of seconds from the settings as a duration; counts too large for
// one (any above a century) are held at a century instead of wrapping.
Duration SecondsOf(int64_t seconds);

// The base URL without trailing "/".
std::string_view TrimSlashes(std::string_view base);

// A result URL made absolute: one with a scheme as given (trimmed), a
// relative one resolved against base (RFC 3986 section 5.2).
talven::Result<std::string> ResolveResultURL(std::string_view raw, std::string_view base);

// The answer with every run of white space collapsed to one blank and the
// ends trimmed; past 300 bytes, its first 300 (cut back to a character) and
// "…". Reads only as much of the answer as that needs.
std::string Snippet(std::string_view answer);

// Sends req and reads its answer. A failure before the answer's head is an
// error; one while reading the body ends the body there (a cut answer then
// fails to parse), unless ctx ended, which is reported.
talven::Result<httpclient::Response> Exchange(httpclient::Client& http, const Context& ctx,
                                              const httpclient::Request& req);

// A string member: absent or null gives "", another type an error.
talven::Result<std::string> StringMember(const json::Map& obj, std::string_view key);

// An image's bytes: none, or more than 16 MiB, is an error.
Status CheckImageSize(std::string_view data);

struct Download {
  std::string body;
  std::string content_type;  // the header before any ";", trimmed
};

// The address rule for result downloads: fetch_url's, except that loopback
// addresses pass when the service's base URL is itself on loopback.
httpclient::DialVetter ResultURLVetter(std::string_view base);

// GETs a result URL (made absolute against base) with no header of its own,
// so no key reaches the result's host; at most max_bytes are accepted, and
// every address connected to must pass ResultURLVetter(base).
talven::Result<Download> DownloadRaw(httpclient::Client& http, const Context& ctx,
                                     std::string_view url, std::string_view base, int64_t max_bytes,
                                     Duration timeout);

}  // namespace talven::media
