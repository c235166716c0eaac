/*
 * Sends each JSON-RPC message as one POST and turns the answer into a decoded reply or an error
 * whose identity tells callers what to do next. Call makes sure of the handshake through
 * Initialize, Request numbers the message, and Post streams the answer into a local Exchange whose
 * kind, chosen from the response head, decides how the body is read. The session id and the
 * handshake flag are shared between exchanges under mu_, which is not held during a POST. A
 * session the server no longer knows leads Call to one new handshake and one retry.
 */
#include "internal/mcp/http.h"

#include "internal/mcp/config.h"
#include "internal/mcp/jsonrpc.h"

#include "pkg/base/text.h"
#include "pkg/httpclient/lines.h"
#include "pkg/httpclient/url.h"

namespace talven::mcp {

// One error can carry several of these, tested by identity: a 503 is both ErrHTTPStatus and
// ErrHTTPStatusUnusable, a 404 both ErrHTTPStatus and ErrSessionUnknown.
const Error ErrHTTPStatus = Error::Sentinel("mcp http: status outside 2xx");
const Error ErrHTTPStatusUnusable = Error::Sentinel("mcp http: status marks the server unusable");
const Error ErrSessionUnknown = Error::Sentinel("mcp http: the server does not know the session");
const Error ErrReplyTooLarge = Error::Sentinel("mcp http: reply past its limit");

namespace {

constexpr size_t kSnippetBytes = 300;

bool Unusable(int status) { return status >= 500 || status == 408 || status == 429; }

// At most the first 300 bytes of a trimmed error body (never part of a
// character), "…" when there was more.
std::string Snippet(std::string_view body) {
  return text::CutBytes(text::TrimSpace(body), kSnippetBytes);
}

// What one POST gave back, read by the answer's kind.
struct Exchange {
  // kNone lasts until a response head arrives, which is how Post tells a failed request from a
  // failed read.
  enum class Kind { kNone, kNoBody, kJSON, kSSE, kStatus };
  Kind kind = Kind::kNone;
  int status = 0;
  std::string body;  // a JSON body, or the start of an error body
  // Event stream state.
  httpclient::LineSplitter lines{kHTTPMaxLineBytes - 1};
  // Data of the event still being gathered; an empty line ends the event and hands this to Judge.
  std::string data;
  // Bytes of the lines seen so far, without their line ends, counted over the whole stream and not
  // per event.
  int64_t total = 0;
  std::optional<JSONRPCResponse> outcome;
  std::optional<Error> own;  // an error of ours, returned as it is
};

// An event's data: the reply of the exchange when it is one.
bool Judge(Exchange& x) {
  // The data is taken out before decoding, so an event that turns out not to be the reply leaves
  // nothing behind for the next one.
  std::string data = std::move(x.data);
  x.data.clear();
  auto r = DecodeReply(data);
  // Data that does not decode, or has id 0 with neither error nor result, is passed over and the
  // stream goes on. Request's ids start at 1, so 0 is never one of them. Whether the id matches is
  // checked later, in Request.
  if (!r || (r->id == 0 && !r->error && r->result.empty())) return false;
  x.outcome = std::move(*r);
  return true;
}

Status OnLine(Exchange& x, int64_t cap, std::string_view line) {
  x.total += static_cast<int64_t>(line.size());
  if (x.total > cap) {
    x.own = Error::Wrapping(fmt::format("mcp http: SSE 流超过上限 {} 字节", cap), ErrReplyTooLarge);
    return Fail(*x.own);
  }
  if (line.empty()) {
    // Once the reply is found, ErrStop ends the stream early, without waiting for the server to
    // close it.
    if (!x.data.empty() && Judge(x)) return Fail(httpclient::ErrStop);
    return OK();
  }
  // The data lines of one event are joined with nothing between them.
  if (line.starts_with("data:")) x.data += text::TrimSpace(line.substr(5));
  return OK();
}

Status OnData(Exchange& x, int64_t cap, std::string_view piece) {
  switch (x.kind) {
    case Exchange::Kind::kJSON:
      // Tested before appending, so the stored body never passes the cap; a body of exactly cap
      // bytes is still taken.
      if (static_cast<int64_t>(x.body.size() + piece.size()) > cap) {
        x.own =
            Error::Wrapping(fmt::format("mcp http: 响应超过上限 {} 字节", cap), ErrReplyTooLarge);
        return Fail(*x.own);
      }
      x.body.append(piece);
      return OK();
    case Exchange::Kind::kSSE: {
      Status st = x.lines.Feed(piece, [&](std::string_view l) { return OnLine(x, cap, l); });
      // Our own errors and ErrStop from OnLine go through unchanged; what is left comes from the
      // splitter.
      if (!st && !x.own && !Is(st.error(), httpclient::ErrStop)) {
        x.own = st.error().Wrap("mcp http: SSE 读取失败");
        if (Is(st.error(), httpclient::ErrLineTooLong)) {
          // A line past the limit also gets ErrReplyTooLarge, so IsTransportFailure treats it like
          // a reply past the cap.
          x.own = Error::Join(x.own->message(), {ErrReplyTooLarge, st.error()});
        }
        return Fail(*x.own);
      }
      return st;
    }
    // The body holds at most 300 bytes on entry, since passing 300 stops the stream, so the
    // unsigned subtraction cannot wrap. With 290 bytes held, at most 11 more are taken.
    case Exchange::Kind::kStatus:
      // At most one byte more than the snippet shows, to know it was longer.
      x.body.append(piece.substr(0, kSnippetBytes + 1 - x.body.size()));
      if (x.body.size() > kSnippetBytes) return Fail(httpclient::ErrStop);
      return OK();
    default:
      return OK();
  }
}

}  // namespace

Error HTTPStatusError(int status, std::string_view url, std::string_view body) {
  std::string msg = fmt::format("mcp http: {} 返回 HTTP {}: {}", httpclient::RedactURL(url), status,
                                Snippet(body));
  // Decided before the session test, so a 500 whose body mentions a session still marks the server
  // unusable and causes no new handshake.
  if (Unusable(status)) return Error::Join(std::move(msg), {ErrHTTPStatus, ErrHTTPStatusUnusable});
  // 404 is the transport's answer to a session it does not know (a server
  // that restarted); some servers say so with a 400 instead.
  std::string lower = text::ToLowerASCII(body);
  bool says_session = lower.find("session") != std::string::npos ||
                      lower.find("not initialized") != std::string::npos;
  if (status == 404 || (status == 400 && says_session)) {
    return Error::Join(std::move(msg), {ErrHTTPStatus, ErrSessionUnknown});
  }
  return Error::Wrapping(std::move(msg), ErrHTTPStatus);
}

bool IsTransportFailure(const Error& err) {
  // Cancellation and deadlines come first, because a request error can wrap them and would
  // otherwise fall through to true.
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return false;
  if (Is(err, ErrReplyTooLarge)) return false;
  if (Is(err, ErrHTTPStatus)) return Is(err, ErrHTTPStatusUnusable);
  // The match is on the start of the text, so such an error is no longer recognised once words are
  // put before it. Whatever no test here catches, such as a mismatched id, counts as a failure of
  // the server.
  if (err.message().starts_with("MCP error ")) return false;
  return true;
}

HTTPRPC::HTTPRPC(HTTPConfig cfg, Duration timeout, int64_t cap)
    : cfg_(std::move(cfg)), timeout_(timeout), cap_(cap) {
  std::tie(life_, cancel_) = Context::WithCancel(Context::Background());
}

Result<std::shared_ptr<HTTPRPC>> HTTPRPC::New(HTTPConfig cfg) {
  std::string raw(text::TrimSpace(cfg.url));
  auto u = ParseEndpointURL(raw);
  if (!u) return Fail(u.error().Wrap("mcp http: URL 非法"));
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Errorf("mcp http: 仅支持 http/https，实际 {}", text::Quote(u->scheme)));
  }
  if (u->host.empty()) return Fail("mcp http: URL 缺少主机名");
  // The trimmed text that passed the checks is what later requests use.
  cfg.url = raw;
  Duration timeout = cfg.timeout_seconds > 0 ? Duration(std::chrono::seconds(cfg.timeout_seconds))
                                             : kHTTPDefaultTimeout;
  int64_t cap = cfg.max_body_bytes > 0 ? cfg.max_body_bytes : kHTTPMaxBodyBytes;
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HTTPRPC>(new HTTPRPC(std::move(cfg), timeout, cap));
}

