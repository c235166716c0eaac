// The web fetch: URL check, address rule, attempts and retry pauses, the
// status line and the audit reason.
#include "internal/agent/fetch.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/httpclient/url.h"

namespace talven::agent {

namespace {

// Fetches a web page by GET and refuses loopback, private and other non-public addresses unless an
// environment switch allows them. ParseFetchUrl turns raw text into a URL and its host;
// FetchGuardUrl judges a host written as an IP address, and RunFetch hands FetchDialGuard to the
// client to judge the address being dialled. Both guards end in CheckAddress and the range tests
// of ReasonV4 and ReasonV6, where an empty reason means no objection. RunFetch retries on
// retryable statuses and broken bodies, and StatusLine and AuditReasonForFetch put the outcome
// into words.
constexpr std::string_view kReasonInvalid = "地址无法解析";
constexpr std::string_view kReasonLoopback = "回环地址";
constexpr std::string_view kReasonUnspecified = "未指定地址";
constexpr std::string_view kReasonLinkLocal = "链路本地地址（含云元数据 169.254.169.254）";
constexpr std::string_view kReasonMulticast = "组播地址";
constexpr std::string_view kReasonPrivate = "私网地址";
constexpr std::string_view kReasonCGNAT = "运营商级 NAT 地址";
constexpr std::string_view kReasonReserved = "保留/非全局地址";

// The audit reason's longest error text, in bytes.
constexpr size_t kAuditReasonMaxBytes = 200;

using V4 = std::array<uint8_t, 4>;

bool In4(const V4& a, uint8_t b0, uint8_t b1, int prefix) {
  uint32_t ip = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (ip & mask) == (net & mask);
}

// The first matching range names the reason, so narrower ranges must come before wider ones that
// contain them.
std::string_view ReasonV4(const V4& a) {
  if (a[0] == 127) return kReasonLoopback;
  if (a[0] == 0) return kReasonUnspecified;
  if (In4(a, 169, 254, 16) || (a[0] == 224 && a[1] == 0 && a[2] == 0)) return kReasonLinkLocal;
  if (In4(a, 224, 0, 4)) return kReasonMulticast;
  if (a[0] == 10 || In4(a, 172, 16, 12) || In4(a, 192, 168, 16)) return kReasonPrivate;
  if (In4(a, 100, 64, 10)) return kReasonCGNAT;
  if ((a[0] == 192 && a[1] == 0 && a[2] == 0) || In4(a, 198, 18, 15) || In4(a, 240, 0, 4)) {
    return kReasonReserved;
  }
  return "";
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The IPv4 address an IPv6 address carries for routing purposes: mapped
// (::ffff:a.b.c.d), compatible (::a.b.c.d), NAT64 (64:ff9b::/96) and 6to4
// (2002:aabb:ccdd::/16).
std::optional<V4> EmbeddedV4(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (AllZero(b, 10) && b[10] == 0xff && b[11] == 0xff) return V4{b[12], b[13], b[14], b[15]};
  if (AllZero(b, 12)) return V4{b[12], b[13], b[14], b[15]};
  static constexpr uint8_t kNAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b, b + 12, kNAT64)) return V4{b[12], b[13], b[14], b[15]};
  // 6to4 keeps the IPv4 address right after the prefix, not at the end: 2002:7f00:1:: yields
  // 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return V4{b[2], b[3], b[4], b[5]};
  return std::nullopt;
}

std::string_view ReasonV6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (AllZero(b, 15) && b[15] == 1) return kReasonLoopback;
  if (AllZero(b, 16)) return kReasonUnspecified;
  // Once an IPv4 address is found inside, its verdict is final; this stops a private IPv4 target
  // from passing because it was written in IPv6 form.
  if (auto v4 = EmbeddedV4(a)) return ReasonV4(*v4);
  const bool multicast = b[0] == 0xff;
  // The first half is fe80::/10, second bytes 0x80 to 0xbf. The second half is multicast whose
  // scope nibble is 2, such as ff02::1, and must come before the general multicast test.
  if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (multicast && (b[1] & 0x0f) == 0x02)) {
    return kReasonLinkLocal;
  }
  if (multicast) return kReasonMulticast;
  // Masking the lowest bit covers both fc and fd, the whole of fc00::/7.
  if ((b[0] & 0xfe) == 0xfc) return kReasonPrivate;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return kReasonReserved;
  return "";
}

Error Refusal(std::string_view host, std::string_view reason) {
  return Errorf("拒绝出站：{}（{}）；确需抓内网请设 {}=1", host, reason, kFetchAllowPrivateEnv);
}

