// A connection's serving of a request: the handler's run (on a worker, or on
// the loop for routes that never wait) and the writing of its answer, which
// the client must read at the minimum pace. See conn.h.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "pkg/base/exception.h"
#include "pkg/httpserver/conn.h"
#include "pkg/httpserver/conn_writer.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver::internal {

using error_code = boost::system::error_code;

namespace {

// The pieces of an answer handed to one send.
constexpr size_t kMostPieces = 16;

std::string SimpleReply(int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  const char* retry = code == 429 || code == 503 ? "Retry-After: 1\r\n" : "";
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}",
      text, retry, text);
}

// The transport of a handler run on the loop thread: it must not wait for
// the loop, so it collects the response, which the connection writes once
// the handler returned.
class LoopTransport final : public Transport {
 public:
  LoopTransport(std::atomic<int64_t>& write_deadline, bool closing)
      : write_deadline_(write_deadline), closing_(closing) {}
  Status Send(Payload data) override {
    out_.Append(std::move(data));
    return OK();
  }
  void Finish(Payload data, bool close_after, bool) override {
    out_.Append(std::move(data));
    close_after_ = close_after;
  }
  void SetWriteDeadline(std::optional<SteadyTime> when) override {
    write_deadline_.store(ToNanos(when));
  }
  bool ClosingAfterResponse() const override { return closing_; }
  Result<std::shared_ptr<WebSocketImpl>> Upgrade(const Request&, const Headers&,
                                                 const WebSocketOptions&) override {
    return Fail("websocket: cannot upgrade a request answered on the i/o thread");
  }
  Payload& Output() { return out_; }
  bool close_after() const { return close_after_; }

 private:
  std::atomic<int64_t>& write_deadline_;
  const bool closing_;
  Payload out_;
  bool close_after_ = false;
};

// Runs handler for req, turning what it throws into a 500 (or a cut
// answer); `leave` runs before the answer's last bytes go.
template <class Leave>
void RunGuarded(const Handler& handler, ConnWriter& w, Request& req, Leave&& leave) {
  try {
    handler(w, req);
    leave();
    w.Finish();
  } catch (...) {
    logger::Default()->Error("http: panic serving request", "remote_addr", req.remote_addr(),
                             "method", req.method(), "path", req.path(), "error",
                             CurrentExceptionText());
    leave();
    w.FinishAfterPanic();
  }
}

}  // namespace

// ---------------------------------------------------------------- the handler

void Conn::StartHandler(std::shared_ptr<Request> req) {
  if (!host_.EnterWorker()) return ReplyAndClose(503);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  req->set_context(ctx);
  cancel_ = cancel;
  phase_ = Phase::kServing;
  slot_held_ = false;  // the worker leaves when the handler is done
  if (body_done_) StartWatch();
  // Unless the watch will report the next bytes, the loop must be told when
  // the worker finishes.
  serve_state_.store(watch_pending_ ? kBusy : kParked);
  Publish();
  auto started = host_.RunHandler(
      [self = shared_from_this(), req, cancel = cancel] { self->RunHandler(req, cancel); });
  if (started) return;
  // No thread for the handler (a task limit): this request is refused, the
  // server goes on.
  logger::Default()->Error("http: cannot run handler", "remote_addr", remote_, "method",
                           req->method(), "path", req->path(), "error", started.error());
  host_.LeaveWorker();
  slot_held_ = true;  // given back by ReplyAndClose
  cancel_ = nullptr;
  cancel();
  ReplyAndClose(503);
}

void Conn::ReleaseSlot() {
  if (!slot_held_) return;
  slot_held_ = false;
  host_.LeaveClient(client_);
}

// Runs the handler of a request with no body right here, on the loop
// thread, and writes its response: no worker, no hand-off. The response is
// framed by the same writer as on a worker, so its bytes are the same.
void Conn::ServeOnLoop(const std::shared_ptr<Request>& req, const Handler& handler) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  req->set_context(ctx);
  phase_ = Phase::kServing;
  LoopTransport t(write_deadline_, ClosingAfterResponse());
  {
    ConnWriter w(t, *req);
    RunGuarded(handler, w, *req, [this] { ReleaseSlot(); });
  }
  cancel();
  if (t.close_after()) closing_.store(true);
  SendOnLoop(std::move(t.Output()));
}

