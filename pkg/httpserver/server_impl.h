// Internal to pkg/httpserver: the server behind Server's face (server.cpp):
// the listener, the connections it tracks, admission and the stop. What it
// does at its limits (who gives way, the wait and its 503, the budget for
// what connections park) is its Room (server_room.h). Includes Asio through
// io_internal.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/retry.h"
#include "pkg/httpserver/conn.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/server_room.h"
#include "pkg/httpserver/worker_pool.h"

namespace talven::httpserver {

using internal::asio::ip::tcp;

struct Server::Impl final : public internal::ConnHost, public internal::Room::Host {
  using error_code = boost::system::error_code;
  using Conn = internal::Conn;

  explicit Impl(Options o);
  ~Impl() override;

  // ConnHost.
  const Options& options() const override { return options_; }
  bool EnterClient(const std::string& client) override;
  void LeaveClient(const std::string& client) override;
  bool EnterWorker() override;
  void LeaveWorker() override;
  Status RunHandler(std::function<void()> task) override {
    return workers_.Submit(std::move(task));
  }
  bool shutting_down() const override { return shutting_down_.load(); }
  void ConnMayMakeRoom() override { room_->Wake(); }
  void ChargeParked(int64_t delta) override { room_->ChargeParked(delta); }
  void ConnDone(Conn* c) override;
  void TrackWebSocket(const std::shared_ptr<internal::WebSocketImpl>& ws) override;

  // Room::Host (loop 0 but for ForEachConn).
  tcp::acceptor* Listener() override { return acceptor_ ? &*acceptor_ : nullptr; }
  void Accept() override;
  void AcceptToRefuse(std::shared_ptr<internal::SocketCount> refusals) override;
  void ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) override;

  // server.cpp
  Status Listen();
  Status Serve();
  Status Shutdown(const Context& ctx);
  void Close();
  Status StartLoops();
  void OnAccept(error_code ec, tcp::socket sock, size_t loop_index);
  void OnRefusedAccept(error_code ec, tcp::socket sock, size_t loop_index,
                       std::shared_ptr<internal::SocketCount> refusals);
  void AcceptFailed(error_code ec);
  bool Track(const std::shared_ptr<Conn>& conn);
  void CloseAcceptor();

  Options options_;
  std::vector<std::shared_ptr<internal::IoLoop>> loops_;
  internal::WorkerPool workers_;
  std::optional<tcp::acceptor> acceptor_;
  tcp::endpoint bound_ GUARDED_BY(mu_);
  size_t next_loop_ = 0;
  // The accept back-off (loop 0's thread only): failed accepts in a row and
  // the wait before the next try.
  static constexpr Backoff kAcceptBackoff{};  // 5 ms doubling to 1 s
  int64_t accept_retries_ = 0;
  Duration accept_wait_ = kAcceptBackoff.first;
  // The client sockets open, against Options::max_connections, and what
  // the server does at its limits.
  std::shared_ptr<internal::SocketCount> sockets_ = std::make_shared<internal::SocketCount>();
  std::unique_ptr<internal::Room> room_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> loops_started_{false};

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool listening_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<internal::WebSocketImpl>> websockets_ GUARDED_BY(mu_);

  Mutex admit_mu_;
  int handlers_ GUARDED_BY(admit_mu_) = 0;  // handlers running
  // Clients with requests in progress.
  std::unordered_map<std::string, int> by_client_ GUARDED_BY(admit_mu_);
};

}  // namespace talven::httpserver