void HTTPRPC::Cancel() { cancel_(); }

std::string HTTPRPC::SessionID() const {
  MutexLock g(mu_);
  return session_id_;
}

Result<JSONRPCResponse> HTTPRPC::Post(const Context& ctx, const std::string& body) {
  // The caller's context, ended early by Cancel.
  auto [ex, done] = Context::WithCancel(ctx);
  Registration stop = life_.OnCancel(done);
  httpclient::Request req{.method = "POST", .url = cfg_.url, .body = body};
  req.timeout = timeout_;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  // Configured headers follow the two fixed ones, and the session id comes last; the order matters
  // when a configured name repeats one of them.
  for (const auto& [k, v] : cfg_.headers) req.headers.Set(k, v);
  if (std::string sid = SessionID(); !sid.empty()) req.headers.Set("Mcp-Session-Id", sid);

  Exchange x;
  httpclient::StreamHandler h;
  h.on_head = [&](const httpclient::Response& head) -> Status {
    // Stored whatever the status is, before the body is read; a head without the header leaves the
    // known id in place.
    if (std::string sid = head.headers.Get("Mcp-Session-Id"); !sid.empty()) {
      MutexLock g(mu_);
      session_id_ = sid;
    }
    x.status = head.status;
    if (head.status == 202 || head.status == 204) {
      x.kind = Exchange::Kind::kNoBody;
      return Fail(httpclient::ErrStop);
    }
    if (head.status < 200 || head.status > 299) {
      // The type is searched for and not compared, so "text/event-stream; charset=utf-8" matches
      // too. A 2xx answer with another type, or none, is read as JSON.
      x.kind = Exchange::Kind::kStatus;
    } else if (text::ToLowerASCII(head.headers.Get("Content-Type")).find("text/event-stream") !=
               std::string::npos) {
      x.kind = Exchange::Kind::kSSE;
    } else {
      x.kind = Exchange::Kind::kJSON;
    }
    return OK();
  };
  h.on_data = [&](std::string_view piece) { return OnData(x, cap_, piece); };
  auto resp = hc_.Stream(ex, req, h);
  done();
  // Checked first, because an error of ours also ends the stream and would otherwise be reported
  // as a read failure.
  if (x.own) return Fail(*x.own);
  if (!resp && x.kind == Exchange::Kind::kNone) {
    return Fail(resp.error().Wrap("mcp http: 请求失败"));
  }
  switch (x.kind) {
    case Exchange::Kind::kNoBody:
      return JSONRPCResponse{};
    case Exchange::Kind::kStatus:  // read errors of the snippet are ignored
      return Fail(HTTPStatusError(x.status, cfg_.url, x.body));
    case Exchange::Kind::kJSON: {
      // A body cut short is reported as a read failure and never decoded.
      if (!resp) {
        return Fail(resp.error().Wrap("mcp http: 读取响应失败"));
      }
      auto r = DecodeResponse(x.body);
      if (!r) return Fail(r.error().Wrap("mcp http: 响应不是合法 JSON-RPC"));
      return r;
    }
    default:
      break;
  }
  // Looked at before resp, since finding the reply stops the stream and that must not count as a
  // read error.
  if (x.outcome) return *x.outcome;
  if (!resp) return Fail(resp.error().Wrap("mcp http: SSE 读取失败"));
  (void)x.lines.Finish([&](std::string_view l) { return OnLine(x, cap_, l); });
  if (x.own) return Fail(*x.own);
  // The last event may lack its closing empty line, so data still held at the end of the stream is
  // judged once more.
  if (!x.outcome && !x.data.empty()) Judge(x);
  if (x.outcome) return *x.outcome;
  return Fail("mcp http: SSE 流结束但未取到响应（服务端可能未回结果）");
}

