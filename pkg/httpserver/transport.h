// Internal to pkg/httpserver: what the response writer needs from a
// connection. The server's connection implements it; calls come from the
// worker thread running the handler and block it, never an I/O thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpserver/headers.h"
#include "pkg/httpserver/payload.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/websocket.h"

namespace talven::httpserver::internal {

class Transport {
 public:
  virtual ~Transport() = default;
  // Writes bytes and waits until the connection took them, the write
  // deadline passed or the connection broke.
  virtual Status Send(Payload data) = 0;
  // Hands over the last bytes of the response and returns without waiting
  // for the loop; the connection closes after them when close_after is set.
  // body_done tells that the request body was read to its end.
  virtual void Finish(Payload data, bool close_after, bool body_done) = 0;
  virtual void SetWriteDeadline(std::optional<SteadyTime> when) = 0;
  // True when the connection cannot serve another request after this one
  // (the client asked to close, or the server is shutting down).
  virtual bool ClosingAfterResponse() const = 0;
  // Answers the handshake of `r` (with `extra` headers) and hands the
  // connection over; on a malformed handshake the library's reply is sent.
  virtual Result<std::shared_ptr<WebSocketImpl>> Upgrade(const Request& r, const Headers& extra,
                                                         const WebSocketOptions& o) = 0;
};

}  // namespace talven::httpserver::internal
