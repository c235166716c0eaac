/*
 * Checks and resolves URLs, and reads HTTP answers into memory for the media client. A download
 * first passes ResolveResultURL, which runs CheckURL on the address and, if that is relative, on
 * the base; the absolute URL is then fetched under a vetter built from the same base. Exchange and
 * DownloadRaw both gather the body through stream handlers, but Exchange hands on a body that
 * broke off, while DownloadRaw reports it as an error.
 */
#include "internal/media/wire.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/mask/mask.h"
#include "pkg/base/hex.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/addr.h"
#include "pkg/httpclient/url.h"

namespace talven::media {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }

// The URL is quoted masked: the text reaches the settings page and logs.
Error ParseError(std::string_view url, std::string_view reason) {
  return Errorf("parse {}: {}", text::Quote(mask::URL(url)), reason);
}

// The port part of an authority ("host:port", "[v6]:port", "user@host")
// must be empty or digits.
Status CheckAuthority(std::string_view url, std::string_view authority) {
  // The last "@" ends the user part, so "a@b@h:80" leaves "h:80".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  // Colons inside the brackets belong to the address: "[::1]:80" gives the port ":80".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(ParseError(url, "missing ']' in host"));
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) {
      return Fail(ParseError(url, fmt::format("invalid port {} after host", text::Quote(port))));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (port.empty()) return OK();
  // The port still has its colon, which is skipped here; a bare ":" leaves nothing to check and
  // passes.
  for (char c : port.substr(1)) {
    if (!IsDigitASCII(c)) {
      return Fail(ParseError(url, fmt::format("invalid port {} after host", text::Quote(port))));
    }
  }
  return OK();
}

}  // namespace

talven::Result<std::string> CheckURL(std::string_view url) {
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters,
    // refusing UTF-8 text.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return Fail(ParseError(url, "net/url: invalid control character in URL"));
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // The length test comes first, so an escape cut off by the end, such as "%4", is refused
    // without reading past it.
    if (i + 2 >= url.size() || hex::DigitValue(url[i + 1]) < 0 || hex::DigitValue(url[i + 2]) < 0) {
      std::string_view esc = url.substr(i, 3);
      return Fail(ParseError(url, fmt::format("invalid URL escape {}", text::Quote(esc))));
    }
  }
  std::string scheme;
  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (IsAlpha(c)) continue;
    if (IsDigitASCII(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with one of these. "1a:b" therefore leaves the scheme empty and is
      // refused below for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(url, "missing protocol scheme"));
      scheme = std::string(url.substr(0, i));
      rest = url.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('#'));
  if (scheme.empty()) {
    // For "//h:80/x" this part is empty, so the colon of the port is left to the authority check.
    std::string_view first = rest.substr(0, rest.find_first_of("/?"));
    if (first.find(':') != std::string_view::npos) {
      return Fail(ParseError(url, "first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    auth = auth.substr(0, auth.find_first_of("/?"));
    if (auto st = CheckAuthority(url, auth); !st) return Fail(st.error());
  }
  return scheme;
}

Duration SecondsOf(int64_t seconds) {
  // That is 3153600000 seconds, about 3.15e18 nanoseconds, which still fits a signed 64-bit count.
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<int64_t>(seconds, -kCentury, kCentury));
}

// The result is a view into base, which must outlive it.
std::string_view TrimSlashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

talven::Result<std::string> ResolveResultURL(std::string_view raw, std::string_view base) {
  std::string_view t = text::TrimSpace(raw);
  auto scheme = CheckURL(t);
  if (!scheme) return Fail(scheme.error().Wrap("provider 返回的 url 非法"));
  // An absolute URL returns before the base is looked at, so a bad base matters just for relative
  // ones.
  if (!scheme->empty()) return std::string(t);
  auto base_scheme = CheckURL(base);
  if (!base_scheme || base_scheme->empty()) {
    // A base that parses but has no scheme yields no error to quote, hence the fixed text.
    std::string why = base_scheme ? "<nil>" : base_scheme.error().message();
    return Fail(Errorf("provider 返回相对 url {}，而 media.base_url 无法解析（{}）",
                       text::Quote(raw), why));
  }
  auto abs = httpclient::ResolveReference(base, t);
  if (!abs) return Fail(abs.error().Wrap("provider 返回的 url 非法"));
  return *abs;
}

std::string Snippet(std::string_view answer) {
  std::string out;
  bool blank = false;
  bool cut = false;
  for (size_t i = 0; i < answer.size();) {
    size_t n = 1;
    char32_t r = text::DecodeRune(answer, i, &n);
    if (text::IsSpace(r)) {
      // A blank is held back until another character follows, which drops white space at both
      // ends.
      blank = !out.empty();
    } else {
      if (blank) out.push_back(' ');
      blank = false;
      out.append(answer.substr(i, n));
      // Exactly 300 bytes are returned whole. One character more ends the loop, and the text is
      // clipped back before the "…" is added on top of the 300.
      if (out.size() > kMaxErrSnippet) {
        cut = true;
        break;
      }
    }
    i += n;
  }
  if (!cut) return out;
  return std::string(text::ClipBytes(out, kMaxErrSnippet)) + "…";
}

talven::Result<httpclient::Response> Exchange(httpclient::Client& http, const Context& ctx,
                                              const httpclient::Request& req) {
  std::optional<httpclient::Response> head;
  std::string body;
  httpclient::StreamHandler h;
  h.on_head = [&](const httpclient::Response& r) {
    head = r;
    return OK();
  };
  h.on_data = [&](std::string_view data) {
    body.append(data);
    return OK();
  };
  auto r = http.Stream(ctx, req, h);
  if (r) {
    r->body = std::move(body);
    return r;
  }
  // Once the head has arrived, a broken body still gives a response, so the caller can see the
  // status. An ended ctx takes precedence and stays an error.
  if (!head || ctx.Done()) return Fail(r.error());
  head->body = std::move(body);
  return std::move(*head);
}

talven::Result<std::string> StringMember(const json::Map& obj, std::string_view key) {
  const json::Map* v = json::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(json::MistypedField(*v, text::Quote(key), "string"));
  return v->get<std::string>();
}

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (text::EqualFoldASCII(host, "localhost")) return true;
  return httpclient::BlockedAddressReason(host) == httpclient::kReasonLoopback;
}

}  // namespace

