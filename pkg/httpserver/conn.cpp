// A connection's life: its start, the sweep of its deadlines, how it gives
// way at the connection limit, the watch on its socket while it does not
// read, its close and its hand-over to a WebSocket. See conn.h.
#include "pkg/httpserver/conn.h"

#include <sys/socket.h>

#include <cerrno>

namespace talven::httpserver::internal {

using error_code = boost::system::error_code;

namespace {

// How long a closing connection keeps reading so the client sees the reply
// rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The connection buffer kept between requests; a larger one is given back.
constexpr size_t kBufferKept = 16 << 10;
// What an idle connection reads of its next request at first.
constexpr size_t kIdleRead = 512;

}  // namespace

void Conn::Begin() {
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  remote_ = ec ? std::string() : EndpointString(ep);
  client_ = ec ? std::string() : ep.address().to_string();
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
  s.stranger = stranger_.load();
  s.since = request_began_;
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
  if (BodyReading()) {
    s.stage = Standing::Stage::kBody;
    s.behind_at = pace_.behind_at();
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
  if (parked_.load() > 0) Close();
}

// ---------------------------------------------------------------- the watch

// Watches the socket while the connection does not read it: an end of
// stream means the client went away (the request's context is cancelled);
// bytes are its next request, left in the socket until the connection reads
// its header, so a client whose answer is under way has nothing of its
// next requests read ahead.
void Conn::StartWatch() {
  if (watch_pending_ || input_waiting_ || buf_.size() > 0 || peer_gone_) return;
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
  if (phase_ == Phase::kIdle) {
    read_kind_ = ReadKind::kNone;
    return ReadHeader();
  }
  if (phase_ == Phase::kServing) {
    int state = kBusy;
    if (!serve_state_.compare_exchange_strong(state, kParked) && state == kFinished) {
      AfterFastFinish();
    }
  }
}

// Waits for the next request by reading its first bytes into a small
// buffer: no watch to arm for each request and no look before the read. An
// end of stream, or an error, closes the connection.
void Conn::ReadIdle() {
  auto space = buf_.prepare(kIdleRead);
  sock_.async_read_some(space, [self = shared_from_this()](error_code ec, size_t n) {
    if (self->phase_ != Phase::kIdle) return;
    if (ec) {
      self->peer_gone_ = true;
      return self->Close();
    }
    self->buf_.commit(n);
    self->ReadHeader();
  });
}

void Conn::CancelRequest() {
  if (cancel_) cancel_();
}

// An idle connection holds a small buffer at most.
void Conn::ShrinkBuffer() {
  if (buf_.size() == 0 || buf_.capacity() > kBufferKept) buf_.shrink_to_fit();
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
  Park(0);
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  read_kind_ = ReadKind::kLinger;
  read_deadline_ = SteadyClock::now() + kLingerTime;
  if (!watch_pending_) LingerRead();
}

void Conn::LingerRead() {
  watch_pending_ = true;
  sock_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code e, size_t) {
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
  read_kind_ = ReadKind::kNone;
  Publish();
  Park(0);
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
  bool idle_between = phase_ == Phase::kIdle && !input_waiting_ && buf_.size() == 0;
  bool nothing_read = phase_ == Phase::kReadingHeader && buf_.size() == 0;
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
  if (read_kind_ == ReadKind::kNone || now < read_deadline_) return;
  if (read_kind_ == ReadKind::kPreread || read_kind_ == ReadKind::kBody) {
    // A body behind its pace: the read fails with a time-out (OnPreread
    // answers 408; a worker's read reports it, and its answer may still be
    // sent).
    read_timed_out_ = true;
    if (read_kind_ == ReadKind::kBody) closing_.store(true);
    read_kind_ = ReadKind::kNone;
    error_code ec;
    sock_.cancel(ec);
    return;
  }
  read_timed_out_ = read_kind_ == ReadKind::kHeader;
  Close();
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
  read_kind_ = ReadKind::kNone;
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
