// A connection's life: its start, the sweep of its deadlines, how it gives
// way at the connection limit, the watch on its socket while it does not
// read, its close and its hand-over to a WebSocket. See conn.h.
#include "pkg/httpserver/conn.h"

#include <sys/socket.h>

#include <cerrno>

#include "pkg/base/exception.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver::internal {

using error_code = boost::system::error_code;

namespace {

// How long a closing connection keeps reading so the client sees the reply
// rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

}  // namespace

Conn::Conn(ConnHost& host, std::shared_ptr<IoLoop> loop, tcp::socket sock, SocketPlace place)
    : loop_(std::move(loop)),
      host_(host),
      sock_(std::move(sock)),
      reader_(sock_, *loop_, host_, [this](std::exception_ptr e) { Threw(std::move(e)); }),
      place_(std::move(place)),
      fd_(sock_.native_handle()) {
  // A client just let in is a stranger waiting to be read, for the server to
  // weigh before its loop has even started it.
  give_way_.store(GivesWay(Stand())->Packed());
}

Conn::~Conn() = default;

void Conn::Begin() {
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  remote_ = ec ? std::string() : EndpointString(ep);
  client_ = ec ? std::string() : ep.address().to_string();
  reader_.set_remote(remote_);
  loop_->Watch(weak_from_this());
}

void Conn::Start() {
  Begin();
  ReadHeader();
}

// The request is never read (the linger after the answer drops it).
void Conn::StartRefused() {
  Begin();
  refused_ = true;
  write_deadline_.store(ToNanos(After(host_.options().write_timeout)));
  ReplyAndClose(503);
}

// ---------------------------------------------------------------- giving way

// Where the connection stands for the room policy (room_policy.h).
Standing Conn::Stand() const {
  Standing s;
  s.stranger = reader_.Stranger();
  s.since = reader_.BeganAt();
  if (refused_ || phase_ == Phase::kClosed || phase_ == Phase::kLingering ||
      phase_ == Phase::kHijacking || phase_ == Phase::kHijacked) {
    s.stage = Standing::Stage::kClosed;
    return s;
  }
  if (write_pending_) {
    s.stage = Standing::Stage::kAnswer;
    s.behind_at = answer_pace_.behind_at();
    return s;
  }
  if (reader_.body_reading()) {
    s.stage = Standing::Stage::kBody;
    s.behind_at = reader_.behind_at();
    return s;
  }
  switch (phase_) {
    case Phase::kIdle:
      s.stage = Standing::Stage::kIdle;
      s.since = idle_since_;
      break;
    case Phase::kReadingHeader:
      s.stage = Standing::Stage::kHeader;
      break;
    case Phase::kReadingBody:
      // Between two reads of a body read ahead: it is still on its way.
      s.stage = Standing::Stage::kBody;
      break;
    default:
      // A worker that sent the whole answer itself leaves it idle from
      // then, though the loop may learn it later.
      if (serve_state_.load() == kFinished) {
        s.stage = Standing::Stage::kIdle;
        s.since = FromNanos(answered_at_.load());
      } else {
        s.stage = Standing::Stage::kHandler;
      }
  }
  return s;
}

// Tells the server how the connection gives way now, and wakes it when
// it does and did not at the last look (the server may wait for room).
void Conn::Publish() {
  const Standing s = Stand();
  std::optional<GiveWay> g = GivesWay(s);
  give_way_.store(g ? g->Packed() : 0);
  const bool now = g && g->since <= SteadyClock::now();
  if (now && !gave_way_now_) host_.ConnMayMakeRoom();
  gave_way_now_ = now;
}

bool Conn::CloseForRoom() {
  if (phase_ == Phase::kServing && serve_state_.load() == kFinished) AfterFastFinish();
  if (!GivesWayNow(Stand(), SteadyClock::now())) {
    Publish();
    return false;
  }
  Close();
  return true;
}

void Conn::CloseForParking() {
  if (reader_.parked() > 0) Close();
}

// ---------------------------------------------------------------- the watch

// Watches the socket while the connection does not read it: an end of
// stream means the client went away (the request's context is cancelled);
// bytes are its next request, left in the socket until the connection reads
// its header, so a client whose answer is under way has nothing of its
// next requests read ahead.
void Conn::StartWatch() {
  if (watch_pending_ || input_waiting_ || reader_.Buffered() > 0 || peer_gone_) return;
  watch_pending_ = true;
  sock_.async_wait(tcp::socket::wait_read,
                   [self = shared_from_this()](error_code ec) { self->OnReadable(ec); });
}

