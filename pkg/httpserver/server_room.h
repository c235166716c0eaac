// Internal to pkg/httpserver: what a server does at its limits, beside
// Server::Impl, which accepts and tracks the connections. At
// Options::max_connections a client waiting in the listen backlog is let in
// by closing a connection that gives way (room_policy.h), or answered 503
// once room_wait has passed, with at most RoomWait::kMostRefusing such
// answers on their way; and what connections park (unfinished headers and
// trailers, strangers' bodies) is bounded in sum by Options::max_parked_bytes,
// by closing the connections whose requests began the longest ago.
//
// Thread rules: the wait for room runs on loop 0 (the acceptor's thread);
// ChargeParked, PickGiver and Wake are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "pkg/httpserver/conn.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/room_policy.h"
#include "pkg/httpserver/server.h"

namespace talven::httpserver::internal {

class Room {
 public:
  // What the room asks of its server.
  class Host {
   public:
    virtual ~Host() = default;
    // Loop 0: the listener (null once closed).
    virtual tcp::acceptor* Listener() = 0;
    // Loop 0: accepts the next client; there is room.
    virtual void Accept() = 0;
    // Loop 0: accepts the waiting client only to answer it 503, its socket
    // counted by `refusals`; calls Refused once the accept ended.
    virtual void AcceptToRefuse(std::shared_ptr<SocketCount> refusals) = 0;
    // Calls fn for every connection open, under the server's lock: fn must
    // not block.
    virtual void ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) = 0;
  };

  // home: loop 0. sockets: the client sockets open, against the limit.
  Room(const Options& options, std::shared_ptr<IoLoop> home, std::shared_ptr<SocketCount> sockets,
       Host& host);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  bool AtLimit() const;
  // Loop 0: the acceptor is at the limit; it waits for room.
  void WaitForRoom();
  // Loop 0: a client was let into a place: the stretch without room ends.
  void RoomMade();
  // Loop 0: an accept for a refusal ended.
  void Refused();
  // Any thread: a socket closed, or a connection may give way.
  void Wake();
  // Any thread: a connection parks delta bytes more (fewer when negative).
  void ChargeParked(int64_t delta);
  // Any thread: the connection that gives way first, among those that do
  // now; null for none.
  std::shared_ptr<Conn> PickGiver();
  // Stops waking the server (it ends; WebSockets may outlive it).
  void Detach();

 private:
  void OnKnock(boost::system::error_code ec);
  void OnRoom();
  void MakeRoom();
  void NoRoom();
  void WaitUntil(SteadyTime until);
  void EvictParked(int64_t excess);

  const Options& options_;
  const std::shared_ptr<IoLoop> home_;
  const std::shared_ptr<SocketCount> sockets_;
  Host& host_;
  // Loop 0's own: a wait for the next client in the backlog, a close for
  // room in flight, an accept for a refusal in flight, and whether this
  // stretch at the limit was logged.
  bool knock_pending_ = false;
  bool evicting_ = false;
  bool refusing_ = false;
  bool limit_logged_ = false;
  // How long a client waits for room, and the wait for it to pass.
  RoomWait room_wait_;
  std::optional<asio::steady_timer> timer_;
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  // The sockets of clients being answered 503 at the limit: outside the
  // limit, but few.
  std::shared_ptr<SocketCount> refusals_ = std::make_shared<SocketCount>();
  // What connections park, against Options::max_parked_bytes; one look for
  // the oldest holders at a time.
  std::atomic<int64_t> parked_total_{0};
  std::atomic<bool> evicting_parked_{false};
  std::atomic<bool> parked_logged_{false};
};

}  // namespace talven::httpserver::internal
