// The listener, admission of requests and the stop; what the server does
// at its limits is in server_room.cpp, the I/O loops in io_loop.cpp, the
// per-connection protocol in conn*.cpp, WebSockets in websocket.cpp.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/httpserver/server_impl.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver {

using namespace internal;
using error_code = boost::system::error_code;

// ---------------------------------------------------------------- Server::Impl

Server::Impl::Impl(Options o)
    : options_(std::move(o)), workers_(options_.max_requests), room_wait_(options_.room_wait) {
  int n = options_.io_threads;
  // Half the usable CPUs, kept between 1 and 4: 2 CPUs give 1 loop, 6 give 3, 16 still give 4.
  if (n <= 0) n = std::clamp(UsableCpus() / 2, 1, 4);
  // Each loop keeps for reuse as many blocks for long headers as its share
  // of what connections may park.
  const int64_t parked = options_.max_parked_bytes > 0 ? options_.max_parked_bytes : 1 << 20;
  const auto kept = static_cast<size_t>(parked) / BlockPool::kBlockBytes / static_cast<size_t>(n);
  for (int i = 0; i < n; ++i) loops_.push_back(std::make_shared<IoLoop>(kept));
  // With no handler set, every request that reaches one gets the 404 answer, so later code need
  // not test for an empty handler.
  if (!options_.handler) options_.handler = [](ResponseWriter& w, Request& r) { NotFound(w, r); };
  // A socket that closes, or a connection that may make room, while the
  // acceptor waits for room wakes it on its own thread.
  sockets_->SetWake([this, home = loops_[0]] { home->Post([this] { OnRoom(); }); });
  refusals_->SetWake([this, home = loops_[0]] { home->Post([this] { OnRoom(); }); });
}

// The order matters: the wakes capture this, so they go first. The workers stop while the loops
// still run, and the connections are released only after the loops have been told to stop.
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

// Splits at the last colon, so "[::1]:8080" gives host "[::1]" and port "8080". No name is looked
// up: besides IP literals only "localhost" and an empty host pass.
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
  // The whole text must be a number: "80x" stops short of the end, an empty port yields an error,
  // and "-1" parses but fails the range.
  if (perr != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail(Errorf("listen tcp {}: invalid port", addr));
  }
  if (host.find('\0') != std::string::npos) {
    // The address parser would read the host only up to the NUL.
    return Fail(Errorf("listen tcp {}: the host holds a NUL byte", text::Quote(addr)));
  }
  // ":8080" listens on every IPv4 address, not on IPv6.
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
  // Serve calls Listen again after an owner's early call, so a repeat must succeed without binding
  // twice.
  if (listening_) return OK();
  auto ep = ResolveListenAddr(options_.addr);
  if (!ep) return Fail(ep.error());
  // Kept local until every step has succeeded: a failure closes the socket on return and leaves
  // acceptor_ empty. Being on loop 0's context, its completions run on loop 0.
  tcp::acceptor acc(loops_[0]->context());
  error_code ec;
  auto fail = [&](const char* op) {
    return Fail(Errorf("listen tcp {}: {}: {}", options_.addr, op, ErrnoText(ec.value())));
  };
  acc.open(ep->protocol(), ec);
  if (ec) return fail("socket");
  // An error here is overwritten by the bind's, so failing to set the option does not stop the
  // listen.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(*ep, ec);
  if (ec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Asks the socket rather than the options, since with port 0 the system has picked the number.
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
    // Listen released mu_, so a Close may have come in between. A second Serve while one runs gets
    // the same error.
    if (closed_ || serving_) return Fail(ErrServerClosed);
    serving_ = true;
    if (auto s = StartLoops(); !s) {
      // Loops that did start are stopped by the destructor.
      closed_ = true;
      return Fail(s.error().Wrap("serve"));
    }
    loops_[0]->Post([this] { Accept(); });
    // The wait releases mu_, which Track and ConnDone need. It ends as soon as closed_ is set,
    // perhaps with requests still in flight; Shutdown waits for those itself.
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return closed_; });
  }
  return Fail(ErrServerClosed);
}

