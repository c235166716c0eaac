// Internal to pkg/httpserver, and the header that pulls in Asio: it is
// included by the server's, the connection's and the WebSocket's sources
// (and their internal headers) alone, never by a public header.
//
// An IoLoop is one I/O thread with its own io_context; every connection
// lives on one loop and all its asynchronous work runs on that thread, so a
// connection's state needs no lock. Time-outs are not timers per operation:
// each loop checks its connections' deadlines every tick (Sweepable) while it
// has any.
// Worker threads reach a connection only by posting to its loop and waiting
// on an OpWait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/httpserver/errors.h"
#include "pkg/httpserver/header_spill.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/websocket.h"

namespace talven::httpserver::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How often each loop checks deadlines; time-outs fire up to this late.
inline constexpr auto kSweepTick = std::chrono::milliseconds(50);

// Something with deadlines, checked on its loop's thread.
class Sweepable {
 public:
  virtual ~Sweepable() = default;
  virtual void Sweep(SteadyTime now) = 0;
};

class IoLoop {
 public:
  // blocks_kept: how many blocks for long headers the loop keeps for reuse
  // (BlockPool).
  explicit IoLoop(size_t blocks_kept = 0);
  ~IoLoop();
  // Starts the loop's thread; ErrThreadStart when the system refuses it.
  Status Start();
  // Lets the thread end once no work is left (sockets closed), waiting at
  // most `grace`, then stops it.
  void Stop(std::chrono::milliseconds grace);
  asio::io_context& context() { return ctx_; }
  bool stopped() const { return stopped_.load(); }
  // Loop thread only. The sweep ticks only while something is watched, so
  // an idle loop sleeps until its next connection.
  void Watch(std::weak_ptr<Sweepable> s);
  // Loop thread only: whether a sweep is due (tests of the idle loop).
  bool sweep_armed() const { return sweep_armed_; }
  // Loop thread only: the blocks it lends its connections' long headers.
  BlockPool& blocks() { return blocks_; }

  template <class F>
  void Post(F&& f) {
    asio::post(ctx_, std::forward<F>(f));
  }

 private:
  void ArmSweep();
  void RunUntilStopped();

  asio::io_context ctx_{1};
  asio::steady_timer sweep_timer_{ctx_};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::weak_ptr<Sweepable>> watched_;
  bool sweep_armed_ = false;  // loop thread only
  BlockPool blocks_;          // loop thread only
  std::atomic<bool> stopped_{false};
  std::atomic<bool> sweeping_{true};
  Mutex done_mu_;
  CondVar done_cv_;
  bool done_ GUARDED_BY(done_mu_) = false;  // the thread's run ended
  std::thread thread_;
};

// A worker's wait for one operation run on a loop. Completes once.
template <class T>
class OpWait {
 public:
  void Complete(Result<T> r) {
    // Notifies under the lock: the waiter may destroy this object as soon
    // as it sees the result.
    MutexLock g(mu_);
    if (result_) return;
    result_.emplace(std::move(r));
    cv_.NotifyOne();
  }
  // Waits for the result; gives up with ErrServerClosed when the loop stops.
  Result<T> Wait(const IoLoop& loop) {
    MutexLock lk(mu_);
    while (!cv_.WaitFor(mu_, std::chrono::milliseconds(200),
                        [&]() REQUIRES(mu_) { return result_.has_value(); })) {
      if (loop.stopped()) return Fail(ErrServerClosed);
    }
    return std::move(*result_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<Result<T>> result_ GUARDED_BY(mu_);
};

struct Unit {};

// The client sockets a server holds open: its connections and the WebSockets
// they became. Shared with each socket's place, so a WebSocket that outlives
// its server still gives its place back. Any thread.
class SocketCount {
 public:
  int open() const { return open_.load(); }
  void Enter() { open_.fetch_add(1); }
  // One socket fewer; wakes the server when it waits for room.
  void Leave();
  // Whether the server waits for room (a socket that closes, or a connection
  // that may make room, wakes it).
  void SetWaiting(bool v) { waiting_.store(v); }
  bool waiting_for_room() const { return waiting_.load(); }
  // Calls the wake when the server waits for room.
  void WakeIfWaiting();
  // What wakes the server; null after it ends.
  void SetWake(std::function<void()> wake);

 private:
  std::atomic<int> open_{0};
  std::atomic<bool> waiting_{false};
  Mutex mu_;
  std::function<void()> wake_ GUARDED_BY(mu_);
};

// One socket's place in its server's count, held by whoever owns the socket
// (a connection, then the WebSocket it became); given back once, by Release
// or on destruction. Move-only; its owner's thread.
class SocketPlace {
 public:
  SocketPlace() = default;
  explicit SocketPlace(std::shared_ptr<SocketCount> count) : count_(std::move(count)) {
    if (count_) count_->Enter();
  }
  ~SocketPlace() { Release(); }
  SocketPlace(SocketPlace&& o) noexcept = default;
  SocketPlace& operator=(SocketPlace&& o) noexcept {
    if (this != &o) {
      Release();
      count_ = std::move(o.count_);
    }
    return *this;
  }
  SocketPlace(const SocketPlace&) = delete;
  SocketPlace& operator=(const SocketPlace&) = delete;

  void Release() {
    if (auto c = std::move(count_)) c->Leave();
  }

 private:
  std::shared_ptr<SocketCount> count_;
};

class Conn;
class WebSocketImpl;

// What a connection needs from its server.
class ConnHost {
 public:
  virtual ~ConnHost() = default;
  virtual const Options& options() const = 0;
  // Counts a request of `client` (its address without port) in progress,
  // from its header on; false past Options::max_requests_per_client. Each
  // true is matched by one LeaveClient. Any thread.
  virtual bool EnterClient(const std::string& client) = 0;
  virtual void LeaveClient(const std::string& client) = 0;
  // Counts a handler running; false past Options::max_requests. Each true
  // is matched by one LeaveWorker. Any thread.
  virtual bool EnterWorker() = 0;
  virtual void LeaveWorker() = 0;
  // Hands task to a worker thread; ErrThreadStart when none could be had
  // (the task is dropped).
  virtual Status RunHandler(std::function<void()> task) = 0;
  virtual bool shutting_down() const = 0;
  // The connection may now give way (room_policy.h): a server that waits
  // for room at its connection limit may close it. Any thread.
  virtual void ConnMayMakeRoom() = 0;
  // The connection parks delta bytes more (fewer when negative) in an
  // unfinished header or trailer: past Options::max_parked_bytes in sum,
  // the oldest holders are closed. Any thread.
  virtual void ChargeParked(int64_t delta) = 0;
  // The connection ended, or went over to a WebSocket.
  virtual void ConnDone(Conn* c) = 0;
  virtual void TrackWebSocket(const std::shared_ptr<WebSocketImpl>& ws) = 0;
};

// websocket.cpp
std::shared_ptr<WebSocketImpl> NewWebSocket(std::shared_ptr<IoLoop> loop, tcp::socket sock,
                                            std::string remote_addr, const WebSocketOptions& o,
                                            SocketPlace place);
// Answers the handshake of r (loop thread); `done` runs on the loop thread.
void AcceptWebSocket(const std::shared_ptr<WebSocketImpl>& ws, const Request& r,
                     const Headers& extra, std::function<void(Status)> done);
void AbortWebSocket(const std::shared_ptr<WebSocketImpl>& ws);  // any thread

std::string EndpointString(const tcp::endpoint& ep);

}  // namespace talven::httpserver::internal
