// The WebSocket connection over Beast. Blocking calls from worker threads
// post their operation to the connection's loop and wait; deadlines are
// checked by the loop's sweep (io_internal.h).
#include "pkg/httpserver/websocket.h"

#include <atomic>

#include <fmt/format.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "pkg/base/mutex.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/request.h"

namespace talven::httpserver {
namespace internal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using error_code = boost::system::error_code;

namespace {

// Largest message accepted when the caller set no read limit.
constexpr uint64_t kDefaultReadLimit = 16 << 20;

// An unlisted code gives an empty name, which CloseError then leaves out of its text.
std::string_view CloseCodeText(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    default:
      return "";
  }
}

// CloseError(1006, "unexpected EOF") reads "websocket: close 1006 (abnormal closure): unexpected
// EOF"; code 4000 with no reason reads "websocket: close 4000". Wrapping ErrWebSocketClosed lets
// callers test for a closed connection whatever the code.
Error CloseError(int code, std::string_view reason) {
  std::string_view name = CloseCodeText(code);
  std::string text = fmt::format("websocket: close {}", code);
  if (!name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return Error::Wrapping(std::move(text), ErrWebSocketClosed);
}

// How long a connection whose closing handshake ran keeps reading (and
// dropping) what the peer still sends, so that it sees our close frame
// rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

}  // namespace

// The WebSocket's transport: a TCP socket whose teardown after the closing
// handshake only half-closes and finishes at once, where the library's own
// waits for the peer to end the connection. The WebSocketImpl then drains and
// closes it under a deadline, so Receive and Close return promptly.
class TcpLayer : public tcp::socket {
 public:
  explicit TcpLayer(tcp::socket&& s) : tcp::socket(std::move(s)) {}
};

// Beast finds the teardown functions by argument-dependent lookup on the type of the next layer,
// which is why TcpLayer is a type of its own. A failed shutdown is not reported, since the peer
// may already be gone.
void teardown(beast::role_type, TcpLayer& s, error_code& ec) {
  s.shutdown(tcp::socket::shutdown_send, ec);
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, TcpLayer& s, Handler&& handler) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Posted rather than called here, because an asynchronous operation must not run its handler
  // inside the call that starts it.
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}

