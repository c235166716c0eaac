// The web fetch: URL check, address rule, attempts and retry pauses, the
// status line and the audit reason.
#include "internal/agent/tools/fetch.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/httpclient/addr.h"
#include "pkg/httpclient/url.h"

namespace talven::agent {

namespace {

// The audit reason's longest error text, in bytes.
constexpr size_t kAuditReasonMaxBytes = 200;

Error Refusal(std::string_view host, std::string_view reason) {
  return Errorf("拒绝出站：{}（{}）；确需抓内网请设 {}=1", host, reason, kFetchAllowPrivateEnv);
}

// FetchGuardUrl and FetchDialGuard both end here, so a literal host and an address about to be
// connected are judged alike. With the switch on no reason is looked up; otherwise an empty reason
// means the address passes.
Status CheckAddress(std::string_view host, std::string_view ip) {
  if (FetchPrivateAllowed()) return OK();
  std::string reason = FetchBlockedAddrReason(ip);
  if (reason.empty()) return OK();
  return Fail(Refusal(host, reason));
}

bool IsLiteralIP(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme before the first ":", empty when the text has none.
Result<std::string> SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return text::ToLowerASCII(url.substr(0, i));
    }
    if (!SchemeChar(c, i == 0)) return std::string();
  }
  return std::string();
}

// The host of an "//authority" that follows the scheme, empty when none.
std::string_view AuthorityHost(std::string_view rest) {
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User info goes before the port is looked for, since it may hold a colon itself:
  // "u:p@[::1]:8443" becomes "[::1]:8443" and then "[::1]". The brackets stay, which is why
  // ParseFetchUrl also tests for "[]".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find(':'));
}

// Counts the requests of a chain and refuses the redirect after the fifth.
std::function<Status(const std::string&)> ChainRule() {
  // The count starts at 1 for the request sent before any redirect. It sits behind a shared
  // pointer so that copies of the std::function share one count. Four redirects raise it to 5; the
  // next one is refused.
  auto sent = std::make_shared<int>(1);
  return [sent](const std::string&) -> Status {
    if (*sent >= kToolFetchMaxRedirects) {
      return Fail(Errorf("重定向超过 {} 次", kToolFetchMaxRedirects));
    }
    ++*sent;
    return OK();
  };
}

std::string MediaType(const httpclient::Headers& headers) {
  std::string v = headers.Get("Content-Type");
  return std::string(text::TrimSpace(std::string_view(v).substr(0, v.find(';'))));
}

}  // namespace

bool FetchPrivateAllowed() { return httpclient::PrivateAddressesAllowed(); }

std::string FetchBlockedAddrReason(std::string_view ip) {
  return httpclient::BlockedAddressReason(ip);
}

Result<FetchUrlParts> ParseFetchUrl(std::string_view raw) {
  std::string_view u = text::TrimSpace(raw);
  if (u.empty()) return Fail("missing required argument \"url\"");
  // The unsigned type matters: as signed chars, the bytes of non-ASCII UTF-8 text would be
  // negative and pass for control characters.
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(Errorf("URL 解析失败: parse {}: net/url: invalid control character in URL",
                         text::Quote(u)));
    }
  }
  auto scheme = SchemeOf(u);
  if (!scheme) return Fail(Errorf("URL 解析失败: parse {}: {}", text::Quote(u), scheme.error()));
  if (*scheme != "http" && *scheme != "https") {
    return Fail(Errorf("仅支持 http/https（收到 {}）", text::Quote(*scheme)));
  }
  std::string url = *scheme + std::string(u.substr(scheme->size()));
  // The + 1 skips the colon after the scheme. The host is a view into url, so it must not be used
  // once url has been moved into the result.
  std::string_view host = AuthorityHost(std::string_view(url).substr(scheme->size() + 1));
  if (host.empty() || host == "[]") return Fail("URL 缺少主机名");
  auto parts = httpclient::ParseURL(url);
  if (!parts) return Fail(parts.error().Wrap("URL 解析失败"));
  return FetchUrlParts{std::move(url), parts->host};
}

Status FetchGuardUrl(const FetchUrlParts& url) {
  if (!IsLiteralIP(url.host)) return OK();
  return CheckAddress(url.host, url.host);
}

// The numeric address also stands in for the host in the refusal, so the message names what a host
// name resolved to.
Status FetchDialGuard(const httpclient::DialTarget& target) {
  return CheckAddress(target.ip, target.ip);
}

httpclient::Client& ToolHttpClient() {
  static httpclient::Client client;
  return client;
}

bool FetchRetryable(int status) { return status == 408 || status == 429 || status >= 500; }

Duration FetchRetryDelay(int attempt, const httpclient::Headers& headers) {
  std::string ra = headers.Get("Retry-After");
  std::string_view v = text::TrimSpace(ra);
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The number must fill the whole trimmed value. An HTTP date, a value too large for int64_t,
  // zero or a negative number falls through to the doubling pause.
  if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && secs > 0) {
    // Comparing the raw seconds first keeps a huge value from being converted to a Duration. The 3
    // must stay in step with kFetchRetryMaxDelay.
    return secs >= 3 ? kFetchRetryMaxDelay : Duration(std::chrono::seconds(secs));
  }
  Duration d = kFetchRetryBaseDelay;
  // Attempts 1, 2 and 3 give 300, 600 and 1200 ms. The loop stops once the cap is reached, so a
  // large attempt number cannot overflow the product.
  for (int i = 1; i < attempt && d < kFetchRetryMaxDelay; ++i) d *= 2;
  return std::min(d, kFetchRetryMaxDelay);
}