Result<JSONRPCResponse> HTTPRPC::Request(const Context& ctx, std::string_view method,
                                         std::optional<json::Object> params) {
  // The counter is atomic, so parallel calls get different ids, the first being 1.
  int64_t id = ++next_;
  std::string body =
      EncodeRequest({.id = id, .method = std::string(method), .params = std::move(params)});
  auto r = Post(ctx, body);
  if (!r) return Fail(r.error());
  if (r->id != id) return Fail(Errorf("mcp http: 响应 id 不匹配（期望 {}，实际 {}）", id, r->id));
  if (r->error) return Fail(ReplyError(*r->error));
  return r;
}

Status HTTPRPC::Notify(const Context& ctx, std::string_view method) {
  auto r = Post(ctx, EncodeRequest({.method = std::string(method)}));
  if (!r) return Fail(r.error());
  return OK();
}

Status HTTPRPC::Initialize(const Context& ctx) {
  {
    // The lock must be released before the handshake, because Post takes mu_ itself to read and
    // store the session id.
    MutexLock g(mu_);
    if (initialized_) return OK();
  }
  std::string name(text::TrimSpace(cfg_.client_name));
  std::string version(text::TrimSpace(cfg_.client_version));
  auto r = Request(ctx, "initialize",
                   InitializeParams(name.empty() ? kClientName : std::string_view(name),
                                    version.empty() ? "unknown" : std::string_view(version)));
  if (r && r->result.empty()) r = Fail("unexpected end of JSON input");
  if (!r) return Fail(r.error().Wrap("mcp http: initialize 失败"));
  if (auto st = Notify(ctx, "notifications/initialized"); !st) {
    return Fail(st.error().Wrap("mcp http: 握手通知失败"));
  }
  MutexLock g(mu_);
  // Set only after the notification went through, so a handshake that failed halfway starts again
  // from "initialize" on the next call.
  initialized_ = true;
  return OK();
}