// The lock that serialises frame writes. A mutex and condition variable
// keeping a flag, so that waiting for it can end at a deadline.
class WriteLock {
 public:
  // The lower-case method names are the ones std::lock_guard and std::unique_lock call; the latter
  // reaches try_lock_until when it is built with a deadline.
  void lock() {
    MutexLock lk(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !held_; });
    held_ = true;
  }
  bool try_lock_until(SteadyTime deadline) {
    MutexLock lk(mu_);
    if (!cv_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    MutexLock g(mu_);
    held_ = false;
    cv_.NotifyOne();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

// Joins blocking callers to the loop. A caller takes the read or write lock, posts its operation
// through Run and blocks until the loop completes it. The fields marked as loop thread have no
// lock, so touch them just from posted work, handlers or Sweep. Handlers hold shared_from_this,
// which keeps the object alive while an operation is pending and requires that a shared_ptr owns
// it.
class WebSocketImpl final : public Sweepable, public std::enable_shared_from_this<WebSocketImpl> {
 public:
  WebSocketImpl(std::shared_ptr<IoLoop> loop, tcp::socket sock, std::string remote,
                const WebSocketOptions& o, SocketPlace place)
      : loop_(std::move(loop)),
        place_(std::move(place)),
        ws_(TcpLayer(std::move(sock))),
        remote_(std::move(remote)) {
    // Beast rejects a write buffer under 8 bytes, so smaller sizes are raised to 8.
    ws_.write_buffer_bytes(std::max<size_t>(o.write_buffer_size, 8));
    // Without automatic fragmentation a message goes out as one frame instead of being cut to the
    // size of the write buffer.
    ws_.auto_fragment(false);
  }

  // ---- loop thread ----
  void Accept(const Request& r, const Headers& extra, std::function<void(Status)> done);
  void Sweep(SteadyTime now) override;
  void CloseSocket();
  // Half-closes, drains what the peer still sends, then closes.
  void LingerClose();
  // Keeps the code and reason of the peer's close frame, once one was read.
  void RecordPeerClose();

  // ---- any thread ----
  Status Send(MessageType type, std::string_view data);
  Result<Message> Receive();
  Status Ping(std::string_view payload, SteadyTime deadline);
  Status Close(int code, std::string_view reason, SteadyTime deadline);
  void Abort();

  // Deadlines are nanoseconds as made by ToNanos, with 0 for none. They are atomic so that setters
  // need not post to the loop. Sweep reloads read_deadline on each pass, so a change reaches a
  // Receive already waiting; Send loads write_deadline once, at its start.
  std::atomic<int64_t> read_deadline{0};
  std::atomic<int64_t> write_deadline{0};
  std::atomic<uint64_t> read_limit{0};
  Mutex pong_mu;
  std::function<void(std::string_view)> on_pong GUARDED_BY(pong_mu);
  mutable Mutex close_mu;
  int close_code GUARDED_BY(close_mu) = 0;
  std::string close_reason GUARDED_BY(close_mu);
  const std::string& remote() const { return remote_; }

 private:
  template <class T, class Start>
  Result<T> Run(Start&& start);
  Error WriteError(error_code ec);
  Status Write(std::function<void(std::function<void(error_code)>)> op, int64_t deadline);

  const std::shared_ptr<IoLoop> loop_;
  // The socket's place in its server's count: given back once the socket is
  // closed (declared before it, so destroyed after it).
  SocketPlace place_;
  ws::stream<TcpLayer> ws_;
  const std::string remote_;
  beast::flat_buffer read_buf_;

  // Loop thread.
  bool closed_ = false;
  bool lingering_ = false;
  SteadyTime linger_until_;
  char scratch_[1024];
  bool reading_ = false;
  bool read_timed_out_ = false;
  bool writing_ = false;
  bool write_timed_out_ = false;
  // Belongs to the handshake or frame write in progress and counts just while writing_ is set.
  int64_t op_deadline_ = 0;

  Mutex read_mu_;                                         // one Receive at a time
  std::optional<Error> read_error_ GUARDED_BY(read_mu_);  // sticky
  WriteLock write_mu_;                                    // one frame write at a time
  std::optional<Error> write_error_;                      // sticky, under write_mu_
};

void WebSocketImpl::Accept(const Request& r, const Headers& extra,
                           std::function<void(Status)> done) {
  // The request was already read from the socket, so it is rebuilt in Beast's form for
  // async_accept. Beast writes versions as 11 for HTTP/1.1, hence 10 plus the minor number. Using
  // insert keeps repeated header fields, where set would replace them.
  http::request<http::empty_body> req;
  req.method_string(r.method());
  req.target(r.target());
  req.version(10 + r.proto_minor());
  for (const auto& [name, value] : r.headers().fields()) req.insert(name, value);
  ws_.set_option(ws::stream_base::decorator([extra](ws::response_type& res) {
    res.erase(http::field::server);
    for (const auto& [name, value] : extra.fields()) {
      if (ValidHeaderName(name)) res.set(name, value);
    }
  }));
  // Captures a bare this: the callback is stored in ws_, a member, so a shared_ptr here would keep
  // the object alive forever.
  ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
    if (kind != ws::frame_type::pong) return;
    std::function<void(std::string_view)> fn;
    {
      // The handler is copied and then called without pong_mu, so it may itself call
      // SetPongHandler. It receives a view and has to copy what it wants to keep.
      MutexLock g(pong_mu);
      fn = on_pong;
    }
    if (fn) fn(std::string_view(payload.data(), payload.size()));
  });
  loop_->Watch(weak_from_this());
  // The handshake poses as a write, so that Sweep closes the socket when the peer does not take
  // the reply within ten seconds.
  writing_ = true;
  op_deadline_ = ToNanos(SteadyClock::now() + std::chrono::seconds(10));
  ws_.async_accept(req, [self = shared_from_this(), done = std::move(done)](error_code ec) {
    self->writing_ = false;
    if (ec) {
      self->CloseSocket();
      return done(Fail(Errorf("websocket: handshake failed: {}", ec.message())));
    }
    done(OK());
  });
}

// Enforces deadlines by closing the socket, which makes the pending operation end with an error.
// The timeout flag is set before that, because the handler sees just an aborted operation and
// needs the flag to report ErrTimeout.
void WebSocketImpl::Sweep(SteadyTime now) {
  if (closed_) return;
  if (lingering_ && now >= linger_until_) return CloseSocket();
  if (reading_ && PassedNanos(read_deadline.load(), now)) {
    read_timed_out_ = true;
    return CloseSocket();
  }
  if (writing_ && PassedNanos(op_deadline_, now)) {
    write_timed_out_ = true;
    CloseSocket();
  }
}