httpclient::DialVetter ResultURLVetter(std::string_view base) {
  auto parts = httpclient::ParseURL(text::TrimSpace(base));
  // Worked out once and captured by value, so the vetter does not depend on base staying alive. A
  // base that cannot be parsed gets no loopback exception.
  const bool loopback_base = parts && IsLoopbackHost(parts->host);
  return [loopback_base](const httpclient::DialTarget& t) -> Status {
    if (httpclient::PrivateAddressesAllowed()) return OK();
    std::string reason = httpclient::BlockedAddressReason(t.ip);
    if (reason.empty()) return OK();
    // A service on this machine may hand out results on this machine.
    if (loopback_base && reason == httpclient::kReasonLoopback) return OK();
    return Fail(Errorf("拒绝出站：{}（{}）；确需从内网取生成结果请设 {}=1", t.ip, reason,
                       httpclient::kAllowPrivateEnv));
  };
}

talven::Result<Download> DownloadRaw(httpclient::Client& http, const Context& ctx,
                                     std::string_view url, std::string_view base, int64_t max_bytes,
                                     Duration timeout) {
  auto abs = ResolveResultURL(url, base);
  if (!abs) return Fail(abs.error());
  httpclient::Request req{.method = "GET", .url = *abs};
  // The service chose this address: it meets fetch_url's address rule.
  req.vet = ResultURLVetter(base);
  req.timeout = timeout;
  req.max_body_bytes = max_bytes;
  // An oversized body must fail with ErrBodyTooLarge, handled below, rather than come back as a
  // cut file.
  req.truncate_body = false;

  Download out;
  int status = 0;
  bool head = false;
  httpclient::StreamHandler h;
  h.on_head = [&](const httpclient::Response& r) {
    head = true;
    status = r.status;
    // Stops before an error page is read as the file; the status check after the stream then
    // reports the code. The Status(...) is needed because a lambda's returns must agree on one
    // type.
    if (status < 200 || status > 299) return Status(Fail(httpclient::ErrStop));
    std::string ct = r.headers.Get("Content-Type");
    out.content_type = std::string(text::TrimSpace(std::string_view(ct).substr(0, ct.find(';'))));
    // An announced length saves the regrowth of a large body.
    std::string cl_text = r.headers.Get("Content-Length");
    std::string_view cl = text::TrimSpace(cl_text);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The length must parse as a whole number and serves just as a hint. Reserving stops at
    // max_bytes, so a huge announced length cannot claim more memory than the cap.
    if (ec == std::errc() && end == cl.data() + cl.size() && n > 0) {
      out.body.reserve(static_cast<size_t>(std::min(n, max_bytes)));
    }
    return OK();
  };
  h.on_data = [&](std::string_view data) {
    out.body.append(data);
    return OK();
  };
  auto r = http.Stream(ctx, req, h);
  if (!r) {
    if (Is(r.error(), httpclient::ErrBodyTooLarge)) {
      return Fail(Errorf("下载的生成结果超过上限 {} 字节", max_bytes));
    }
    // Tells a failure while reading the body from one before any head arrived.
    if (head) return Fail(r.error().Wrap("读取生成结果失败"));
    return Fail(r.error().Wrap("下载生成结果失败"));
  }
  if (status < 200 || status > 299) return Fail(Errorf("下载生成结果返回 HTTP {}", status));
  return out;
}

}  // namespace talven::media
