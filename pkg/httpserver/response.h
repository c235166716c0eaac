// ResponseWriter: how a handler answers. Headers are sent with the status
// line; the body is buffered and goes out with a Content-Length when the
// handler returns, or as chunks once the handler flushes (server-sent events)
// or writes more than the buffer holds. Flush returns once the bytes reached
// the connection, so a frame is on the wire at once.
//
// Writers are interfaces so that middleware can wrap them (ForwardingWriter);
// a writer belongs to the one handler call serving its request and is not
// safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpserver/headers.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/websocket.h"

namespace talven::httpserver {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The fields sent with the status line; changes after WriteHeader (or the
  // first Write) have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (status 200 when none was set). Fails once the
  // connection broke or the write deadline passed; errors are sticky.
  virtual Status Write(std::string_view data) = 0;
  // As Write, for bytes that stay valid and unchanged for the life of the
  // process (files compiled into the executable): the response refers to
  // them where they lie instead of copying them, so a slow reader costs no
  // copy of a large file.
  virtual Status WriteStatic(std::string_view data) { return Write(data); }
  // Sends the status line, headers and everything written so far, and waits
  // until the connection took them.
  virtual Status Flush() = 0;
  // Moves this response's write deadline (nothing: none). The server starts
  // every response with its write time-out counted from the request's arrival.
  virtual Status SetWriteDeadline(std::optional<SteadyTime> when) = 0;
  // Answers the WebSocket handshake and hands the connection over. On a
  // refused origin (403) or a malformed handshake (400) the reply is sent and
  // an error returned. After success this writer must not be used.
  virtual Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(Request& r,
                                                              const WebSocketOptions& o);
  // The status set so far (0 before WriteHeader or Write).
  virtual int status() const = 0;
};

// Passes every call to the writer it wraps; middleware derives from it and
// overrides what it observes.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  Status Write(std::string_view data) override { return inner_.Write(data); }
  Status WriteStatic(std::string_view data) override { return inner_.WriteStatic(data); }
  Status Flush() override { return inner_.Flush(); }
  Status SetWriteDeadline(std::optional<SteadyTime> when) override {
    return inner_.SetWriteDeadline(when);
  }
  Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(Request& r,
                                                      const WebSocketOptions& o) override {
    return inner_.UpgradeWebSocket(r, o);
  }
  int status() const override { return inner_.status(); }
  ResponseWriter& inner() { return inner_; }

 private:
  ResponseWriter& inner_;
};

// A plain-text error reply: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, then text and a line break.
void PlainError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to `location` (301, 302, 307 or 308) with a short HTML note for GET.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);
// The content type of data from its first bytes ("text/html; charset=utf-8",
// "image/png", "text/plain; charset=utf-8", "application/octet-stream" ...).
std::string DetectContentType(std::string_view data);

}  // namespace talven::httpserver
