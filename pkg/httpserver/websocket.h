// WebSocket: one server-side RFC 6455 connection, handed over from an HTTP
// request by ResponseWriter::UpgradeWebSocket.
//
// Thread safety: Send, Ping, Close, Abort and the deadline setters may be
// called from any thread at any time (writes are serialised inside); Receive
// must be called from one thread at a time. Pings from the peer are answered
// with pongs by the connection itself while a Receive is waiting.
//
// A WebSocket must not outlive the Server that accepted it; after the server
// is destroyed every call fails with ErrServerClosed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace talven::httpserver {

class Request;

enum class MessageType { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// Standard close codes.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseMessageTooBig = 1009;

struct WebSocketOptions {
  // Size of the frame buffer used for writes.
  size_t write_buffer_size = 4096;
  // Size of each read from the socket.
  size_t read_buffer_size = 4096;
  // Decides whether the request's origin may connect; refused requests get
  // 403. Empty: SameOrigin.
  std::function<bool(const Request&)> check_origin;
};

// The default origin check: no "Origin" header passes; otherwise the host
// and port of the origin must equal the "Host" header byte for byte.
bool SameOrigin(const Request& r);

namespace internal {
class WebSocketImpl;
}

class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<internal::WebSocketImpl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Closes the connection at once when it is still open.
  ~WebSocket();

  // Writes one message under the current write deadline.
  Status Send(MessageType type, std::string_view data);
  Status SendText(std::string_view data) { return Send(MessageType::kText, data); }
  // Deadline for later Sends; nothing for none. A passed deadline fails the
  // write with ErrTimeout and closes the connection.
  void SetWriteDeadline(std::optional<SteadyTime> when);

  // Waits for the next data message. Fails when the peer closes (close_code()
  // then tells its code), the read limit is exceeded, the read deadline
  // passes (ErrTimeout; the connection is then closed) or the connection breaks.
  Result<Message> Receive();
  // Deadline for the current and later Receives; nothing for none.
  void SetReadDeadline(std::optional<SteadyTime> when);
  // Largest data message accepted; bigger ones close the connection with 1009.
  void SetReadLimit(uint64_t max_bytes);
  // Called with the payload of each pong read during Receive, on an I/O
  // thread: it must be quick and must not call Receive (SetReadDeadline is fine).
  void SetPongHandler(std::function<void(std::string_view payload)> fn);

  // Sends a ping control frame; waits at most until `deadline`.
  Status Ping(std::string_view payload, SteadyTime deadline);
  // Runs the closing handshake: sends a close frame with the code and reason
  // and waits for the peer's close frame, both until `deadline` (the write
  // lock included), then closes the connection in any case. Safe beside a
  // Receive waiting on another thread, which then fails with the peer's code.
  // An error means the handshake did not finish in time.
  Status Close(int code, std::string_view reason, SteadyTime deadline);
  // Closes the TCP connection at once; pending calls fail.
  void Abort();

  // The code of the peer's close frame, 0 before one arrived.
  int close_code() const;
  std::string close_reason() const;
  const std::string& remote_addr() const;

 private:
  std::shared_ptr<internal::WebSocketImpl> impl_;
};

}  // namespace talven::httpserver
