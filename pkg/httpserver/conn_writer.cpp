/*
 * Turns a handler's writes into an HTTP/1.x response and passes the bytes to a transport.
 * WriteHeader fixes the status and a copy of the headers; writes then gather in a buffer until a
 * flush, the buffer limit or the end of the handler. The first send builds the head, which also
 * decides how the body is framed, so it must come before the buffered body is taken. After a
 * WebSocket upgrade the writer sends nothing more itself.
 */
#include "pkg/httpserver/conn_writer.h"

#include <time.h>

#include <charconv>

#include <fmt/format.h>

#include "pkg/httpserver/errors.h"

namespace talven::httpserver::internal {
namespace {

// Bytes a handler may write before the response starts streaming (bytes it
// writes as static cost no copy and do not count).
constexpr size_t kBufferLimit = 64 << 10;
// What DetectContentType looks at.
constexpr size_t kSniffBytes = 512;

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  // Kept per thread, so no lock is needed; the returned view points into this buffer, which a
  // later call on the same thread may rewrite.
  thread_local time_t cached_sec = 0;
  thread_local char cached[40];
  time_t now = ::time(nullptr);
  if (now != cached_sec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  return cached;
}

void AppendField(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  // A line break inside a value would end the field early and start another, so "a\r\nb" goes out
  // as "a", two spaces, "b".
  for (char c : value) out->push_back(c == '\r' || c == '\n' ? ' ' : c);
  out->append("\r\n");
}

// The error the handshake of r has, or nothing when it is a valid upgrade.
std::optional<std::string> HandshakeProblem(const Request& r) {
  if (!r.headers().HasToken("Connection", "upgrade")) {
    return "websocket: the client is not using the websocket protocol: 'upgrade' token not "
           "found in 'Connection' header";
  }
  if (!r.headers().HasToken("Upgrade", "websocket")) {
    return "websocket: the client is not using the websocket protocol: 'websocket' token not "
           "found in 'Upgrade' header";
  }
  if (r.method() != "GET")
    return "websocket: the client is not using the websocket protocol: "
           "request method is not GET";
  if (!r.headers().HasToken("Sec-WebSocket-Version", "13")) {
    return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  }
  std::string_view key = r.Header("Sec-WebSocket-Key");
  // 16 bytes in Base64 are five full groups of 4 characters plus one padded group, 24 in all,
  // ending in "==". Only this shape is checked; the key is not decoded.
  if (key.size() != 24 || !key.ends_with("==")) {
    return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
           "encoded value of 16-byte length";
  }
  return std::nullopt;
}

}  // namespace

ConnWriter::ConnWriter(Transport& transport, Request& request)
    : transport_(transport), request_(request) {}

void ConnWriter::WriteHeader(int status) {
  // The first accepted status wins. Header changes made after it no longer reach the response,
  // since Head works on the copy taken below.
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  // Informational answers other than the upgrade are not passed on.
  if (status < 200 && status != 101) return;
  status_ = status;
  sent_header_ = header_;
}

bool ConnWriter::SendsBody() const {
  return BodyAllowedForStatus(status_) && request_.method() != "HEAD";
}

Status ConnWriter::Write(std::string_view data) { return Append(data, false); }

Status ConnWriter::WriteStatic(std::string_view data) { return Append(data, true); }

// Buffers data and counts it against the declared length. A HEAD request's bytes are counted too,
// though AppendBody drops them, so that Head can state the length.
Status ConnWriter::Append(std::string_view data, bool is_static) {
  if (hijacked_) return Fail(ErrHijacked);
  if (status_ == 0) WriteHeader(200);
  if (broken_) return Fail(*broken_);
  if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
  if (declared_ < 0 && !committed_) {
    std::string_view cl = sent_header_.Get("Content-Length");
    int64_t n = 0;
    if (!cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc() &&
        n >= 0) {
      declared_ = n;
    }
  }
  // Refuses the whole piece and buffers none of it: with 10 declared and 8 written, 3 more bytes
  // fail and written_ stays 8.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return Fail(ErrContentLength);
  }
  written_ += static_cast<int64_t>(data.size());
  if (is_static) {
    buf_.AppendStatic(data);
    return OK();
  }
  buf_.Append(data);
  buffered_owned_ += data.size();
  // Only copied bytes reach this test, so static data alone does not start streaming, however much
  // there is.
  if (buffered_owned_ >= kBufferLimit) return SendBuffered();
  return OK();
}

Status ConnWriter::Flush() {
  if (hijacked_) return Fail(ErrHijacked);
  if (status_ == 0) WriteHeader(200);
  if (broken_) return Fail(*broken_);
  return SendBuffered();
}

Status ConnWriter::SetWriteDeadline(std::optional<SteadyTime> when) {
  if (hijacked_) return Fail(ErrHijacked);
  transport_.SetWriteDeadline(when);
  return OK();
}

// Moves what the handler wrote so far after out, framed as a chunk once the
// response is chunked.
void ConnWriter::AppendBody(Payload* out) {
  buffered_owned_ = 0;
  // An empty buffer must not be framed: a chunk of size zero would mark the end of the body.
  if (buf_.empty() || !SendsBody()) {
    buf_ = Payload();
    return;
  }
  if (chunked_) {
    // The size is hexadecimal, so 300 bytes give "12c", and it must be read before the buffer is
    // moved away.
    out->Append(fmt::format("{:x}\r\n", buf_.size()));
    out->Append(std::move(buf_));
    out->Append("\r\n");
  } else {
    out->Append(std::move(buf_));
  }
  buf_ = Payload();
}

