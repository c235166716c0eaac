// The listener, the I/O loops and the bookkeeping of connections. The
// per-connection protocol is in conn.cpp, WebSockets in websocket.cpp.
#include "pkg/httpserver/server.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "pkg/base/mutex.h"
#include "pkg/base/retry.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/worker_pool.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver {

using namespace internal;
using error_code = boost::system::error_code;

// ---------------------------------------------------------------- IoLoop

namespace internal {

IoLoop::IoLoop() = default;

IoLoop::~IoLoop() { Stop(std::chrono::milliseconds(0)); }

Status IoLoop::Start() {
  guard_.emplace(ctx_.get_executor());
  auto t = StartThread("http i/o", [this] {
    RunUntilStopped();
    MutexLock g(done_mu_);
    done_ = true;
    done_cv_.NotifyAll();
  });
  if (!t) {
    guard_.reset();
    stopped_.store(true);  // nothing will run here: waits on this loop give up
    return Fail(t.error());
  }
  thread_ = std::move(*t);
  return OK();
}

// Connections turn what their reads throw into an answer and a close; this
// is the last guard, for anything else: the loop logs it and runs on, so one
// request never ends the server.
void IoLoop::RunUntilStopped() {
  for (;;) {
    try {
      ctx_.run();
      return;
    } catch (const std::exception& e) {
      logger::Default()->Error("http: i/o thread caught an exception", "error", e.what());
    } catch (...) {
      logger::Default()->Error("http: i/o thread caught an exception", "error",
                               "unknown exception");
    }
  }
}

void IoLoop::Watch(std::weak_ptr<Sweepable> s) {
  watched_.push_back(std::move(s));
  if (!sweep_armed_ && sweeping_.load()) ArmSweep();
}

void IoLoop::ArmSweep() {
  sweep_armed_ = true;
  sweep_timer_.expires_after(kSweepTick);
  sweep_timer_.async_wait([this](error_code ec) {
    if (ec || !sweeping_.load()) {
      sweep_armed_ = false;
      return;
    }
    SteadyTime now = SteadyClock::now();
    std::erase_if(watched_, [now](std::weak_ptr<Sweepable>& w) {
      auto s = w.lock();
      if (!s) return true;
      s->Sweep(now);
      return false;
    });
    if (watched_.empty()) {
      sweep_armed_ = false;
      return;
    }
    ArmSweep();
  });
}

void IoLoop::Stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) {
    stopped_.store(true);
    return;
  }
  sweeping_.store(false);
  asio::post(ctx_, [this] {
    error_code ec;
    sweep_timer_.cancel(ec);
    watched_.clear();
  });
  guard_.reset();
  {
    MutexLock lk(done_mu_);
    done_cv_.WaitFor(done_mu_, grace, [&]() REQUIRES(done_mu_) { return done_; });
  }
  stopped_.store(true);
  ctx_.stop();
  thread_.join();
}

void SocketCount::Leave() {
  open_.fetch_sub(1);
  WakeIfWaiting();
}

void SocketCount::WakeIfWaiting() {
  if (!waiting_.load()) return;
  MutexLock g(mu_);
  if (wake_) wake_();
}

void SocketCount::SetWake(std::function<void()> wake) {
  MutexLock g(mu_);
  wake_ = std::move(wake);
}