// Does its work once, guarded by closed_, so the many paths that lead here give the place back a
// single time. Errors are ignored because the connection is being dropped anyway.
void WebSocketImpl::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  auto& sock = ws_.next_layer();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  place_.Release();
}

// The read loop ends when the peer closes, a read fails, or Sweep finds linger_until_ passed and
// closes the socket.
void WebSocketImpl::LingerClose() {
  if (closed_ || lingering_) return;
  lingering_ = true;
  linger_until_ = SteadyClock::now() + kLingerTime;
  error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
  // Each read gets a copy of *drain, so clearing the original does not destroy the function that
  // is running. The captured self keeps scratch_ alive between reads.
  auto drain = std::make_shared<std::function<void(error_code, size_t)>>();
  *drain = [self = shared_from_this(), drain](error_code e, size_t) {
    if (e || self->closed_) {
      self->CloseSocket();
      *drain = nullptr;  // ends the self-reference
      return;
    }
    self->ws_.next_layer().async_read_some(asio::buffer(self->scratch_), *drain);
  };
  ws_.next_layer().async_read_some(asio::buffer(scratch_), *drain);
}

void WebSocketImpl::RecordPeerClose() {
  const ws::close_reason& cr = ws_.reason();
  // Without a code in the reason, the stored code and text stay as they were.
  if (cr.code == ws::close_code::none) return;
  MutexLock g(close_mu);
  close_code = cr.code;
  close_reason = std::string(cr.reason.data(), cr.reason.size());
}

// Posts start to the loop and blocks the calling thread for the outcome. It must not be called on
// the loop thread, which would then wait for itself. start has to see that wait is completed on
// each of its paths.
template <class T, class Start>
Result<T> WebSocketImpl::Run(Start&& start) {
  if (loop_->stopped()) return Fail(ErrServerClosed);
  auto wait = std::make_shared<OpWait<T>>();
  loop_->Post([self = shared_from_this(), wait, start = std::forward<Start>(start)]() mutable {
    start(*self, wait);
  });
  return wait->Wait(*loop_);
}

// Looks at the timeout flag first: once Sweep has closed the socket, ec tells just of the abort,
// not of its cause.
Error WebSocketImpl::WriteError(error_code ec) {
  if (write_timed_out_) return Wrapf(ErrTimeout, "write tcp {}: i/o timeout", remote_);
  if (ec == ws::error::closed) return Error::Wrapping("websocket: close sent", ErrWebSocketClosed);
  return Error::Wrapping(fmt::format("write tcp {}: {}", remote_, ec.message()),
                         ErrWebSocketClosed);
}

// Runs one frame write on the loop under `deadline` (0: none). The caller
// holds write_mu_.
Status WebSocketImpl::Write(std::function<void(std::function<void(error_code)>)> op,
                            int64_t deadline) {
  // The first failure is kept and returned by each later write, with no further attempt on the
  // socket.
  if (write_error_) return Fail(*write_error_);
  // A deadline that has already passed fails here without starting the frame, and closes the
  // connection just as one that passes midway does.
  if (PassedNanos(deadline, SteadyClock::now())) {
    write_error_ = Wrapf(ErrTimeout, "write tcp {}: i/o timeout", remote_);
    Abort();
    return Fail(*write_error_);
  }
  auto r = Run<Unit>(
      [op = std::move(op), deadline](WebSocketImpl& self, std::shared_ptr<OpWait<Unit>> wait) {
        // An earlier Sweep, Abort or failed read may have closed the socket before this posted
        // work got its turn.
        if (self.closed_) return wait->Complete(Fail(self.WriteError(asio::error::not_connected)));
        self.writing_ = true;
        self.op_deadline_ = deadline;
        op([s = self.shared_from_this(), wait](error_code ec) {
          s->writing_ = false;
          if (ec) {
            Error e = s->WriteError(ec);
            // A failed write may have left part of a frame on the stream, after which no further
            // frame could be told apart, so the connection ends here.
            s->CloseSocket();
            return wait->Complete(Fail(e));
          }
          wait->Complete(Unit{});
        });
      });
  if (!r) {
    write_error_ = r.error();
    return Fail(r.error());
  }
  return OK();
}