// The switch is read first, so when it is on no address is examined at all. It is read from the
// environment on each check rather than cached.
Status CheckAddress(std::string_view host, std::string_view ip) {
  if (FetchPrivateAllowed()) return OK();
  std::string reason = FetchBlockedAddrReason(ip);
  if (reason.empty()) return OK();
  return Fail(Refusal(host, reason));
}

// inet_pton takes only a full dotted quad or a bare IPv6 address, so a bracketed or shortened form
// does not count as a literal here.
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
    // A character that cannot belong to a scheme ends the search: "example.com/a" stops at the
    // slash and gives an empty scheme, while "localhost:8080" gives "localhost". ParseFetchUrl
    // refuses both.
    if (!SchemeChar(c, i == 0)) return std::string();
  }
  return std::string();
}

// The host of an "//authority" that follows the scheme, empty when none.
std::string_view AuthorityHost(std::string_view rest) {
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  // The authority is cut out before the search for "@", so an "@" in the path or query cannot be
  // mistaken for the end of the user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 host contains colons itself, so it is taken up to the closing bracket:
  // "//u:p@[::1]:80/x" gives "[::1]".
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find(':'));
}

// Counts the requests of a chain and refuses the redirect after the fifth.
std::function<Status(const std::string&)> ChainRule() {
  // Starts at 1 for the first request, so a limit of 5 lets four redirects through. The counter is
  // shared because copies of a std::function must go on counting together.
  auto sent = std::make_shared<int>(1);
  return [sent](const std::string&) -> Status {
    if (*sent >= kToolFetchMaxRedirects) {
      return Fail(Errorf("重定向超过 {} 次", kToolFetchMaxRedirects));
    }
    ++*sent;
    return OK();
  };
}

// Drops parameters, so "text/html; charset=utf-8" becomes "text/html", the bare form that
// IsTextContentType compares.
std::string MediaType(const httpclient::Headers& headers) {
  std::string v = headers.Get("Content-Type");
  return std::string(text::TrimSpace(std::string_view(v).substr(0, v.find(';'))));
}

}  // namespace

// Only "1" or "true" in any letter case, with blanks around it ignored, turns the switch on; an
// unset variable or another value leaves it off.
bool FetchPrivateAllowed() {
  const char* v = std::getenv(std::string(kFetchAllowPrivateEnv).c_str());
  if (v == nullptr) return false;
  std::string_view s = text::TrimSpace(v);
  return s == "1" || text::EqualFoldASCII(s, "true");
}

std::string FetchBlockedAddrReason(std::string_view ip) {
  std::string s(ip);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // inet_pton stores the address in network byte order, so the first byte is the first octet on
    // any machine.
    const auto* b = reinterpret_cast<const uint8_t*>(&a4.s_addr);
    return std::string(ReasonV4(V4{b[0], b[1], b[2], b[3]}));
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return std::string(ReasonV6(a6));
  // Text that is no IP address gets a reason too, so it is refused rather than let through.
  return std::string(kReasonInvalid);
}

// Checks run from cheap to full parsing, each with its own message. The returned URL is the
// trimmed text with its scheme in lower case.
Result<FetchUrlParts> ParseFetchUrl(std::string_view raw) {
  std::string_view u = text::TrimSpace(raw);
  if (u.empty()) return Fail("missing required argument \"url\"");
  // The unsigned type matters: as signed char, UTF-8 bytes above 0x7f would be negative and would
  // be refused as control characters.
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
  std::string_view host = AuthorityHost(std::string_view(url).substr(scheme->size() + 1));
  if (host.empty() || host == "[]") return Fail("URL 缺少主机名");
  auto parts = httpclient::ParseURL(url);
  if (!parts) return Fail(Wrapf(parts.error(), "URL 解析失败: {}", parts.error()));
  return FetchUrlParts{std::move(url), parts->host};
}

// Gives an early refusal for literal addresses only. A host name passes here, since its address is
// not known yet, and is left to FetchDialGuard.
Status FetchGuardUrl(const FetchUrlParts& url) {
  if (!IsLiteralIP(url.host)) return OK();
  return CheckAddress(url.host, url.host);
}

Status FetchDialGuard(const httpclient::DialTarget& target) {
  return CheckAddress(target.ip, target.ip);
}

// One client for the whole process, created on the first call; the language makes that creation
// thread-safe.
httpclient::Client& ToolHttpClient() {
  static httpclient::Client client;
  return client;
}