std::string EndpointString(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace internal

// ---------------------------------------------------------------- Server::Impl

struct Server::Impl final : public ConnHost {
  explicit Impl(Options o);
  ~Impl() override;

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
  void ConnDone(Conn* c) override;
  void TrackWebSocket(const std::shared_ptr<WebSocketImpl>& ws) override;

  Status Listen();
  Status Serve();
  Status Shutdown(const Context& ctx);
  void Close();
  Status StartLoops();
  void Accept();
  void OnAccept(error_code ec, tcp::socket sock, size_t loop_index);
  bool AtConnectionLimit() const;
  void WaitForRoom();
  void OnKnock(error_code ec);
  void OnRoom();
  void MakeRoom();
  std::shared_ptr<Conn> PickSpare() const;
  void NoRoom();
  void RoomFound();
  void RefuseOne();
  void OnRefusedAccept(error_code ec, tcp::socket sock, size_t loop_index);
  void AcceptFailed(error_code ec);
  bool Track(const std::shared_ptr<Conn>& conn);
  void CloseAcceptor();

  Options options_;
  std::vector<std::shared_ptr<IoLoop>> loops_;
  WorkerPool workers_;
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
  // client in the backlog, an eviction in flight, and whether this stretch
  // at the limit was logged).
  std::shared_ptr<SocketCount> sockets_ = std::make_shared<SocketCount>();
  bool knock_pending_ = false;
  bool evicting_ = false;
  bool limit_logged_ = false;
  // Since when clients have found no connection that may make room (unset
  // while there is room), and the wait for room_wait to pass.
  std::optional<SteadyTime> short_since_;
  std::optional<asio::steady_timer> room_timer_;
  bool room_timer_armed_ = false;
  uint64_t room_timer_generation_ = 0;
  bool refusing_ = false;  // an accept for a refusal is in flight
  // The sockets of clients being answered 503 at the limit: outside the
  // limit, but few.
  std::shared_ptr<SocketCount> refusals_ = std::make_shared<SocketCount>();
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> loops_started_{false};

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool listening_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<WebSocketImpl>> websockets_ GUARDED_BY(mu_);

  Mutex admit_mu_;
  int handlers_ GUARDED_BY(admit_mu_) = 0;  // handlers running
  // Clients with requests in progress.
  std::unordered_map<std::string, int> by_client_ GUARDED_BY(admit_mu_);
};

Server::Impl::Impl(Options o) : options_(std::move(o)), workers_(options_.max_requests) {
  int n = options_.io_threads;
  if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
  for (int i = 0; i < n; ++i) loops_.push_back(std::make_shared<IoLoop>());
  if (!options_.handler) options_.handler = [](ResponseWriter& w, Request& r) { NotFound(w, r); };
  // A socket that closes, or a connection that may make room, while the
  // acceptor waits for room wakes it on its own thread.
  sockets_->SetWake([this, home = loops_[0]] { home->Post([this] { OnRoom(); }); });
  refusals_->SetWake([this, home = loops_[0]] { home->Post([this] { OnRoom(); }); });
}

Server::Impl::~Impl() {
  sockets_->SetWake(nullptr);  // WebSockets may outlive the server
  refusals_->SetWake(nullptr);
  Close();
  workers_.Stop();
  for (auto& loop : loops_) loop->Stop(std::chrono::milliseconds(2000));
  MutexLock g(mu_);
  conns_.clear();
}

namespace {

Result<tcp::endpoint> ResolveListenAddr(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Fail(Errorf("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = 0;
  auto [p, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail(Errorf("listen tcp {}: invalid port", addr));
  }
  if (host.find('\0') != std::string::npos) {
    // The address parser would read the host only up to the NUL.
    return Fail(Errorf("listen tcp {}: the host holds a NUL byte", text::Quote(addr)));
  }
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
  if (host == "localhost") host = "127.0.0.1";
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail(Errorf("listen tcp {}: unknown host {}", addr, host));
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace

Status CheckListenAddr(const std::string& addr) {
  if (auto ep = ResolveListenAddr(addr); !ep) return Fail(ep.error());
  return OK();
}

Status Server::Impl::Listen() {
  MutexLock g(mu_);
  if (closed_) return Fail(ErrServerClosed);
  if (listening_) return OK();
  auto ep = ResolveListenAddr(options_.addr);
  if (!ep) return Fail(ep.error());
  tcp::acceptor acc(loops_[0]->context());
  error_code ec;
  auto fail = [&](const char* op) {
    return Fail(Errorf("listen tcp {}: {}: {}", options_.addr, op, ErrnoText(ec.value())));
  };
  acc.open(ep->protocol(), ec);
  if (ec) return fail("socket");
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(*ep, ec);
  if (ec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  bound_ = acc.local_endpoint(ec);
  acceptor_.emplace(std::move(acc));
  listening_ = true;
  return OK();
}

Status Server::Impl::StartLoops() {
  if (loops_started_.exchange(true)) return OK();
  for (auto& loop : loops_) {
    if (auto s = loop->Start(); !s) return s;
  }
  return OK();
}

Status Server::Impl::Serve() {
  if (auto s = Listen(); !s) return s;
  {
    MutexLock lk(mu_);
    if (closed_ || serving_) return Fail(ErrServerClosed);
    serving_ = true;
    if (auto s = StartLoops(); !s) {
      // Loops that did start are stopped by the destructor.
      closed_ = true;
      return Fail(s.error().Wrap("serve"));
    }
    loops_[0]->Post([this] { Accept(); });
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return closed_; });
  }
  return Fail(ErrServerClosed);
}

void Server::Impl::Accept() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  if (AtConnectionLimit()) return WaitForRoom();
  size_t index = next_loop_++ % loops_.size();
  acceptor_->async_accept(loops_[index]->context(), [this, index](error_code ec, tcp::socket s) {
    OnAccept(ec, std::move(s), index);
  });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket sock, size_t loop_index) {
  if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
  if (!ec && accept_retries_ > 0) {
    logger::Default()->Info("http: accepting again", "addr", options_.addr, "retries",
                            accept_retries_);
    accept_retries_ = 0;
    accept_wait_ = kAcceptBackoff.first;
  }
  if (!ec) {
    auto loop = loops_[loop_index];
    auto conn = NewConn(*this, loop, std::move(sock), SocketPlace(sockets_));
    if (limit_logged_ && sockets_->open() <= options_.max_connections / 2) limit_logged_ = false;
    RoomFound();
    if (Track(conn)) loop->Post([conn] { StartConn(conn); });
    return Accept();
  }
  AcceptFailed(ec);
}

// Loop 0. Out of descriptors and the like: the pending connection waits in
// the backlog while the wait doubles, so a lasting shortage costs a few
// wake-ups a second rather than a spinning loop.
void Server::Impl::AcceptFailed(error_code ec) {
  if (accept_retries_ == 0) {
    logger::Default()->Warn("http: accept failed, backing off", "addr", options_.addr, "error",
                            ErrnoText(ec.value()));
  }
  ++accept_retries_;
  auto timer = std::make_shared<asio::steady_timer>(loops_[0]->context(), accept_wait_);
  accept_wait_ = kAcceptBackoff.Next(accept_wait_);
  timer->async_wait([this, timer](error_code) { Accept(); });
}

bool Server::Impl::Track(const std::shared_ptr<Conn>& conn) {
  MutexLock g(mu_);
  if (shutting_down_.load()) return false;
  conns_.emplace(conn.get(), conn);
  return true;
}

bool Server::Impl::AtConnectionLimit() const {
  return options_.max_connections > 0 && sockets_->open() >= options_.max_connections;
}

// Loop 0: the acceptor stops until a socket closes. When a client waits in
// the listen backlog, the connection spare the longest (idle, or reading a
// body behind its pace) is closed to let it in; with none spare, the client
// waits until a request or a WebSocket ends, or a body falls behind.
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

// Loop 0, woken by a socket that closed or a connection that may make room.
void Server::Impl::OnRoom() {
  if (!sockets_->waiting_for_room()) return;
  sockets_->SetWaiting(false);
  Accept();
}

void Server::Impl::MakeRoom() {
  std::shared_ptr<Conn> spare = PickSpare();
  // None spare: a connection that goes idle or whose body falls behind, or
  // a socket that closes, wakes the acceptor again; past room_wait the
  // client is refused.
  if (spare == nullptr) return NoRoom();
  RoomFound();
  evicting_ = true;
  // Its own loop decides, as it may have turned busy meanwhile; one that
  // closes wakes the acceptor. Either way, while the acceptor still waits,
  // it looks again.
  ConnLoop(*spare).Post([this, c = spare, home = loops_[0]] {
    (void)CloseConnForRoom(c);
    home->Post([this] {
      evicting_ = false;
      if (sockets_->waiting_for_room()) WaitForRoom();
    });
  });
}

// The connection to close for a waiting client: a stranger's first, then
// any other, the one spare the longest of each (a body still at its pace
// is spare only from a time to come).
std::shared_ptr<Conn> Server::Impl::PickSpare() const {
  std::shared_ptr<Conn> best;
  ConnSpare best_spare;
  const int64_t now = SteadyClock::now().time_since_epoch().count();
  MutexLock g(mu_);
  for (const auto& [raw, conn] : conns_) {
    ConnSpare spare = SpareOf(*conn);
    if (spare.since == 0 || spare.since > now) continue;
    bool better = best == nullptr || (spare.stranger && !best_spare.stranger) ||
                  (spare.stranger == best_spare.stranger && spare.since < best_spare.since);
    if (better) {
      best = conn;
      best_spare = spare;
    }
  }
  return best;
}

// Loop 0: the stretch without room, if any, is over.
void Server::Impl::RoomFound() {
  short_since_.reset();
  if (!room_timer_armed_) return;
  room_timer_armed_ = false;
  ++room_timer_generation_;  // its wait, cancelled, finds itself stale
  room_timer_->cancel();
}

// Loop 0: a client waits and no connection may make room. It waits up to
// room_wait for one; past that it is answered 503 at once, and so is every
// client after it until there is room again.
void Server::Impl::NoRoom() {
  const SteadyTime now = SteadyClock::now();
  if (!short_since_) short_since_ = now;
  const SteadyTime refuse_at =
      *short_since_ + std::chrono::duration_cast<SteadyClock::duration>(options_.room_wait);
  if (now >= refuse_at) return RefuseOne();
  if (room_timer_armed_) return;
  room_timer_armed_ = true;
  if (!room_timer_) room_timer_.emplace(loops_[0]->context());
  room_timer_->expires_at(refuse_at);
  room_timer_->async_wait([this, generation = room_timer_generation_](error_code ec) {
    if (ec || generation != room_timer_generation_) return;
    room_timer_armed_ = false;
    if (!sockets_->waiting_for_room() || evicting_ || refusing_ || knock_pending_) return;
    OnKnock({});
  });
}

// Loop 0: accepts the waiting client only to answer it 503. Such sockets
// are few at a time (each lives for its answer and a short linger); past
// that the client waits until one of them closes.
void Server::Impl::RefuseOne() {
  constexpr int kMostRefusing = 16;
  // A refused client's socket that closes wakes the acceptor when it is full.
  refusals_->SetWaiting(refusals_->open() >= kMostRefusing);
  if (refusing_ || refusals_->open() >= kMostRefusing) return;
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
  auto conn = NewConn(*this, loop, std::move(sock), SocketPlace(refusals_));
  if (Track(conn)) loop->Post([conn] { StartRefusedConn(conn); });
  if (sockets_->waiting_for_room()) WaitForRoom();
}

bool Server::Impl::EnterClient(const std::string& client) {
  MutexLock g(admit_mu_);
  int& mine = by_client_[client];
  if (options_.max_requests_per_client > 0 && mine >= options_.max_requests_per_client) {
    return false;
  }
  ++mine;
  return true;
}

void Server::Impl::LeaveClient(const std::string& client) {
  MutexLock g(admit_mu_);
  auto it = by_client_.find(client);
  if (it != by_client_.end() && --it->second <= 0) by_client_.erase(it);
}

bool Server::Impl::EnterWorker() {
  MutexLock g(admit_mu_);
  if (options_.max_requests > 0 && handlers_ >= options_.max_requests) return false;
  ++handlers_;
  return true;
}

void Server::Impl::LeaveWorker() {
  MutexLock g(admit_mu_);
  --handlers_;
}

void Server::Impl::ConnDone(Conn* c) {
  std::shared_ptr<Conn> keep;
  {
    MutexLock g(mu_);
    auto it = conns_.find(c);
    if (it == conns_.end()) return;
    keep = std::move(it->second);
    conns_.erase(it);
  }
  cv_.notify_all();
}

void Server::Impl::TrackWebSocket(const std::shared_ptr<WebSocketImpl>& ws) {
  MutexLock g(mu_);
  std::erase_if(websockets_, [](const std::weak_ptr<WebSocketImpl>& w) { return w.expired(); });
  websockets_.push_back(ws);
  if (closed_) AbortWebSocket(ws);
}

void Server::Impl::CloseAcceptor() {
  if (!loops_started_) {
    if (acceptor_) {
      error_code ec;
      acceptor_->close(ec);
    }
    return;
  }
  OpWait<Unit> wait;
  loops_[0]->Post([this, &wait] {
    if (acceptor_) {
      error_code ec;
      acceptor_->close(ec);
    }
    wait.Complete(Unit{});
  });
  (void)wait.Wait(*loops_[0]);
}

Status Server::Impl::Shutdown(const Context& ctx) {
  shutting_down_.store(true);
  {
    MutexLock g(mu_);
    if (!listening_ && !closed_) {
      closed_ = true;
      cv_.notify_all();
      return OK();
    }
  }
  CloseAcceptor();
  MutexLock lk(mu_);
  closed_ = true;
  cv_.notify_all();
  for (auto& [raw, conn] : conns_) {
    ConnLoop(*conn).Post([c = conn] { ShutdownConnIfIdle(c); });
  }
  // Wait calls the predicate with mu_ held; the analysis cannot see through it.
  if (!ctx.Wait(mu_, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return conns_.empty(); })) {
    return Fail(ctx.Err());
  }
  return OK();
}

void Server::Impl::Close() {
  shutting_down_.store(true);
  CloseAcceptor();
  MutexLock g(mu_);
  closed_ = true;
  cv_.notify_all();
  for (auto& [raw, conn] : conns_) {
    ConnLoop(*conn).Post([c = conn] { AbortConn(c); });
  }
  for (auto& w : websockets_) {
    if (auto ws = w.lock()) AbortWebSocket(ws);
  }
}

// ---------------------------------------------------------------- Server

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
Status Server::Listen() { return impl_->Listen(); }
Status Server::Serve() { return impl_->Serve(); }
Status Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }
void Server::Close() { impl_->Close(); }

std::string Server::addr() const {
  MutexLock g(impl_->mu_);
  return impl_->listening_ ? EndpointString(impl_->bound_) : std::string();
}

int Server::port() const {
  MutexLock g(impl_->mu_);
  return impl_->listening_ ? impl_->bound_.port() : 0;
}

}  // namespace talven::httpserver