// The write deadline is loaded after the lock is taken, so one set while this call was queued
// behind another write still counts. The bytes are passed as a view and must stay valid while the
// write runs.
Status WebSocketImpl::Send(MessageType type, std::string_view data) {
  std::lock_guard<WriteLock> g(write_mu_);
  return Write(
      [this, type, data](std::function<void(error_code)> done) {
        // Text or binary is a setting of the stream, so it is made on the loop right before the
        // write it applies to.
        ws_.text(type == MessageType::kText);
        ws_.async_write(asio::buffer(data.data(), data.size()),
                        [done = std::move(done)](error_code ec, size_t) { done(ec); });
      },
      write_deadline.load());
}

// Follows its own deadline, not the one set for Send. If the lock is not free in time, just this
// call fails and the connection stays open; a deadline that passes in Write closes it.
Status WebSocketImpl::Ping(std::string_view payload, SteadyTime deadline) {
  std::unique_lock<WriteLock> g(write_mu_, deadline);
  if (!g.owns_lock()) return Fail(Wrapf(ErrTimeout, "write tcp {}: i/o timeout", remote_));
  // A control frame carries at most 125 bytes of payload, so a longer one is cut.
  std::string data(payload.substr(0, 125));
  return Write(
      [this, data](std::function<void(error_code)> done) {
        ws_.async_ping(ws::ping_data(data.data(), data.size()),
                       [done = std::move(done)](error_code ec) { done(ec); });
      },
      ToNanos(deadline));
}

// Waiting for the lock and running the handshake share one deadline. The socket is closed
// afterwards whatever the result.
Status WebSocketImpl::Close(int code, std::string_view reason, SteadyTime deadline) {
  Status result = OK();
  {
    std::unique_lock<WriteLock> g(write_mu_, deadline);
    if (g.owns_lock()) {
      // The close code takes 2 of the 125 payload bytes, which leaves 123 for the reason; a reason
      // of 130 bytes loses its last 7.
      std::string text(reason.substr(0, 123));
      result = Write(
          [this, code, text](std::function<void(error_code)> done) {
            if (!ws_.is_open()) return done({});  // the closing handshake already ran
            // Completes after the peer's close frame has been read as well, so writing_ stays set
            // and Sweep bounds that wait too.
            ws_.async_close(ws::close_reason(static_cast<ws::close_code>(code), text),
                            [this, done = std::move(done)](error_code ec) {
                              RecordPeerClose();
                              done(ec);
                            });
          },
          ToNanos(deadline));
    } else {
      result = Fail(Wrapf(ErrTimeout, "write tcp {}: i/o timeout", remote_));
    }
  }
  Abort();
  return result;
}

// Posts the close instead of doing it here, since closed_ and the socket belong to the loop
// thread. A call on an already closed connection changes nothing.
void WebSocketImpl::Abort() {
  if (loop_->stopped()) return;
  loop_->Post([self = shared_from_this()] { self->CloseSocket(); });
}

