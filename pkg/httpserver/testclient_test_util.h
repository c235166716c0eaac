// Test-only helpers for pkg/httpserver's tests: a raw HTTP/1.1 client over a
// plain socket (so tests see exactly the bytes the server sends), a minimal
// RFC 6455 client, and a server run on 127.0.0.1 for the length of a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/httpserver/headers.h"
#include "pkg/httpserver/server.h"

namespace talven::httpserver::testing {

// A ceiling on a test's waits for the server: far above any need, so that
// a test whose server misbehaves fails rather than hangs.
inline constexpr auto kWaitCeiling = std::chrono::seconds(60);

// The value of a promise kept by the server's side, or nothing past the
// ceiling.
template <class T>
std::optional<T> WithinCeiling(std::future<T> f) {
  if (f.wait_for(kWaitCeiling) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// A one-shot signal between a handler and the test. A handler's wait ends
// at the signal or when its request ends (the server closes its connection
// when a test ends, failed or not); the test's wait at the signal or the
// ceiling. So a test that fails before it fires a signal still ends.
class Signal {
 public:
  void Fire();
  // The test's side: false past the ceiling.
  [[nodiscard]] bool Wait();
  // A handler's side: false when its request ended first.
  bool Wait(const Context& request);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// Requests whose handler calls Arrive wait there until Release; the test
// waits until n of them have arrived. Release lets go of those held so far;
// later ones are held again until the next Release, the end of the object,
// or the end of their request (the server's close when a test ends).
class HeldRequests {
 public:
  HeldRequests() = default;
  ~HeldRequests();
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;

  void Arrive(const Context& request);
  bool WaitHeld(int n);
  void Release();
  // A handler that holds requests for /hold here and answers every request
  // with its path.
  Handler HoldOrEchoPath();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int held_ = 0;
  int released_ = 0;
  bool ended_ = false;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  // Connects to 127.0.0.1:port from the loopback address `from`; a
  // receive_buffer above 0 makes the socket's receive buffer that small (a
  // client that reads slowly).
  explicit Client(int port, const char* from = "127.0.0.1", int receive_buffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  void ShutdownWrite();
  void Close();
  // Reads one whole response (Content-Length, chunked or until close).
  std::optional<Response> ReadResponse(bool head_request = false);
  // Reads the status line and headers only; then ReadChunk for a chunked body.
  std::optional<Response> ReadHead();
  // The next chunk of a chunked body; "" for the last one, nothing on error.
  std::optional<std::string> ReadChunk();
  // Exactly n bytes, or nothing when the connection ended first.
  std::optional<std::string> ReadExactly(size_t n);
  // Reads until the server closes; true on an end of stream or a reset.
  bool WaitClosed();
  int local_port() const;
  // Bytes the server sent that wait in this client's socket, unread.
  int Available() const;
  // Whether a byte comes within `wait`, read nothing of it.
  bool Readable(std::chrono::milliseconds wait) const;
  // The server's end of this connection, as /proc/net/tcp shows it: the
  // bytes this client sent that the server has not read yet, whether it is
  // still open both ways, and whether the server's process still holds it
  // (a socket the server only half-closed, lingering, is held); nothing
  // when not found.
  struct ServerEnd {
    int64_t unread = 0;
    bool open = false;
    bool held = false;
  };
  std::optional<ServerEnd> Server() const;
  std::optional<int64_t> UnreadByServer() const;
  // True once the server closed its end (seen without reading).
  bool ServerClosed() const;
  // True once the server's process let go of its end (closed, not only
  // half-closed).
  bool ServerReleased() const;
  // Closes this end and waits until the server let go of its own; false
  // past the ceiling.
  [[nodiscard]] bool CloseAndAwaitRelease();

 private:
  bool Fill();
  std::optional<std::string> ReadLine();

  int fd_ = -1;
  int port_ = 0;
  int local_port_ = 0;
  std::string buf_;
};

// GET-style one-shot request on a fresh connection.
std::optional<Response> Do(int port, const std::string& method, const std::string& target,
                           const std::string& body = "", const std::string& extra_headers = "");

// A minimal WebSocket client: handshake, masked frames out, frames in.
class WsClient {
 public:
  struct Frame {
    int opcode = 0;
    bool fin = true;
    std::string payload;
  };
  explicit WsClient(int port) : c_(port) {}
  // Sends the upgrade request; returns the server's response (status 101 on
  // success, with the accept key checked).
  std::optional<Response> Handshake(const std::string& target, const std::string& extra = "");
  bool SendFrame(int opcode, std::string_view payload, bool fin = true);
  std::optional<Frame> ReadFrame();
  Client& raw() { return c_; }

 private:
  Client c_;
};

// A Server on 127.0.0.1 with a port of its own, serving on a thread until
// the object ends (abruptly; tests of graceful shutdown call Shutdown first).
class TestServer {
 public:
  explicit TestServer(Handler h, Options o = {});
  ~TestServer();
  int port() const { return port_; }
  Server& server() { return *server_; }
  // Waits for Serve to return (after Shutdown or Close began).
  void JoinServe();

 private:
  std::unique_ptr<Server> server_;
  std::thread serve_;
  int port_ = 0;
};

}  // namespace talven::httpserver::testing