// Most answers fit the socket's buffer at once; the rest goes out
// asynchronously under the write deadline and the client's reading pace.
void Conn::SendOnLoop(Payload out) {
  if (out.empty()) return AfterResponse();
  const int64_t answered = ToNanos(SteadyClock::now());  // as in FinishDirect
  if (SendNow(&out)) {
    response_started_ = true;
    answered_at_.store(answered);
    return AfterResponse();
  }
  StartWrite(std::make_shared<Payload>(std::move(out)), [self = shared_from_this()](error_code ec) {
    if (!ec) self->AfterResponse();
  });
}

void Conn::RunHandler(const std::shared_ptr<Request>& req, const CancelFunc& cancel) {
  direct_send_ = false;
  ConnWriter w(*this, *req);
  // The request's places are given back before the response's last bytes
  // leave: a client that reads the end and asks again is not refused.
  bool left = false;
  RunGuarded(host_.options().handler, w, *req, [&] {
    if (left) return;
    left = true;
    host_.LeaveWorker();
    host_.LeaveClient(client_);
  });
  cancel();
}

// ---------------------------------------------------------------- writes on the loop

// Writes data under the write deadline and the client's reading pace: each
// wait for the socket counts against the answer's pace as a body's wait
// counts against its (body_pace.h), so a client that stops reading falls
// behind, gives way at the connection limit, and is closed past the grace.
void Conn::StartWrite(std::shared_ptr<Payload> data, std::function<void(error_code)> done) {
  if (phase_ == Phase::kClosed) return done(asio::error::not_connected);
  if (PassedNanos(write_deadline_.load(), SteadyClock::now())) {
    write_timed_out_ = true;
    Close();
    return done(asio::error::timed_out);
  }
  response_started_ = true;
  write_pending_ = true;
  WriteSome(std::move(data), std::move(done));
}

void Conn::WriteSome(std::shared_ptr<Payload> data, std::function<void(error_code)> done) {
  answer_pace_.Brought(static_cast<size_t>(direct_sent_.exchange(0)));
  write_pace_deadline_ = answer_pace_.Arm(SteadyClock::now());
  Publish();
  std::array<asio::const_buffer, kMostPieces> pieces{};
  size_t count = 0;
  data->ForEachPiece(kMostPieces, [&](std::string_view v) {
    pieces[count++] = asio::const_buffer(v.data(), v.size());
  });
  sock_.async_write_some(pieces, [self = shared_from_this(), data, done = std::move(done)](
                                     error_code ec, size_t n) mutable {
    self->answer_pace_.Done(SteadyClock::now(), n);
    data->Consume(n);
    if (!ec && !data->empty() && self->phase_ != Phase::kClosed) {
      return self->WriteSome(std::move(data), std::move(done));
    }
    self->write_pending_ = false;
    self->write_pace_deadline_ = BodyPace::kNever;
    if (ec) {
      self->Close();
    } else {
      self->Publish();
    }
    done(ec);
  });
}

// ---------------------------------------------------------------- the worker's writes

// The first bytes of a response go through the loop (it owns the response's
// start: 100 Continue, the write deadline's sweep). Later sends, flushed
// stream frames mostly, try the socket directly (non-blocking) and hand the
// loop only what the socket would not take at once.
Status Conn::Send(Payload data) {
  if (direct_send_ && SendNow(&data)) return OK();
  auto wait = std::make_shared<OpWait<Unit>>();
  auto bytes = std::make_shared<Payload>(std::move(data));
  loop_->Post([self = shared_from_this(), bytes, wait] {
    self->StartWrite(bytes, [self, wait](error_code ec) {
      if (ec) return wait->Complete(Fail(self->WriteError(ec)));
      wait->Complete(Unit{});
    });
  });
  auto r = wait->Wait(*loop_);
  if (!r) return Fail(r.error());
  direct_send_ = true;
  return OK();
}