// read_mu_ is held for the whole wait, so a second caller queues behind the first. After a failure
// each later call returns that same error.
Result<Message> WebSocketImpl::Receive() {
  MutexLock g(read_mu_);
  if (read_error_) return Fail(*read_error_);
  if (PassedNanos(read_deadline.load(), SteadyClock::now())) {
    read_error_ = Wrapf(ErrTimeout, "read tcp {}: i/o timeout", remote_);
    Abort();
    return Fail(*read_error_);
  }
  auto r = Run<Message>([](WebSocketImpl& self, std::shared_ptr<OpWait<Message>> wait) {
    if (self.closed_) {
      return wait->Complete(Fail(CloseError(1006, "unexpected EOF")));
    }
    uint64_t limit = self.read_limit.load();
    // Beast takes 0 as no limit at all, so 0 is replaced by the default of 16 << 20, or 16777216
    // bytes. The limit is loaded for each message, so a change applies from the next Receive.
    self.ws_.read_message_max(limit == 0 ? kDefaultReadLimit : limit);
    self.read_buf_.clear();
    self.reading_ = true;
    self.ws_.async_read(self.read_buf_, [s = self.shared_from_this(), wait](error_code ec, size_t) {
      s->reading_ = false;
      if (!ec) {
        Message m;
        m.type = s->ws_.got_text() ? MessageType::kText : MessageType::kBinary;
        m.data = beast::buffers_to_string(s->read_buf_.data());
        s->read_buf_.clear();
        return wait->Complete(std::move(m));
      }
      Error e = ErrWebSocketClosed;
      // The timeout comes first, because the read Sweep cut off would otherwise be reported as
      // code 1006.
      if (s->read_timed_out_) {
        e = Wrapf(ErrTimeout, "read tcp {}: i/o timeout", s->remote_);
      } else if (ec == ws::error::closed) {
        // RecordPeerClose takes close_mu itself, so it has to return before the lock below is
        // taken.
        s->RecordPeerClose();
        MutexLock cg(s->close_mu);
        e = CloseError(s->close_code, s->close_reason);
      } else if (ec == ws::error::message_too_big) {
        e = Error::Wrapping("websocket: read limit exceeded", ErrWebSocketClosed);
      } else {
        e = CloseError(1006, ec == asio::error::eof ? "unexpected EOF" : ec.message());
      }
      // After a timeout Sweep has already closed the socket. Other failures linger, so that a
      // close frame just sent can still reach the peer.
      if (s->read_timed_out_) {
        s->CloseSocket();
      } else {
        s->LingerClose();
      }
      wait->Complete(Fail(e));
    });
  });
  if (!r) read_error_ = r.error();
  return r;
}

// ---------------------------------------------------------------- entry points

std::shared_ptr<WebSocketImpl> NewWebSocket(std::shared_ptr<IoLoop> loop, tcp::socket sock,
                                            std::string remote_addr, const WebSocketOptions& o,
                                            SocketPlace place) {
  return std::make_shared<WebSocketImpl>(std::move(loop), std::move(sock), std::move(remote_addr),
                                         o, std::move(place));
}

// Must run on the loop thread, as Accept sets loop-thread fields without a lock. done is called
// there too, once the handshake has ended either way.
void AcceptWebSocket(const std::shared_ptr<WebSocketImpl>& ws, const Request& r,
                     const Headers& extra, std::function<void(Status)> done) {
  ws->Accept(r, extra, std::move(done));
}

void AbortWebSocket(const std::shared_ptr<WebSocketImpl>& ws) { ws->Abort(); }

}  // namespace internal

// ---------------------------------------------------------------- WebSocket

WebSocket::WebSocket(std::shared_ptr<internal::WebSocketImpl> impl) : impl_(std::move(impl)) {}
// Pending handlers may keep the implementation alive beyond this object; aborting makes them
// finish and let go of it.
WebSocket::~WebSocket() {
  if (impl_) impl_->Abort();
}
Status WebSocket::Send(MessageType type, std::string_view data) { return impl_->Send(type, data); }
// A Send already writing keeps the deadline it started with.
void WebSocket::SetWriteDeadline(std::optional<SteadyTime> when) {
  impl_->write_deadline.store(internal::ToNanos(when));
}
Result<Message> WebSocket::Receive() { return impl_->Receive(); }
void WebSocket::SetReadDeadline(std::optional<SteadyTime> when) {
  impl_->read_deadline.store(internal::ToNanos(when));
}
void WebSocket::SetReadLimit(uint64_t max_bytes) { impl_->read_limit.store(max_bytes); }
// A pong being delivered uses its own copy, so the previous handler may still be running when this
// returns.
void WebSocket::SetPongHandler(std::function<void(std::string_view)> fn) {
  MutexLock g(impl_->pong_mu);
  impl_->on_pong = std::move(fn);
}
Status WebSocket::Ping(std::string_view payload, SteadyTime deadline) {
  return impl_->Ping(payload, deadline);
}
Status WebSocket::Close(int code, std::string_view reason, SteadyTime deadline) {
  return impl_->Close(code, reason, deadline);
}
void WebSocket::Abort() { impl_->Abort(); }
int WebSocket::close_code() const {
  MutexLock g(impl_->close_mu);
  return impl_->close_code;
}
// Returns a copy, since the loop thread may replace the stored text once the lock is released.
std::string WebSocket::close_reason() const {
  MutexLock g(impl_->close_mu);
  return impl_->close_reason;
}
// Needs no lock: the address is set at construction and is const.
const std::string& WebSocket::remote_addr() const { return impl_->remote(); }

}  // namespace talven::httpserver
