// Internal to pkg/httpserver: the ResponseWriter the server hands to
// handlers. It frames the response (Content-Length when the handler returns
// before anything was sent, chunks once it flushed) and talks to the
// connection through a Transport. Used by one worker thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/httpserver/payload.h"
#include "pkg/httpserver/response.h"
#include "pkg/httpserver/transport.h"

namespace talven::httpserver::internal {

// An unread request body longer than this is not drained for keep-alive:
// the connection closes after the response instead.
inline constexpr int64_t kMaxDrainBytes = 256 << 10;

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Transport& transport, Request& request);

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status WriteStatic(std::string_view data) override;
  Status Flush() override;
  Status SetWriteDeadline(std::optional<SteadyTime> when) override;
  Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(Request& r,
                                                      const WebSocketOptions& o) override;
  int status() const override { return status_; }

  // Completes the response after the handler returned.
  void Finish();
  // Completes it after the handler raised: 500 when nothing was sent yet,
  // else the connection is cut so the client sees an incomplete reply.
  void FinishAfterPanic();
  bool hijacked() const { return hijacked_; }

 private:
  Status Append(std::string_view data, bool is_static);
  std::string Head(bool final);
  void AppendBody(Payload* out);
  Status SendBuffered();
  bool SendsBody() const;

  Transport& transport_;
  Request& request_;
  Headers header_;
  Headers sent_header_;  // the header as of WriteHeader
  int status_ = 0;
  bool committed_ = false;  // status line and headers are on their way
  bool chunked_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;  // Content-Length set by the handler
  int64_t written_ = 0;
  Payload buf_;
  size_t buffered_owned_ = 0;  // bytes of buf_ copied there (static ones cost nothing)
  std::optional<Error> broken_;
};

}  // namespace talven::httpserver::internal
