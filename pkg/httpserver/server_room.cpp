// See server_room.h.
#include "pkg/httpserver/server_room.h"

#include <poll.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/logger/logger.h"

namespace talven::httpserver::internal {

using error_code = boost::system::error_code;

Room::Room(const Options& options, std::shared_ptr<IoLoop> home,
           std::shared_ptr<SocketCount> sockets, Host& host)
    : options_(options),
      home_(std::move(home)),
      sockets_(std::move(sockets)),
      host_(host),
      room_wait_(options.room_wait) {
  // A socket that closes, or a connection that may give way, while the
  // acceptor waits for room wakes it on its own thread.
  auto wake = [this, home = home_] { home->Post([this] { OnRoom(); }); };
  sockets_->SetWake(wake);
  refusals_->SetWake(wake);
}

Room::~Room() { Detach(); }

void Room::Detach() {
  sockets_->SetWake(nullptr);
  refusals_->SetWake(nullptr);
}

bool Room::AtLimit() const {
  return options_.max_connections > 0 && sockets_->open() >= options_.max_connections;
}

void Room::Wake() { sockets_->WakeIfWaiting(); }

// ---------------------------------------------------------------- the wait for room

// Loop 0: the acceptor stops until a socket closes. When a client waits in
// the listen backlog, a connection that gives way is closed to let it in;
// with none, the client waits until one may, or room_wait passes.
// Connections are never closed ahead of a client that needs the room.
void Room::WaitForRoom() {
  sockets_->SetWaiting(true);
  // A socket that closed before the flag was up woke no one.
  if (!AtLimit()) {
    sockets_->SetWaiting(false);
    return host_.Accept();
  }
  if (!limit_logged_) {
    limit_logged_ = true;
    logger::Default()->Warn(
        "http: connection limit reached, clients wait for a connection that "
        "gives way",
        "addr", options_.addr, "limit", options_.max_connections);
  }
  tcp::acceptor* acceptor = host_.Listener();
  if (knock_pending_ || acceptor == nullptr) return;
  knock_pending_ = true;
  acceptor->async_wait(tcp::acceptor::wait_read, [this](error_code ec) { OnKnock(ec); });
}

// Loop 0: a client waits in the backlog.
void Room::OnKnock(error_code ec) {
  knock_pending_ = false;
  tcp::acceptor* acceptor = host_.Listener();
  if (ec || !sockets_->waiting_for_room() || acceptor == nullptr || !acceptor->is_open()) return;
  if (!AtLimit()) {
    sockets_->SetWaiting(false);
    return host_.Accept();
  }
  // The wait may have ended for a client accepted since: no one to make
  // room for then.
  pollfd backlog{.fd = acceptor->native_handle(), .events = POLLIN, .revents = 0};
  if (::poll(&backlog, 1, 0) != 1) return WaitForRoom();
  if (!evicting_) MakeRoom();
}

// Loop 0, woken by a socket that closed or a connection that may give way.
void Room::OnRoom() {
  if (!sockets_->waiting_for_room()) return;
  sockets_->SetWaiting(false);
  refusals_->SetWaiting(false);
  host_.Accept();
}

void Room::MakeRoom() {
  std::shared_ptr<Conn> giver = PickGiver();
  if (giver == nullptr) return NoRoom();
  evicting_ = true;
  // Its own loop decides again, as it may have turned busy meanwhile. One
  // that closes frees a place, which wakes the acceptor; the client let in
  // then ends the stretch without room. Either way, while the acceptor
  // still waits, it looks again.
  giver->loop().Post([this, c = std::move(giver), home = home_] {
    (void)c->CloseForRoom();
    home->Post([this] {
      evicting_ = false;
      if (sockets_->waiting_for_room()) WaitForRoom();
    });
  });
}

std::shared_ptr<Conn> Room::PickGiver() {
  std::shared_ptr<Conn> best;
  int64_t best_packed = 0;
  const SteadyTime now = SteadyClock::now();
  host_.ForEachConn([&](const std::shared_ptr<Conn>& conn) {
    const int64_t packed = conn->give_way();
    std::optional<GiveWay> way = GiveWay::Unpack(packed);
    if (!way || way->since > now) return;
    if (best == nullptr || packed < best_packed) {
      best = conn;
      best_packed = packed;
    }
  });
  return best;
}

// Loop 0: a client waits and no connection gives way.
void Room::NoRoom() {
  const int refusing = refusals_->open() + (refusing_ ? 1 : 0);
  const RoomWait::Step step = room_wait_.NoRoom(SteadyClock::now(), refusing);
  switch (step.kind) {
    case RoomWait::Step::kRefuse:
      if (refusing_) return;
      refusing_ = true;
      return host_.AcceptToRefuse(refusals_);
    case RoomWait::Step::kHoldRefusals:
      // A refused client's socket that closes wakes the acceptor.
      refusals_->SetWaiting(true);
      if (refusals_->open() < RoomWait::kMostRefusing && !refusing_) OnRoom();
      return;
    case RoomWait::Step::kWaitUntil:
      return WaitUntil(step.until);
  }
}

// Loop 0: looks again at `until`, unless room comes first.
void Room::WaitUntil(SteadyTime until) {
  if (timer_armed_) return;
  timer_armed_ = true;
  if (!timer_) timer_.emplace(home_->context());
  timer_->expires_at(until);
  timer_->async_wait([this, generation = timer_generation_](error_code ec) {
    if (ec || generation != timer_generation_) return;
    timer_armed_ = false;
    if (!sockets_->waiting_for_room() || evicting_ || refusing_ || knock_pending_) return;
    OnKnock({});
  });
}

void Room::RoomMade() {
  if (limit_logged_ && sockets_->open() <= options_.max_connections / 2) limit_logged_ = false;
  room_wait_.RoomMade();
  if (!timer_armed_) return;
  timer_armed_ = false;
  ++timer_generation_;  // its wait, cancelled, finds itself stale
  timer_->cancel();
}

void Room::Refused() { refusing_ = false; }

// ---------------------------------------------------------------- parked bytes

// Past the budget the oldest holders are closed: a client that honestly
// sends a large header sends it at once and is the newest, while a crowd
// parking headers or bodies it never finishes ages.
void Room::ChargeParked(int64_t delta) {
  const int64_t total = parked_total_.fetch_add(delta) + delta;
  const int64_t budget = options_.max_parked_bytes;
  if (delta < 0 && total <= budget / 2 && parked_logged_.load()) parked_logged_.store(false);
  if (delta <= 0 || budget <= 0 || total <= budget) return;
  if (evicting_parked_.exchange(true)) return;
  EvictParked(total - budget);
  evicting_parked_.store(false);
}

void Room::EvictParked(int64_t excess) {
  std::vector<std::pair<int64_t, std::shared_ptr<Conn>>> holders;
  host_.ForEachConn([&](const std::shared_ptr<Conn>& conn) {
    if (conn->parked() > 0) holders.emplace_back(conn->parked_since(), conn);
  });
  std::sort(holders.begin(), holders.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!parked_logged_.exchange(true)) {
    logger::Default()->Warn("http: parked bytes over their budget, closing the oldest holders",
                            "addr", options_.addr, "budget", options_.max_parked_bytes);
  }
  for (auto& [since, conn] : holders) {
    if (excess <= 0) break;
    excess -= conn->parked();
    conn->loop().Post([c = std::move(conn)] { c->CloseForParking(); });
  }
}

}  // namespace talven::httpserver::internal