Result<std::string> HTTPRPC::Call(const Context& ctx, std::string_view method,
                                  json::Object params) {
  if (auto st = Initialize(ctx); !st) return Fail(st.error());
  std::string sent = SessionID();
  auto r = Request(ctx, method, params);
  // If no session id was sent, a 404 cannot mean a forgotten session, so it is returned without a
  // retry.
  if (!r && !sent.empty() && Is(r.error(), ErrSessionUnknown)) {
    // The server forgot the session (it restarted): a new handshake without
    // the old id, then the call once more. Another caller may have done the
    // handshake already; then its session is used.
    {
      MutexLock g(mu_);
      // If "A" was sent and another caller has since obtained "B", the ids differ, "B" is kept and
      // Initialize returns at once when that handshake is complete.
      if (session_id_ == sent) {
        session_id_.clear();
        initialized_ = false;
      }
    }
    if (auto st = Initialize(ctx); !st) return Fail(st.error());
    // The first request copied params, so they can be moved here. A second failure is returned as
    // it is, even when the session is unknown again.
    r = Request(ctx, method, std::move(params));
  }
  if (!r) return Fail(r.error());
  if (r->result.empty()) {
    return Fail(Errorf("mcp http: 解析 {} 响应失败: unexpected end of JSON input", method));
  }
  return std::move(r->result);
}

}  // namespace talven::mcp