void Server::Impl::Accept() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  if (AtConnectionLimit()) return WaitForRoom();
  // Round robin: with 3 loops the sockets go to 0, 1, 2, 0. The socket belongs to the chosen loop,
  // while OnAccept still runs on loop 0, so next_loop_ needs no lock.
  size_t index = next_loop_++ % loops_.size();
  acceptor_->async_accept(loops_[index]->context(), [this, index](error_code ec, tcp::socket s) {
    OnAccept(ec, std::move(s), index);
  });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket sock, size_t loop_index) {
  // The second test catches an accept that completed just before the acceptor closed but whose
  // callback ran after it.
  if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
  if (!ec && accept_retries_ > 0) {
    logger::Default()->Info("http: accepting again", "addr", options_.addr, "retries",
                            accept_retries_);
    accept_retries_ = 0;
    accept_wait_ = kAcceptBackoff.first;
  }
  if (!ec) {
    auto loop = loops_[loop_index];
    auto conn = std::make_shared<Conn>(*this, loop, std::move(sock), SocketPlace(sockets_));
    // The limit warning is armed again only at half the limit (50 open of 100), so a count
    // hovering near the limit logs once.
    if (limit_logged_ && sockets_->open() <= options_.max_connections / 2) limit_logged_ = false;
    RoomMade();
    // An untracked connection is dropped here with its last reference. Start is posted because a
    // connection runs on its own loop.
    if (Track(conn)) loop->Post([conn] { conn->Start(); });
    return Accept();
  }
  AcceptFailed(ec);
}

// Loop 0. Out of descriptors and the like: the pending connection waits in
// the backlog while the wait doubles, so a lasting shortage costs a few
// wake-ups a second rather than a spinning loop.
void Server::Impl::AcceptFailed(error_code ec) {
  // Only the first failure of a series is logged; OnAccept reports the number of retries once one
  // succeeds.
  if (accept_retries_ == 0) {
    logger::Default()->Warn("http: accept failed, backing off", "addr", options_.addr, "error",
                            ErrnoText(ec.value()));
  }
  ++accept_retries_;
  // The callback holds the timer, which would otherwise be destroyed, and its wait cancelled, on
  // return.
  auto timer = std::make_shared<asio::steady_timer>(loops_[0]->context(), accept_wait_);
  accept_wait_ = kAcceptBackoff.Next(accept_wait_);
  timer->async_wait([this, timer](error_code) { Accept(); });
}

bool Server::Impl::Track(const std::shared_ptr<Conn>& conn) {
  MutexLock g(mu_);
  // Shutdown and Close set the flag before they take mu_ to walk conns_, so a connection is either
  // in the map for them to find or turned away here.
  if (shutting_down_.load()) return false;
  conns_.emplace(conn.get(), conn);
  return true;
}

bool Server::Impl::EnterClient(const std::string& client) {
  MutexLock g(admit_mu_);
  int& mine = by_client_[client];
  // A limit of 0 or less admits everyone but still counts, so each true result needs one
  // LeaveClient.
  if (options_.max_requests_per_client > 0 && mine >= options_.max_requests_per_client) {
    return false;
  }
  ++mine;
  return true;
}

void Server::Impl::LeaveClient(const std::string& client) {
  MutexLock g(admit_mu_);
  auto it = by_client_.find(client);
  // Erasing at zero keeps the map to clients with requests in progress.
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
  // Declared outside the lock's scope, so if this is the last reference the connection is
  // destroyed without mu_ held.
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
  // A WebSocket handed over after Close walked the list would be missed, so it is aborted here.
  if (closed_) AbortWebSocket(ws);
}

void Server::Impl::CloseAcceptor() {
  // Without running loops a posted close would never execute, so it is done on the calling thread.
  if (!loops_started_) {
    if (acceptor_) {
      error_code ec;
      acceptor_->close(ec);
    }
    return;
  }
  OpWait<Unit> wait;
  // Closed on loop 0, where Accept and OnAccept use it. Callers must not hold mu_: work queued
  // there, such as Track, may need it first.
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
    // Never listened: nothing to wait for, but closed_ makes a later Listen or Serve fail.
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
    conn->loop().Post([c = conn] { c->ShutdownIfIdle(); });
  }
  // Wait calls the predicate with mu_ held; the analysis cannot see through it.
  if (!ctx.Wait(mu_, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return conns_.empty(); })) {
    // The connections left keep running; Close or the destructor ends them.
    return Fail(ctx.Err());
  }
  return OK();
}

// Only posts the closing to each loop and does not wait for it. It may be called again, as the
// destructor does after an owner's Close.
void Server::Impl::Close() {
  shutting_down_.store(true);
  CloseAcceptor();
  MutexLock g(mu_);
  closed_ = true;
  cv_.notify_all();
  for (auto& [raw, conn] : conns_) {
    conn->loop().Post([c = conn] { c->Close(); });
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
  // listening_ is not reset by a stop, so the address stays readable after Close.
  return impl_->listening_ ? EndpointString(impl_->bound_) : std::string();
}

int Server::port() const {
  MutexLock g(impl_->mu_);
  return impl_->listening_ ? impl_->bound_.port() : 0;
}

}  // namespace talven::httpserver