bool FetchRetryable(int status) { return status == 408 || status == 429 || status >= 500; }

// A whole positive number of seconds in Retry-After wins: "2" waits two seconds, and 3 or more
// waits kFetchRetryMaxDelay. A date, "0", "5s" or a number too large for the type falls back to
// doubling: base, twice base, four times base for attempts 1, 2 and 3, up to the maximum.
Duration FetchRetryDelay(int attempt, const httpclient::Headers& headers) {
  std::string ra = headers.Get("Retry-After");
  std::string_view v = text::TrimSpace(ra);
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && secs > 0) {
    // The comparison comes before the conversion, so a huge header value cannot overflow Duration.
    return secs >= 3 ? kFetchRetryMaxDelay : Duration(std::chrono::seconds(secs));
  }
  Duration d = kFetchRetryBaseDelay;
  for (int i = 1; i < attempt && d < kFetchRetryMaxDelay; ++i) d *= 2;
  return std::min(d, kFetchRetryMaxDelay);
}

// Returns the last response even when its status is an error, so callers must look at the status.
// A failure before the response head is final; one after it uses up an attempt and is retried.
Result<FetchResponse> RunFetch(const Context& ctx, httpclient::Client& client,
                               const std::string& url, int64_t read_limit, Duration timeout) {
  std::optional<Error> read_err;
  for (int attempt = 1; attempt <= kFetchMaxAttempts; ++attempt) {
    httpclient::Request req{.method = "GET", .url = url};
    req.headers.Set("User-Agent", kFetchUserAgent);
    req.timeout = timeout;
    req.connect_timeout = kFetchDialTimeout;
    req.max_redirects = kToolFetchMaxRedirects + 1;  // the chain rule refuses first
    // A new rule for each attempt, so redirects followed earlier do not count against a retry.
    req.check_redirect = ChainRule();
    // The extra byte tells a body of exactly read_limit bytes from a longer one; it is cut off
    // again below.
    req.max_body_bytes = read_limit + 1;
    req.truncate_body = true;
    req.vet = FetchDialGuard;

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
      if (!head_seen) {
        if (Is(got.error(), httpclient::ErrBadRequest)) {
          return Fail(Wrapf(got.error(), "构造请求失败: {}", got.error()));
        }
        return Fail(Wrapf(got.error(), "请求失败: {}", got.error()));
      }
      // The answer began but its body could not be read: try again at once.
      read_err = Wrapf(got.error(), "读响应失败: {}", got.error());
      continue;
    }
    FetchResponse resp;
    resp.status = head.status;
    resp.content_type = MediaType(head.headers);
    resp.truncated = static_cast<int64_t>(body.size()) > read_limit;
    if (resp.truncated) body.resize(static_cast<size_t>(read_limit));
    resp.body = std::move(body);
    resp.attempts = attempt;
    if (!FetchRetryable(resp.status) || attempt == kFetchMaxAttempts) return resp;
    if (!ctx.Sleep(FetchRetryDelay(attempt, head.headers))) {
      Error cause = ctx.Err();
      return Fail(Wrapf(cause, "等待重试时被取消: {}", cause));
    }
  }
  // Reached only when the last attempt broke off in the body, as its other paths return, so
  // read_err is set here.
  return Fail(*read_err);
}

std::string FetchResponse::StatusLine() const {
  std::string line = fmt::format("HTTP {}", status);
  if (status >= 200 && status <= 299) {
    if (attempts > 1) line += fmt::format("（第 {} 次尝试成功）", attempts);
  } else if (FetchRetryable(status)) {
    // The first attempt is not a retry, so three attempts are reported as two.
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
  // Structured suffixes count as text, so application/ld+json and image/svg+xml are accepted.
  return mt.ends_with("+json") || mt.ends_with("+xml");
}

std::string AuditReasonForFetch(const NetworkFetchAudit& r) {
  // An error text outranks the status, because a fetch can fail after a 200, for instance when the
  // answer is not text. The ellipsis is added after the cut, so the result can run past the byte
  // limit.
  if (!r.error.empty()) {
    if (r.error.size() <= kAuditReasonMaxBytes) return r.error;
    return std::string(text::ClipBytes(r.error, kAuditReasonMaxBytes)) +
           std::string(text::kEllipsis);
  }
  if (r.status >= 200 && r.status <= 299) return "ok";
  if (FetchRetryable(r.status)) return fmt::format("http_{}（限流/服务端故障，已重试）", r.status);
  return fmt::format("http_{}（确定性拒绝）", r.status);
}

}  // namespace talven::agent