Result<FetchResponse> RunFetch(const Context& ctx, httpclient::Client& client,
                               const std::string& url, int64_t read_limit, Duration timeout) {
  std::optional<Error> read_err;
  for (int attempt = 1; attempt <= kFetchMaxAttempts; ++attempt) {
    httpclient::Request req{.method = "GET", .url = url};
    req.headers.Set("User-Agent", kFetchUserAgent);
    req.timeout = timeout;
    req.connect_timeout = kFetchDialTimeout;
    req.max_redirects = kToolFetchMaxRedirects + 1;  // the chain rule refuses first
    // A new rule for each attempt, so a retried chain starts counting from one again.
    req.check_redirect = ChainRule();
    // One byte beyond the limit is let through so that a body of exactly read_limit bytes can be
    // told from a longer one; the extra byte is cut off below.
    req.max_body_bytes = read_limit + 1;
    req.truncate_body = true;
    req.vet = FetchDialGuard;

    // The head, the body and this flag live inside the loop, so a failed attempt leaves no partial
    // text for the next one.
    bool head_seen = false;
    httpclient::Response head;
    std::string body;
    httpclient::StreamHandler handler;
    handler.on_head = [&](const httpclient::Response& h) {
      head_seen = true;
      head = h;
      return OK();
    };
    handler.on_data = [&](std::string_view data) {
      body.append(data);
      return OK();
    };
    auto got = client.Stream(ctx, req, handler);
    if (!got) {
      // Without a head the failure is final: a refused address, a closed port or too long a
      // redirect chain ends the fetch with no further attempt.
      if (!head_seen) {
        if (Is(got.error(), httpclient::ErrBadRequest)) {
          return Fail(got.error().Wrap("构造请求失败"));
        }
        return Fail(got.error().Wrap("请求失败"));
      }
      // The answer began but its body could not be read: try again at once.
      read_err = got.error().Wrap("读响应失败");
      continue;
    }
    FetchResponse resp;
    resp.status = head.status;
    resp.content_type = MediaType(head.headers);
    resp.truncated = static_cast<int64_t>(body.size()) > read_limit;
    if (resp.truncated) body.resize(static_cast<size_t>(read_limit));
    resp.body = std::move(body);
    resp.attempts = attempt;
    // On the last attempt a 503 is returned as a response, not as an error; StatusLine then warns
    // about its body.
    if (!FetchRetryable(resp.status) || attempt == kFetchMaxAttempts) return resp;
    if (!ctx.Sleep(FetchRetryDelay(attempt, head.headers))) {
      Error cause = ctx.Err();
      return Fail(cause.Wrap("等待重试时被取消"));
    }
  }
  // Reached only when the last attempt failed while reading the body, because its other outcomes
  // return inside the loop. So read_err is set here.
  return Fail(*read_err);
}

std::string FetchResponse::StatusLine() const {
  std::string line = fmt::format("HTTP {}", status);
  if (status >= 200 && status <= 299) {
    if (attempts > 1) line += fmt::format("（第 {} 次尝试成功）", attempts);
  } else if (FetchRetryable(status)) {
    line += fmt::format(
        "（抓取失败：限流/服务端故障，已重试 {} 次仍失败）——下面的正文是错误页，不要当证据",
        attempts - 1);
  } else {
    line += "（抓取失败：确定性拒绝，未重试）——下面的正文是错误页，不要当证据";
  }
  return line;
}

bool IsTextContentType(std::string_view mt) {
  static constexpr std::string_view kExact[] = {
      "application/json",     "application/xml",  "application/javascript",
      "application/x-ndjson", "application/yaml", "application/x-yaml",
      "application/toml",     "application/sql",  "application/xhtml+xml"};
  if (mt.starts_with("text/")) return true;
  for (std::string_view e : kExact) {
    if (mt == e) return true;
  }
  return mt.ends_with("+json") || mt.ends_with("+xml");
}

std::string AuditReasonForFetch(const NetworkFetchAudit& r) {
  if (!r.error.empty()) {
    if (r.error.size() <= kAuditReasonMaxBytes) return r.error;
    // The ellipsis comes on top of the clipped bytes, so the result may be slightly longer than
    // kAuditReasonMaxBytes.
    return std::string(text::ClipBytes(r.error, kAuditReasonMaxBytes)) +
           std::string(text::kEllipsis);
  }
  if (r.status >= 200 && r.status <= 299) return "ok";
  if (FetchRetryable(r.status)) return fmt::format("http_{}（限流/服务端故障，已重试）", r.status);
  return fmt::format("http_{}（确定性拒绝）", r.status);
}

}  // namespace talven::agent
