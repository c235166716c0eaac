// The pieces of the web-fetch tool ("fetch_url"): the URL check, the address
// rule applied to literal hosts and to every connection, one fetch with its
// bounded retries, the turning of HTML into plain text, and the record the
// tool reports to the audit hook. The tool itself (tools/fetch_tool.cpp,
// declared in tools/builtin_tools.h) stores 2xx pages in the evidence ledger.
//
// Stateless functions over a shared process-wide client; safe from any
// thread. The address switch (TALVEN_FETCH_ALLOW_PRIVATE) is read from the
// environment at every check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/httpclient/client.h"

namespace talven::agent {

inline constexpr int64_t kToolFetchDefaultBytes = 131072;
inline constexpr int64_t kToolFetchMaxBytes = 1048576;
inline constexpr Duration kToolFetchTimeout = std::chrono::seconds(20);
inline constexpr int kToolFetchMaxRedirects = 5;
inline constexpr Duration kFetchDialTimeout = std::chrono::seconds(10);
inline constexpr int kFetchMaxAttempts = 3;
inline constexpr Duration kFetchRetryBaseDelay = std::chrono::milliseconds(300);
inline constexpr Duration kFetchRetryMaxDelay = std::chrono::seconds(3);

inline constexpr std::string_view kFetchAllowPrivateEnv = "TALVEN_FETCH_ALLOW_PRIVATE";
inline constexpr std::string_view kFetchUserAgent = "RiveruVO-ZE-agent/1.0";

// The answer of one fetch.
struct FetchResponse {
  int status = 0;
  std::string content_type;  // "Content-Type" up to its first ";", trimmed, case kept
  std::string body;          // at most the read limit
  bool truncated = false;    // the answer was longer than the read limit
  int attempts = 0;          // the attempt that produced this answer (1 to 3)

  // "HTTP <status>" and what the status means for the text below it.
  std::string StatusLine() const;
};

// What the audit hook receives after a request got past the URL check.
struct NetworkFetchAudit {
  std::string url;  // as requested, not the end of a redirect chain
  int status = 0;   // 0 when no answer was read
  int64_t bytes = 0;
  int attempts = 0;  // 0 when no answer was read
  std::string error;
  std::string reason;  // filled by the runtime: AuditReasonForFetch
};
using NetworkFetchAuditHook = std::function<void(const NetworkFetchAudit&)>;

// The URL as fetched: trimmed, scheme in lower case, host known.
struct FetchUrlParts {
  std::string url;   // the text sent
  std::string host;  // without brackets and port
};

// Checks the tool's "url" argument: a parseable http(s) URL with a host.
Result<FetchUrlParts> ParseFetchUrl(std::string_view raw);
// Applies the address rule to a host that is a literal IP address; a name
// passes here and meets the rule at connect time.
Status FetchGuardUrl(const FetchUrlParts& url);
// The rule for the numeric address a connection is about to open.
Status FetchDialGuard(const httpclient::DialTarget& target);
// Why an address is refused; empty when it may be fetched. Only global
// unicast passes; addresses that embed an IPv4 address (mapped, compatible,
// NAT64, 6to4) are judged by it.
std::string FetchBlockedAddrReason(std::string_view ip);
// Whether the rule is off: TALVEN_FETCH_ALLOW_PRIVATE is "1" or "true".
bool FetchPrivateAllowed();

// The client every fetch goes through (made once, on first use).
httpclient::Client& ToolHttpClient();

// One fetch of url: up to three attempts on 408, 429 and 5xx, at most
// read_limit bytes kept, at most five requests in a redirect chain.
Result<FetchResponse> RunFetch(const Context& ctx, httpclient::Client& client,
                               const std::string& url, int64_t read_limit,
                               Duration timeout = kToolFetchTimeout);
bool FetchRetryable(int status);
// The pause after attempt (1-based): "Retry-After" seconds when it is a
// whole number above 0, else 300 ms doubled per attempt; at most 3 s.
Duration FetchRetryDelay(int attempt, const httpclient::Headers& headers);

// Whether a media type (exactly as received) is text.
bool IsTextContentType(std::string_view media_type);
// Plain text of an HTML page (or of any text: see the tool's notes).
std::string HtmlToText(std::string_view raw);
std::string NormalizePlainText(std::string_view text);
std::string DecodeHtmlEntities(std::string_view text);
// The character of a numeric reference's digits (after "#"), or fallback.
std::string DecodeNumericEntity(std::string_view digits, std::string_view fallback);
std::string HtmlTextNote(int64_t raw_bytes, int64_t text_bytes);

// The audit reason of a report: the error cut to 200 bytes at a character
// boundary, else "ok" or the status with its meaning.
std::string AuditReasonForFetch(const NetworkFetchAudit& record);

}  // namespace talven::agent
