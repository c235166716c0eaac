// What the server does at its limits: at Options::max_connections a client
// waiting in the listen backlog is let in by closing a connection that gives
// way (room_policy.h), or answered 503 once room_wait has passed; and what
// connections park in unfinished headers and trailers is bounded in sum by
// closing the oldest holders.
#include <poll.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/httpserver/server_impl.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver {

using namespace internal;

bool Server::Impl::AtConnectionLimit() const {
  return options_.max_connections > 0 && sockets_->open() >= options_.max_connections;
}

// Loop 0: the acceptor stops until a socket closes. When a client waits in
// the listen backlog, a connection that gives way is closed to let it in;
// with none, the client waits until one may, or room_wait passes.
// Connections are never closed ahead of a client that needs the room.
void Server::Impl::WaitForRoom() {
  sockets_->SetWaiting(true);
  // A socket that closed before the flag was up woke no one.
  if (!AtConnectionLimit()) {
    sockets_->SetWaiting(false);
    return Accept();
  }
  if (!limit_logged_) {
    limit_logged_ = true;
    logger::Default()->Warn("http: connection limit reached, closing idle connections", "addr",
                            options_.addr, "limit", options_.max_connections);
  }
  if (knock_pending_) return;
  knock_pending_ = true;
  acceptor_->async_wait(tcp::acceptor::wait_read, [this](error_code ec) { OnKnock(ec); });
}

// Loop 0: a client waits in the backlog.
void Server::Impl::OnKnock(error_code ec) {
  knock_pending_ = false;
  if (ec || !sockets_->waiting_for_room() || !acceptor_->is_open()) return;
  if (!AtConnectionLimit()) {
    sockets_->SetWaiting(false);
    return Accept();
  }
  // The wait may have ended for a client accepted since: no one to make
  // room for then.
  pollfd backlog{.fd = acceptor_->native_handle(), .events = POLLIN, .revents = 0};
  if (::poll(&backlog, 1, 0) != 1) return WaitForRoom();
  if (!evicting_) MakeRoom();
}

// Loop 0, woken by a socket that closed or a connection that may give way.
void Server::Impl::OnRoom() {
  if (!sockets_->waiting_for_room()) return;
  sockets_->SetWaiting(false);
  refusals_->SetWaiting(false);
  Accept();
}

void Server::Impl::MakeRoom() {
  std::shared_ptr<Conn> giver = PickGiver();
  if (giver == nullptr) return NoRoom();
  evicting_ = true;
  // Its own loop decides again, as it may have turned busy meanwhile. One
  // that closes frees a place, which wakes the acceptor; the client let in
  // then ends the stretch without room. Either way, while the acceptor
  // still waits, it looks again.
  giver->loop().Post([this, c = std::move(giver), home = loops_[0]] {
    (void)c->CloseForRoom();
    home->Post([this] {
      evicting_ = false;
      if (sockets_->waiting_for_room()) WaitForRoom();
    });
  });
}

// The connection that gives way first (room_policy.h), among those that do
// now. Any thread.
std::shared_ptr<Conn> Server::Impl::PickGiver() const {
  std::shared_ptr<Conn> best;
  int64_t best_packed = 0;
  const SteadyTime now = SteadyClock::now();
  MutexLock g(mu_);
  for (const auto& [raw, conn] : conns_) {
    const int64_t packed = conn->give_way();
    std::optional<GiveWay> way = GiveWay::Unpack(packed);
    if (!way || way->since > now) continue;
    if (best == nullptr || packed < best_packed) {
      best = conn;
      best_packed = packed;
    }
  }
  return best;
}