// Writes as much of data as the socket takes at once and drops that part;
// true when all of it went. Nothing is written once the deadline has passed
// or the connection is closed.
bool Conn::SendNow(Payload* data) {
  if (PassedNanos(write_deadline_.load(), SteadyClock::now())) return false;
  size_t sent = 0;
  {
    MutexLock g(fd_mu_);
    if (fd_ < 0) return false;
    while (!data->empty()) {
      std::array<iovec, kMostPieces> pieces;
      size_t count = 0;
      data->ForEachPiece(kMostPieces, [&](std::string_view v) {
        pieces[count++] = iovec{const_cast<char*>(v.data()), v.size()};
      });
      msghdr msg{};
      msg.msg_iov = pieces.data();
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data->Consume(static_cast<size_t>(n));
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  direct_sent_.fetch_add(static_cast<int64_t>(sent));
  return data->empty();
}

// The common end of a response: the worker writes it to the socket itself
// (non-blocking) and only wakes the loop when the loop asked for it (kParked).
// Anything unusual (closing, an unread body, a full socket buffer) goes
// through the loop instead.
bool Conn::FinishDirect(Payload* data) {
  // Idle from before the client can see the answer, though the loop may
  // learn it later: connections answered one after another are idle in that
  // order, however this thread is scheduled.
  const SteadyTime answered = SteadyClock::now();
  if (!SendNow(data)) return false;
  answered_at_.store(ToNanos(answered));
  give_way_.store(
      GiveWay{stranger_.load() ? GiveWay::kStranger : GiveWay::kIdle, answered}.Packed());
  if (serve_state_.exchange(kFinished) == kParked) {
    loop_->Post([self = shared_from_this()] { self->AfterFastFinish(); });
  }
  host_.ConnMayMakeRoom();
  return true;
}

void Conn::Finish(Payload data, bool close_after, bool body_done) {
  if (!close_after && body_done && !data.empty() && FinishDirect(&data)) return;
  auto bytes = std::make_shared<Payload>(std::move(data));
  loop_->Post(
      [self = shared_from_this(), bytes, close_after] { self->OnFinish(bytes, close_after); });
}

void Conn::SetWriteDeadline(std::optional<SteadyTime> when) {
  write_deadline_.store(ToNanos(when));
}

// ---------------------------------------------------------------- after the answer

void Conn::OnFinish(std::shared_ptr<Payload> data, bool close_after) {
  if (phase_ != Phase::kServing) return;
  if (close_after) closing_.store(true);
  if (data->empty()) return AfterResponse();
  StartWrite(std::move(data), [self = shared_from_this()](error_code ec) {
    if (!ec) self->AfterResponse();
  });
}

// The worker sent the whole response itself; the loop takes over again.
void Conn::AfterFastFinish() {
  if (phase_ != Phase::kServing || serve_state_.load() != kFinished) return;
  serve_state_.store(kBusy);
  response_started_ = true;
  AfterResponse();
}

void Conn::AfterResponse() {
  if (phase_ == Phase::kClosed) return;
  cancel_ = nullptr;
  if (peer_gone_) return Close();
  if (closing_.load() || host_.shutting_down()) return LingerClose();
  if (!body_done_) return DrainBody(0);
  NextRequest();
}

void Conn::NextRequest() {
  phase_ = Phase::kIdle;
  const int64_t answered = answered_at_.exchange(0);
  idle_since_ = answered != 0 ? FromNanos(answered) : SteadyClock::now();
  // A pipelined request waits in the buffer or the socket.
  if (buf_.size() > 0 || input_waiting_) return ReadHeader();
  ShrinkBuffer();
  const Options& o = host_.options();
  read_kind_ = ReadKind::kIdle;
  read_deadline_ = After(o.idle_timeout > Duration::zero() ? o.idle_timeout : o.read_timeout);
  Publish();
  // A watch started while the handler worked reports the next bytes.
  if (!watch_pending_) ReadIdle();
}

void Conn::ReplyAndClose(int code) {
  ReleaseSlot();
  phase_ = Phase::kServing;
  closing_.store(true);
  auto data = std::make_shared<Payload>(SimpleReply(code));
  StartWrite(std::move(data), [self = shared_from_this()](error_code ec) {
    if (!ec) self->LingerClose();
  });
}

Error Conn::WriteError(error_code ec) const {
  if (write_timed_out_ || ec == asio::error::timed_out) {
    return Wrapf(ErrTimeout, "write tcp {}: i/o timeout", remote_);
  }
  return Errorf("write tcp {}: {}", remote_,
                ec == asio::error::operation_aborted
                    ? std::string("use of closed network connection")
                    : ErrnoText(ec.value()));
}

}  // namespace talven::httpserver::internal
