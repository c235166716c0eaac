// Internal to pkg/httpserver: the server behind Server's face. server.cpp
// holds the listener, admission and the stop; server_room.cpp what it does
// at the connection limit (who gives way, the wait and its 503, the budget
// for parked headers). Includes Asio through io_internal.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "pkg/base/mutex.h"
#include "pkg/base/retry.h"
#include "pkg/httpserver/conn.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/room_policy.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/worker_pool.h"

namespace talven::httpserver {

using internal::asio::ip::tcp;

struct Server::Impl final : public internal::ConnHost {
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
  void ConnMayMakeRoom() override { sockets_->WakeIfWaiting(); }
  void ChargeParked(int64_t delta) override;
  void ConnDone(Conn* c) override;
  void TrackWebSocket(const std::shared_ptr<internal::WebSocketImpl>& ws) override;

  // server.cpp
  Status Listen();
  Status Serve();
  Status Shutdown(const Context& ctx);
  void Close();
  Status StartLoops();
  void Accept();
  void OnAccept(error_code ec, tcp::socket sock, size_t loop_index);
  void AcceptFailed(error_code ec);
  bool Track(const std::shared_ptr<Conn>& conn);
  void CloseAcceptor();

  // server_room.cpp (loop 0 unless said otherwise)
  bool AtConnectionLimit() const;
  void WaitForRoom();
  void OnKnock(error_code ec);
  void OnRoom();
  void MakeRoom();
  std::shared_ptr<Conn> PickGiver() const;  // any thread
  void NoRoom();
  void WaitForRoomUntil(SteadyTime until);
  void RoomMade();
  void RefuseOne();
  void OnRefusedAccept(error_code ec, tcp::socket sock, size_t loop_index);
  void EvictParked(int64_t excess);  // any thread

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
  // The client sockets open, against Options::max_connections. At the limit
  // the acceptor waits for room (loop 0's thread only: a wait for the next
  // client in the backlog, a close for room in flight, and whether this
  // stretch at the limit was logged).
  std::shared_ptr<internal::SocketCount> sockets_ = std::make_shared<internal::SocketCount>();
  bool knock_pending_ = false;
  bool evicting_ = false;
  bool limit_logged_ = false;
  // How long a client waits for room (loop 0), and the wait for it to pass.
  internal::RoomWait room_wait_;
  std::optional<internal::asio::steady_timer> room_timer_;
  bool room_timer_armed_ = false;
  uint64_t room_timer_generation_ = 0;
  bool refusing_ = false;  // an accept for a refusal is in flight
  // The sockets of clients being answered 503 at the limit: outside the
  // limit, but few.
  std::shared_ptr<internal::SocketCount> refusals_ = std::make_shared<internal::SocketCount>();
  // What connections park in unfinished headers and trailers, against
  // Options::max_parked_bytes; one look for the oldest holders at a time.
  std::atomic<int64_t> parked_total_{0};
  std::atomic<bool> evicting_parked_{false};
  std::atomic<bool> parked_logged_{false};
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