// True when the socket's next read would tell an end of stream or an error
// rather than bytes (it is readable).
bool Conn::PeerClosed() {
  const int fd = sock_.native_handle();
  char c;
  for (;;) {
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void Conn::OnReadable(error_code ec) {
  watch_pending_ = false;
  if (phase_ == Phase::kHijacking) return CompleteUpgrade();
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kLingering) return LingerRead();
  if (ec || PeerClosed()) {
    peer_gone_ = true;
    CancelRequest();
    if (phase_ == Phase::kIdle || serve_state_.load() == kFinished) return Close();
    int busy = kBusy;
    serve_state_.compare_exchange_strong(busy, kParked);
    return;
  }
  input_waiting_ = true;
  if (phase_ == Phase::kIdle) return ReadHeader();
  if (phase_ == Phase::kServing) {
    int state = kBusy;
    if (!serve_state_.compare_exchange_strong(state, kParked) && state == kFinished) {
      AfterFastFinish();
    }
  }
}

void Conn::CancelRequest() {
  if (cancel_) cancel_();
}

// ---------------------------------------------------------------- closing

// Half-closes, then reads until the client closes too (or a short time
// passes), so that unread request bytes do not turn into a reset that
// destroys the reply in flight.
void Conn::LingerClose() {
  if (phase_ == Phase::kClosed) return;
  CancelRequest();
  phase_ = Phase::kLingering;
  Publish();
  reader_.Unpark();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  linger_deadline_ = SteadyClock::now() + kLingerTime;
  if (!watch_pending_) LingerRead();
}

void Conn::LingerRead() {
  watch_pending_ = true;
  std::span<char> scratch = reader_.Scratch();
  sock_.async_read_some(asio::buffer(scratch.data(), scratch.size()),
                        [self = shared_from_this()](error_code e, size_t) {
                          self->watch_pending_ = false;
                          if (self->phase_ != Phase::kLingering) return;
                          if (e) return self->Close();
                          self->LingerRead();
                        });
}

void Conn::Close() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kHijacked) return;
  bool hijacking = phase_ == Phase::kHijacking;
  phase_ = Phase::kClosed;
  Publish();
  reader_.Unpark();
  error_code ec;
  {
    MutexLock g(fd_mu_);
    fd_ = -1;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  place_.Release();
  CancelRequest();
  ReleaseSlot();
  if (hijacking && upgrade_) {
    upgrade_->wait->Complete(Fail(ErrServerClosed));
    upgrade_.reset();
  }
  host_.ConnDone(this);
}

void Conn::ShutdownIfIdle() {
  closing_.store(true);
  if (phase_ == Phase::kServing && serve_state_.load() == kFinished) return AfterFastFinish();
  bool idle_between = phase_ == Phase::kIdle && !input_waiting_ && reader_.Buffered() == 0;
  bool nothing_read = phase_ == Phase::kReadingHeader && reader_.Buffered() == 0;
  if (idle_between || nothing_read) Close();
}

// ---------------------------------------------------------------- deadlines

void Conn::Sweep(SteadyTime now) {
  if (phase_ == Phase::kClosed || phase_ == Phase::kHijacked) return;
  if (phase_ == Phase::kServing && serve_state_.load() == kFinished) AfterFastFinish();
  if (write_pending_ && (PassedNanos(write_deadline_.load(), now) || now >= write_pace_deadline_)) {
    // Past the answer's deadline, or a client reading it slower than the
    // minimum pace for longer than the grace.
    write_timed_out_ = true;
    return Close();
  }
  SweepReads(now);
  if (phase_ != Phase::kClosed) Publish();
}

void Conn::SweepReads(SteadyTime now) {
  if (phase_ == Phase::kLingering) {
    if (now >= linger_deadline_) Close();
    return;
  }
  switch (reader_.Overdue(now)) {
    case RequestReader::Kind::kNone:
      return;
    case RequestReader::Kind::kBody:
      // A handler's body behind its pace: its read fails with a time-out,
      // and its answer may still be sent; the connection closes after it.
      closing_.store(true);
      return;
    case RequestReader::Kind::kPreread:
      return;  // ReadAhead answers 408
    case RequestReader::Kind::kHeader:
    case RequestReader::Kind::kIdle:
      return Close();
  }
}

// ---------------------------------------------------------------- upgrade

void Conn::StartUpgrade(PendingUpgrade up) {
  if (phase_ != Phase::kServing) return up.wait->Complete(Fail(ErrServerClosed));
  phase_ = Phase::kHijacking;
  upgrade_.emplace(std::move(up));
  if (watch_pending_) {
    error_code ec;
    sock_.cancel(ec);  // OnReadable continues the upgrade
    return;
  }
  CompleteUpgrade();
}

void Conn::CompleteUpgrade() {
  if (phase_ != Phase::kHijacking || !upgrade_) return;
  PendingUpgrade up = std::move(*upgrade_);
  upgrade_.reset();
  phase_ = Phase::kHijacked;
  Publish();
  {
    MutexLock g(fd_mu_);
    fd_ = -1;
  }
  host_.ConnDone(this);
  if (peer_gone_) return up.wait->Complete(Fail(ErrUnexpectedEOF));
  auto ws = NewWebSocket(loop_, std::move(sock_), remote_, up.options, std::move(place_));
  auto wait = up.wait;
  ConnHost* host = &host_;
  AcceptWebSocket(ws, *up.request, *up.extra, [ws, wait, host](Status s) {
    if (!s) return wait->Complete(Fail(s.error()));
    host->TrackWebSocket(ws);
    wait->Complete(ws);
  });
}

Result<std::shared_ptr<WebSocketImpl>> Conn::Upgrade(const Request& r, const Headers& extra,
                                                     const WebSocketOptions& o) {
  auto wait = std::make_shared<OpWait<std::shared_ptr<WebSocketImpl>>>();
  PendingUpgrade up{&r, &extra, o, wait};
  loop_->Post([self = shared_from_this(), up = std::move(up)]() mutable {
    self->StartUpgrade(std::move(up));
  });
  return wait->Wait(*loop_);
}

}  // namespace talven::httpserver::internal
