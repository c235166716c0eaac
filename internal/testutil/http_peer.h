// HttpPeer: a scriptable HTTP/1.1 server on 127.0.0.1 (ephemeral port) for
// tests of HTTP clients. Each request is answered by the next pushed
// PeerResponse, else by the handler, else with 404. An answer can be sent
// whole, as timed pieces (chunked unless it sets Content-Length), as
// server-sent events, or held open until Release(). Pieces that neither wait
// nor are made at their sending go out in one write with what precedes them
// (the head included): a client meets no pause the script did not ask for.
// Every request is logged (method, target, headers, body) and can be awaited
// without sleeping.
//
// One thread accepts, one thread serves each connection (keep-alive is
// honoured). All methods are safe from any thread; the destructor releases
// every hold, closes every connection and joins the threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/times.h"

namespace talven::testutil {

using PeerHeaders = std::vector<std::pair<std::string, std::string>>;

struct PeerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // after "?", or ""
  PeerHeaders headers;
  std::string body;  // decoded when it came chunked
  bool chunked = false;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One piece of a body sent piece by piece.
struct PeerPiece {
  std::string data;
  Duration delay{0};  // waited before sending
  bool hold = false;  // wait for Release() (or the client leaving) before sending
  // When set, called just before sending to make the data (e.g. a time stamp).
  std::function<std::string()> make;
};

struct PeerResponse {
  int status = 200;
  PeerHeaders headers;
  std::string body;               // sent whole with Content-Length when pieces is empty
  std::vector<PeerPiece> pieces;  // else sent in order, chunked unless headers set Content-Length
  bool hold_head = false;         // wait for Release() before sending anything
  bool hold_end = false;          // after the last piece, wait before ending the body
  bool close = false;             // close the connection after this answer

  static PeerResponse Text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static PeerResponse JSON(int status, std::string body);
  // An event stream: one piece "data: <d>\n\n" per item.
  static PeerResponse SSE(const std::vector<std::string>& data);
};

class HttpPeer {
 public:
  using Handler = std::function<PeerResponse(const PeerRequest&)>;

  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  int port() const { return port_; }

  // Queues the answer to the next request without one.
  void Push(PeerResponse r);
  // Answers requests once the queue is empty.
  void SetHandler(Handler h);

  std::vector<PeerRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests arrived; false after the timeout.
  bool WaitRequests(size_t n, Duration timeout = std::chrono::seconds(10)) const;

  // Lets every hold go, now and from now on.
  void Release();

  // Closes the listener and every connection and joins the peer's threads, so
  // no handler runs afterwards. A fixture whose handler captures `this` calls
  // it first in TearDown. Idempotent; the destructor calls it too.
  void Stop();

  // Connections accepted so far, and those the client closed.
  size_t Connections() const;
  size_t ClosedByClient() const;
  // Waits until the client closed at least n connections.
  bool WaitClosedByClient(size_t n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  enum class Wake { kReady, kReleased, kClientGone, kStopping };

  void AcceptLoop();
  void Serve(int fd);
  bool ReadRequest(int fd, std::string* buf, PeerRequest* req);
  PeerResponse Answer(const PeerRequest& req);
  bool SendAnswer(int fd, const PeerRequest& req, const PeerResponse& resp);
  // Waits for a hold (until released) or a delay; tells what ended the wait.
  Wake WaitFor(int fd, bool hold, Duration delay);
  void NoteClosedByClient();

  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};     // closed to stop every wait
  int release_pipe_[2] = {-1, -1};  // closed to release every hold

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<PeerResponse> queue_;
  Handler handler_;
  std::vector<PeerRequest> log_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  size_t connections_ = 0;
  size_t closed_by_client_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace talven::testutil