// Loop 0: a client waits and no connection gives way.
void Server::Impl::NoRoom() {
  const int refusing = refusals_->open() + (refusing_ ? 1 : 0);
  const RoomWait::Step step = room_wait_.NoRoom(SteadyClock::now(), refusing);
  switch (step.kind) {
    case RoomWait::Step::kRefuse:
      return RefuseOne();
    case RoomWait::Step::kHoldRefusals:
      // A refused client's socket that closes wakes the acceptor.
      refusals_->SetWaiting(true);
      if (refusals_->open() < RoomWait::kMostRefusing && !refusing_) OnRoom();
      return;
    case RoomWait::Step::kWaitUntil:
      return WaitForRoomUntil(step.until);
  }
}

// Loop 0: looks again at `until`, unless room comes first.
void Server::Impl::WaitForRoomUntil(SteadyTime until) {
  if (room_timer_armed_) return;
  room_timer_armed_ = true;
  if (!room_timer_) room_timer_.emplace(loops_[0]->context());
  room_timer_->expires_at(until);
  room_timer_->async_wait([this, generation = room_timer_generation_](error_code ec) {
    if (ec || generation != room_timer_generation_) return;
    room_timer_armed_ = false;
    if (!sockets_->waiting_for_room() || evicting_ || refusing_ || knock_pending_) return;
    OnKnock({});
  });
}

// Loop 0: a client was let into a place; the stretch without room is over.
void Server::Impl::RoomMade() {
  room_wait_.RoomMade();
  if (!room_timer_armed_) return;
  room_timer_armed_ = false;
  ++room_timer_generation_;  // its wait, cancelled, finds itself stale
  room_timer_->cancel();
}

// Loop 0: accepts the waiting client only to answer it 503. Such sockets
// are few at a time (each lives for its answer and a short linger).
void Server::Impl::RefuseOne() {
  if (refusing_) return;
  refusing_ = true;
  size_t index = next_loop_++ % loops_.size();
  acceptor_->async_accept(loops_[index]->context(), [this, index](error_code ec, tcp::socket s) {
    OnRefusedAccept(ec, std::move(s), index);
  });
}

void Server::Impl::OnRefusedAccept(error_code ec, tcp::socket sock, size_t loop_index) {
  refusing_ = false;
  if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
  if (ec) return AcceptFailed(ec);  // its retry waits for room again
  auto loop = loops_[loop_index];
  auto conn = std::make_shared<Conn>(*this, loop, std::move(sock), SocketPlace(refusals_));
  if (Track(conn)) loop->Post([conn] { conn->StartRefused(); });
  if (sockets_->waiting_for_room()) WaitForRoom();
}

// ---------------------------------------------------------------- parked bytes

// Any thread: a connection parks delta bytes more (or fewer) in an
// unfinished header or trailer. Past the budget the oldest holders are
// closed: a client that honestly sends a large header sends it at once and
// is the newest, while a crowd parking headers it never finishes ages.
void Server::Impl::ChargeParked(int64_t delta) {
  const int64_t total = parked_total_.fetch_add(delta) + delta;
  const int64_t budget = options_.max_parked_bytes;
  if (delta < 0 && total <= budget / 2 && parked_logged_.load()) parked_logged_.store(false);
  if (delta <= 0 || budget <= 0 || total <= budget) return;
  if (evicting_parked_.exchange(true)) return;
  EvictParked(total - budget);
  evicting_parked_.store(false);
}

void Server::Impl::EvictParked(int64_t excess) {
  std::vector<std::pair<int64_t, std::shared_ptr<Conn>>> holders;
  {
    MutexLock g(mu_);
    for (const auto& [raw, conn] : conns_) {
      if (conn->parked() > 0) holders.emplace_back(conn->parked_since(), conn);
    }
  }
  std::sort(holders.begin(), holders.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!parked_logged_.exchange(true)) {
    logger::Default()->Warn("http: unfinished headers over their budget, closing the oldest",
                            "addr", options_.addr, "budget", options_.max_parked_bytes);
  }
  for (auto& [since, conn] : holders) {
    if (excess <= 0) break;
    excess -= conn->parked();
    conn->loop().Post([c = std::move(conn)] { c->CloseForParking(); });
  }
}

}  // namespace talven::httpserver