// Builds the status line and headers and settles chunked_ and close_after_. With final set,
// written_ is the whole body's length; otherwise more may follow and the length is unknown unless
// the handler gave one.
std::string ConnWriter::Head(bool final) {
  Headers& h = sent_header_;
  // Framing is decided here, so a handler's own value is dropped.
  h.Del("Transfer-Encoding");
  bool body_allowed = BodyAllowedForStatus(status_);
  bool has_length = h.Has("Content-Length");
  if (has_length && !body_allowed) h.Del("Content-Length"), has_length = false;
  if (body_allowed && !h.Has("Content-Type") && !buf_.empty()) {
    h.Set("Content-Type", DetectContentType(buf_.Prefix(kSniffBytes)));
  }
  // A HEAD handler that wrote nothing may have skipped the body on purpose, so no length of 0 is
  // claimed for it; a GET with an empty body does get "Content-Length: 0".
  if (final && body_allowed && !has_length && (written_ > 0 || request_.method() != "HEAD")) {
    h.Set("Content-Length", std::to_string(written_));
  } else if (!final && body_allowed && !has_length && request_.method() != "HEAD") {
    if (request_.proto_minor() >= 1) {
      chunked_ = true;
    } else {
      close_after_ = true;  // HTTP/1.0: the body ends with the connection
    }
  }
  // A body the handler left unread costs the connection when draining it
  // would be unbounded or the client still waits for "100 Continue".
  int64_t cl = request_.content_length();
  if (!request_.body_done()) {
    bool waits_continue =
        !request_.body_started() && request_.headers().HasToken("Expect", "100-continue");
    // With a length of 300000 and 10000 read, 290000 remain, above the limit of 262144, so the
    // connection closes; with 50000 read, 250000 remain and can be drained.
    if (waits_continue || cl < 0 || cl - request_.body_bytes_read() > kMaxDrainBytes) {
      close_after_ = true;
    }
  }
  if (h.HasToken("Connection", "close") || transport_.ClosingAfterResponse()) close_after_ = true;

  std::string out;
  out.reserve(256);
  std::string_view text = StatusText(status_);
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status_,
                 text.empty() ? fmt::format("status code {}", status_) : std::string(text));
  for (const auto& [name, value] : h.fields()) {
    // The handler's Connection field would clash with the "close" line added below.
    if (!ValidHeaderName(name) || (close_after_ && name == "Connection")) continue;
    AppendField(&out, name, value);
  }
  if (!h.Has("Date")) AppendField(&out, "Date", HttpDate());
  if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
  if (close_after_) {
    out.append("Connection: close\r\n");
  } else if (request_.proto_minor() == 0) {
    // HTTP/1.0 closes by default, so staying open has to be announced.
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  committed_ = true;
  return out;
}

Status ConnWriter::SendBuffered() {
  Payload out;
  if (!committed_) out.Append(Head(false));
  AppendBody(&out);
  if (out.empty()) return OK();
  if (auto s = transport_.Send(std::move(out)); !s) {
    // Remembered, so later writes and flushes fail with the same error and Finish asks for the
    // connection to be closed.
    broken_ = s.error();
    return s;
  }
  return OK();
}

Result<std::unique_ptr<WebSocket>> ConnWriter::UpgradeWebSocket(Request& r,
                                                                const WebSocketOptions& o) {
  if (hijacked_ || committed_) {
    return Fail("websocket: response already written");
  }
  if (auto problem = HandshakeProblem(r)) {
    // Set before the error reply is written, because WriteHeader copies header_; it tells the
    // client which version is accepted.
    header_.Set("Sec-WebSocket-Version", "13");
    PlainError(*this, StatusText(400), 400);
    return Fail(*problem);
  }
  // A check given in the options replaces the same-origin rule rather than adding to it.
  bool origin_ok = o.check_origin ? o.check_origin(r) : SameOrigin(r);
  if (!origin_ok) {
    PlainError(*this, StatusText(403), 403);
    return Fail("websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  hijacked_ = true;
  auto impl = transport_.Upgrade(r, header_, o);
  if (!impl) return Fail(impl.error());
  return std::make_unique<WebSocket>(std::move(*impl));
}

void ConnWriter::Finish() {
  if (hijacked_) return;
  if (status_ == 0) WriteHeader(200);
  Payload out;
  if (!committed_) {
    out.Append(Head(true));
    AppendBody(&out);
  } else if (!broken_) {
    AppendBody(&out);
    // The zero-size chunk tells the client that the body is complete.
    if (chunked_) out.Append("0\r\n\r\n");
    if (declared_ >= 0 && written_ < declared_) close_after_ = true;
  }
  buf_ = Payload();
  transport_.Finish(std::move(out), close_after_ || broken_.has_value(), request_.body_done());
}

void ConnWriter::FinishAfterPanic() {
  if (hijacked_) return;
  if (committed_) {
    // No closing chunk is sent, so a chunked body visibly stops short.
    transport_.Finish(Payload(), true, request_.body_done());
    return;
  }
  // Nothing has left yet, so the handler's answer is discarded whole. status_ must return to 0, or
  // WriteHeader would ignore the 500. chunked_ and broken_ need no reset, as they are set only
  // once Head has run.
  header_.clear();
  buf_ = Payload();
  buffered_owned_ = 0;
  written_ = 0;
  declared_ = -1;
  status_ = 0;
  close_after_ = true;
  PlainError(*this, StatusText(500), 500);
  Finish();
}

}  // namespace talven::httpserver::internal
