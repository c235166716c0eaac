// One HTTP/1.1 connection: reads requests with Beast's parser, reads each
// body whole (unless the route streams it), hands the request to a worker
// thread, and carries out the worker's body reads and writes on the
// connection's loop thread. Requests the server's owner marks as never
// blocking are answered on the loop thread itself. See io_internal.h for the
// threading model.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "pkg/base/mutex.h"
#include "pkg/httpserver/body_pace.h"
#include "pkg/httpserver/conn_writer.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/request_parser.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver::internal {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

constexpr SteadyTime kNever = SteadyTime::max();
// How long a closing connection keeps reading so the client sees the reply
// rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How much of a body is asked for in one read while it is read ahead.
constexpr size_t kPrereadStep = 64 << 10;
// The most a body read asks of the socket at once, and the connection
// buffer kept after a body was read.
constexpr size_t kBodyReadRoom = 64 << 10;
constexpr size_t kHeaderRoomKept = 16 << 10;

SteadyTime After(Duration d) {
  if (d <= Duration::zero()) return kNever;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

int64_t ToNanos(std::optional<SteadyTime> t) {
  if (!t) return 0;
  return std::max<int64_t>(1, t->time_since_epoch().count());
}

bool PassedNanos(int64_t deadline, SteadyTime now) {
  return deadline != 0 && now.time_since_epoch().count() >= deadline;
}

std::string SimpleReply(int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  const char* retry = code == 429 || code == 503 ? "Retry-After: 1\r\n" : "";
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}",
      text, retry, text);
}

// What a refused request's handler reads of its body, which is never read.
Error RefusedUnreadError() { return Error::New("http: request refused before its body was read"); }

// The most time a body may have in hand for the bytes it sent ahead of its
// pace: a burst buys silence only up to the request's own read bound.
Duration MostCredit(const Options& o) {
  return o.read_timeout > Duration::zero() ? o.read_timeout : BodyPace::kMostCredit;
}

// The peer's address without its port: requests are counted per client.
std::string ClientOf(const tcp::endpoint& ep) { return ep.address().to_string(); }

// A body read before the handler ran: whole, or cut short with `cut`, the
// error a read gives once what was kept is read (a body longer than its
// limit, or behind its pace). A reader giving up on it closes the
// connection after the response, as it would reading from the socket.
class BufferedBody final : public BodySource {
 public:
  BufferedBody(std::string data, std::optional<Error> cut, std::shared_ptr<BodySource> conn)
      : data_(std::move(data)), cut_(std::move(cut)), conn_(std::move(conn)) {}
  void Abandon() override { conn_->Abandon(); }
  Result<size_t> Read(char* dst, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    if (k == 0 && cut_ && n > 0) return Fail(*cut_);
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::optional<Error> cut_;
  std::shared_ptr<BodySource> conn_;
};

// The transport of a handler run on the loop thread: it must not wait for
// the loop, so it collects the response, which the connection writes once
// the handler returned.
class LoopTransport final : public Transport {
 public:
  LoopTransport(std::atomic<int64_t>& write_deadline, bool closing)
      : write_deadline_(write_deadline), closing_(closing) {}
  Status Send(std::string data) override {
    out_.append(data);
    return OK();
  }
  void Finish(std::string data, bool close_after, bool) override {
    out_.append(data);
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
  std::string& Output() { return out_; }
  bool close_after() const { return close_after_; }

 private:
  std::atomic<int64_t>& write_deadline_;
  const bool closing_;
  std::string out_;
  bool close_after_ = false;
};

}  // namespace

// Thread rules. A connection lives on one loop thread; a worker runs its
// handler and reaches it through Transport and BodySource, by posting to the
// loop and waiting on an OpWait, apart from the direct send below.
//
//   what                                  written by         read by       kept safe by
//   loop_, host_                          constructor        any thread    never changing
//   sock_, buf_, parser_, phase_, the     loop               loop          one thread
//     read/write flags and deadlines,
//     preread_, scratch_, cancel_,
//     upgrade_, pace_, own_write_deadline_
//   remote_, client_                      loop, before the   loop, worker  the hand-over
//                                         handler starts                   (post to workers_)
//   slot_held_                            loop, then worker  its writer    the hand-over
//   write_deadline_, closing_             any thread         any thread    atomics
//   serve_state_                          loop and worker    both          atomic exchange
//                                                                          (FinishDirect)
//   fd_                                   constructor,       worker (Send) fd_mu_
//                                           loop (closing)
//   direct_send_                          worker             worker        one thread
//   place_                                loop               loop          one thread
//   spare_since_                          loop, worker       any thread    atomic
//                                         (FinishDirect)
class Conn final : public std::enable_shared_from_this<Conn>,
                   public Sweepable,
                   public Transport,
                   public BodySource {
 public:
  Conn(ConnHost& host, std::shared_ptr<IoLoop> loop, tcp::socket sock, SocketPlace place)
      : loop_(std::move(loop)),
        host_(host),
        sock_(std::move(sock)),
        place_(std::move(place)),
        fd_(sock_.native_handle()) {
    // A client just let in is a stranger reading its header, for the server
    // to weigh before its loop has even started it.
    spare_since_.store(ToNanos(SteadyClock::now()));
  }

  // ---- loop thread ----
  void Start();
  void StartRefused();
  void ShutdownIfIdle();
  bool CloseForRoom();
  void Close();
  void Sweep(SteadyTime now) override;
  IoLoop& loop() const { return *loop_; }

  // ---- worker thread (Transport, BodySource) ----
  Status Send(std::string data) override;
  void Finish(std::string data, bool close_after, bool body_done) override;
  void SetWriteDeadline(std::optional<SteadyTime> when) override {
    write_deadline_.store(ToNanos(when));
  }
  bool ClosingAfterResponse() const override { return closing_.load() || host_.shutting_down(); }
  Result<std::shared_ptr<WebSocketImpl>> Upgrade(const Request& r, const Headers& extra,
                                                 const WebSocketOptions& o) override;
  Result<size_t> Read(char* dst, size_t n) override;
  void Abandon() override { closing_.store(true); }

  // ---- any thread ----
  ConnSpare Spare() const { return {.since = spare_since_.load(), .stranger = stranger_.load()}; }

 private:
  enum class Phase {
    kReadingHeader,
    kReadingBody,  // read ahead before the handler runs
    kServing,
    kIdle,
    kLingering,
    kHijacking,
    kHijacked,
    kClosed
  };
  enum class ReadKind { kNone, kHeader, kPreread, kBody, kIdle, kLinger };
  struct PendingUpgrade {
    const Request* request;
    const Headers* extra;
    WebSocketOptions options;
    std::shared_ptr<OpWait<std::shared_ptr<WebSocketImpl>>> wait;
  };

  void Begin();
  void ReadHeader();
  void OnHeader(error_code ec);
  void Dispatch();
  std::shared_ptr<Request> TakeRequest();
  bool Screen(const std::shared_ptr<Request>& req);
  void StartPreread(std::shared_ptr<Request> req);
  void ContinuePreread(std::shared_ptr<Request> req);
  void ReserveBodyRoom(size_t want);
  void ArmBodyRead(ReadKind kind);
  void BodyReadDone(size_t got);
  bool BodyReading() const;
  bool BodyBehind(SteadyTime now) const;
  void ReleaseBodyRoom();
  void OnPreread(const std::shared_ptr<Request>& req, error_code ec);
  void PrereadTimedOut(const std::shared_ptr<Request>& req);
  void StartHandler(std::shared_ptr<Request> req);
  void ServeOnLoop(const std::shared_ptr<Request>& req, const Handler& handler);
  void ReleaseSlot();
  void RunHandler(const std::shared_ptr<Request>& req, const CancelFunc& cancel);
  void StartBackgroundRead();
  void OnBackgroundRead(error_code ec, size_t n);
  void StartWrite(std::shared_ptr<std::string> data, std::function<void(error_code)> done);
  void StartBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait);
  void ContinueBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait);
  void BodyReadCompleted(char* dst, size_t n, const std::shared_ptr<OpWait<size_t>>& wait,
                         error_code ec);
  // Starts a read that may parse buffered bytes at once; an exception from
  // that parse goes to Threw, as one from a later completion does
  // (GuardedReads).
  template <class F>
  void GuardStart(F&& start) {
    try {
      start();
    } catch (...) {
      Threw(std::current_exception());
    }
  }
  void Threw(std::exception_ptr e);
  void OnFinish(std::shared_ptr<std::string> data, bool close_after);
  bool FinishDirect(std::string* data);
  bool SendNow(std::string* data);
  void AfterFastFinish();
  void AfterResponse();
  void DrainBody(size_t drained);
  void NextRequest();
  void ReplyAndClose(int code);
  void LingerClose();
  void StartUpgrade(PendingUpgrade up);
  void CompleteUpgrade();
  void CancelRequest();
  Error WriteError(error_code ec) const;
  Error ReadError(error_code ec) const;

  const std::shared_ptr<IoLoop> loop_;
  ConnHost& host_;
  tcp::socket sock_;
  // Beast's reads go through this, so a parse that throws ends this
  // connection with an answer, not the I/O thread.
  GuardedReads reads_{sock_, [this](std::exception_ptr e) { Threw(std::move(e)); }};
  SocketPlace place_;  // the socket's place in the server's count, until it closes
  std::string remote_;
  std::string client_;  // remote_ without the port; set before any worker runs
  beast::flat_buffer buf_;
  std::string preread_;     // the body read so far, before the handler runs
  bool slot_held_ = false;  // the loop holds this request's EnterClient (the worker, once it runs)
  std::optional<RequestParser> parser_;

  Phase phase_ = Phase::kReadingHeader;
  ReadKind read_kind_ = ReadKind::kNone;
  SteadyTime read_deadline_ = kNever;  // of the read pending (read_kind_)
  // The request's whole-read limit, counted from the start of its header.
  SteadyTime request_deadline_ = kNever;
  bool read_timed_out_ = false;
  bool write_pending_ = false;
  bool write_timed_out_ = false;
  bool bg_read_pending_ = false;
  bool peer_gone_ = false;
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool response_started_ = false;
  BodyPace pace_;        // the request's body's, made afresh for each request
  Screening screening_;  // the owner's verdict on the request under way
  CancelFunc cancel_;
  std::optional<PendingUpgrade> upgrade_;
  // The worker's body read in flight, completed by Threw should its parse
  // throw.
  std::shared_ptr<OpWait<size_t>> body_wait_;
  char scratch_[4096];

  // Shared with the worker.
  std::atomic<int64_t> write_deadline_{0};
  // Loop only: the write deadline as the server set it, while the handler
  // has not set one of its own (0: none, or the handler's).
  int64_t own_write_deadline_ = 0;
  std::atomic<bool> closing_{false};
  // Since when the connection may make room (steady nanoseconds; see
  // SpareOf), 0 while busy: the server closes the one spare the
  // longest when it needs room.
  std::atomic<int64_t> spare_since_{0};
  // Whether the request under way, or the last one, has no standing with
  // the server's owner (Options::screen); a connection is one until its
  // first request is screened.
  std::atomic<bool> stranger_{true};
  // Loop only: when the connection began to wait for its current request.
  SteadyTime request_began_{};
  // Where the loop and the worker stand on the response in flight (see
  // FinishDirect): the worker may finish a response without waking the loop.
  enum : int { kBusy, kParked, kFinished };
  std::atomic<int> serve_state_{kBusy};
  Mutex fd_mu_;                // keeps the socket from closing while a worker sends
  int fd_ GUARDED_BY(fd_mu_);  // the socket's descriptor while this connection owns it, else -1

  // Worker only: the loop has sent the first bytes of this response, so the
  // worker may send the rest itself (see Send).
  bool direct_send_ = false;
};

// ---------------------------------------------------------------- loop side

void Conn::Begin() {
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  remote_ = ec ? std::string() : EndpointString(ep);
  client_ = ec ? std::string() : ClientOf(ep);
  loop_->Watch(weak_from_this());
}

void Conn::Start() {
  Begin();
  spare_since_.store(ToNanos(SteadyClock::now()));
  ReadHeader();
}

// A client let in only to be told the server is full: its request is never
// read (the linger after the answer drops it).
void Conn::StartRefused() {
  Begin();
  write_deadline_.store(ToNanos(After(host_.options().write_timeout)));
  ReplyAndClose(503);
}

void Conn::ReadHeader() {
  const Options& o = host_.options();
  phase_ = Phase::kReadingHeader;
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  read_kind_ = ReadKind::kHeader;
  request_began_ = SteadyClock::now();
  // The whole-read limit bounds the header too; the body is bound by its
  // pace instead (body_pace.h).
  request_deadline_ = After(o.read_timeout);
  read_deadline_ = std::min(After(o.read_header_timeout), request_deadline_);
  GuardStart([&] {
    http::async_read_header(
        reads_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  });
}

void Conn::OnHeader(error_code ec) {
  read_kind_ = ReadKind::kNone;
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    if (ec == http::error::header_limit) return ReplyAndClose(431);
    if (read_timed_out_ || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == http::error::partial_message) {
      return Close();
    }
    return ReplyAndClose(400);
  }
  Dispatch();
}

void Conn::Dispatch() {
  auto req = TakeRequest();
  if (req == nullptr) return ReplyAndClose(400);
  const Options& o = host_.options();
  own_write_deadline_ =
      ToNanos(o.write_timeout > Duration::zero() ? std::optional<SteadyTime>(After(o.write_timeout))
                                                 : std::nullopt);
  write_deadline_.store(own_write_deadline_);
  if (!Screen(req)) return;
  // A known client's request is under way; a stranger's may still make room
  // while its body comes, as it might while its header came (never zero in
  // between, for the acceptor weighing it from another thread).
  if (!stranger_.load()) {
    spare_since_.store(0);
  } else if (spare_since_.load() == 0) {
    spare_since_.store(ToNanos(request_began_));
  }
  const int64_t limit = screening_.body_limit > 0 ? screening_.body_limit : o.max_body_bytes;
  req->SetBodyLimit(limit);
  req->set_body(std::static_pointer_cast<BodySource>(shared_from_this()));
  pace_ = BodyPace(o.body_grace, o.min_body_rate, request_deadline_, MostCredit(o));
  if (!host_.EnterClient(client_)) return ReplyAndClose(429);
  slot_held_ = true;
  if (limit >= 0 && req->content_length() > limit) {
    // Refused before a byte of it is read (it would only be read to be
    // thrown away): the handler runs at once, its reads fail with
    // ErrBodyTooLarge, and the connection closes after its answer.
    closing_.store(true);
    req->set_body(
        std::make_shared<BufferedBody>(std::string(), ErrBodyTooLarge, shared_from_this()));
    return StartHandler(std::move(req));
  }
  if (body_done_ && req->content_length() == 0 && screening_.run_on_loop) {
    return ServeOnLoop(req, o.handler);
  }
  if (!body_done_ && !screening_.stream_body) return StartPreread(std::move(req));
  StartHandler(std::move(req));
}

// The request as its header gives it, and the connection's state for it;
// null for a header no handler may see (no Host in HTTP/1.1, a target that
// is no path).
std::shared_ptr<Request> Conn::TakeRequest() {
  auto& msg = parser_->get();
  auto req = std::make_shared<Request>();
  req->set_method(std::string(msg.method_string()));
  std::string_view target(msg.target().data(), msg.target().size());
  if (!target.starts_with("/") && !target.starts_with("http://") &&
      !target.starts_with("https://")) {
    return nullptr;
  }
  req->set_target(target);
  req->set_proto_minor(msg.version() % 10);
  for (const auto& f : msg) {
    req->headers().Add(std::string_view(f.name_string().data(), f.name_string().size()),
                       std::string_view(f.value().data(), f.value().size()));
  }
  if (msg.version() >= 11 && !req->headers().Has("Host")) return nullptr;
  req->set_remote_addr(remote_);
  if (msg.chunked()) {
    req->set_content_length(-1);
  } else {
    req->set_content_length(static_cast<int64_t>(parser_->content_length().value_or(0)));
  }
  closing_.store(!parser_->keep_alive());
  expect_continue_ = msg.version() >= 11 && req->headers().HasToken("Expect", "100-continue");
  response_started_ = false;
  body_done_ = parser_->is_done();
  return req;
}

// The owner's verdict on the request from its header alone: a request it
// refuses is answered here, before a byte of its body is read, and the
// connection closes; false then.
bool Conn::Screen(const std::shared_ptr<Request>& req) {
  const Options& o = host_.options();
  screening_ = o.screen ? o.screen(*req) : Screening{};
  stranger_.store(screening_.stranger);
  req->set_route(screening_.route);
  if (!screening_.refuse) return true;
  closing_.store(true);
  req->set_body(
      std::make_shared<BufferedBody>(std::string(), RefusedUnreadError(), shared_from_this()));
  ServeOnLoop(req, screening_.refuse);
  return false;
}

void Conn::StartHandler(std::shared_ptr<Request> req) {
  spare_since_.store(0);
  if (!host_.EnterWorker()) return ReplyAndClose(503);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  req->set_context(ctx);
  cancel_ = cancel;
  phase_ = Phase::kServing;
  slot_held_ = false;  // the worker leaves when the handler is done
  if (body_done_) StartBackgroundRead();
  // Unless a background read will report the next bytes, the loop must be
  // told when the worker finishes.
  serve_state_.store(bg_read_pending_ ? kBusy : kParked);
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
  spare_since_.store(0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  req->set_context(ctx);
  phase_ = Phase::kServing;
  LoopTransport t(write_deadline_, ClosingAfterResponse());
  {
    ConnWriter w(t, *req);
    try {
      handler(w, *req);
      ReleaseSlot();
      w.Finish();
    } catch (const std::exception& e) {
      logger::Default()->Error("http: panic serving request", "remote_addr", req->remote_addr(),
                               "method", req->method(), "path", req->path(), "error", e.what());
      ReleaseSlot();
      w.FinishAfterPanic();
    } catch (...) {
      logger::Default()->Error("http: panic serving request", "remote_addr", req->remote_addr(),
                               "method", req->method(), "path", req->path(), "error",
                               "unknown exception");
      ReleaseSlot();
      w.FinishAfterPanic();
    }
  }
  cancel();
  if (t.close_after()) closing_.store(true);
  if (t.Output().empty()) return AfterResponse();
  // Most answers fit the socket's buffer at once; the rest goes out
  // asynchronously under the write deadline.
  const int64_t answered = ToNanos(SteadyClock::now());  // as in FinishDirect
  if (SendNow(&t.Output())) {
    response_started_ = true;
    spare_since_.store(answered);
    return AfterResponse();
  }
  StartWrite(std::make_shared<std::string>(std::move(t.Output())),
             [self = shared_from_this()](error_code ec) {
               if (!ec) self->AfterResponse();
             });
}

// Reads the body into memory before any worker sees the request: a client
// that sends slowly holds only its socket. (A body declared longer than its
// limit was refused with the header.) A body that turns out longer is cut at
// the limit: its handler gets ErrBodyTooLarge and the connection closes after
// the response.
void Conn::StartPreread(std::shared_ptr<Request> req) {
  phase_ = Phase::kReadingBody;
  preread_.clear();
  if (!expect_continue_) return ContinuePreread(std::move(req));
  expect_continue_ = false;
  auto line = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
  StartWrite(line, [self = shared_from_this(), req = std::move(req)](error_code ec) {
    if (ec) return;  // StartWrite closed the connection
    self->response_started_ = false;
    self->ContinuePreread(req);
  });
}

// A read takes at most the connection buffer's free room, which after the
// header is a few KiB: a large body would come a few KiB per read (and per
// hand-off to the worker). The room is grown for the body's reads and given
// back once the body is done.
void Conn::ReserveBodyRoom(size_t want) {
  want = std::min(want, kBodyReadRoom);
  if (buf_.capacity() - buf_.size() < want) buf_.reserve(buf_.size() + want);
}

void Conn::ReleaseBodyRoom() {
  if (buf_.capacity() > kHeaderRoomKept) buf_.shrink_to_fit();
}

// Starts one read of the body under its deadlines: the request's, and the
// pace's (body_pace.h). Once the body falls behind, the connection may make
// room for a waiting client.
// A stranger's body (see Options::screen) may make room whatever its pace,
// counted from the start of its request.
void Conn::ArmBodyRead(ReadKind kind) {
  read_kind_ = kind;
  read_deadline_ = pace_.Arm(SteadyClock::now());
  if (stranger_.load()) return spare_since_.store(ToNanos(request_began_));
  const SteadyTime behind_at = pace_.behind_at();
  spare_since_.store(behind_at == kNever ? 0 : ToNanos(behind_at));
}

void Conn::BodyReadDone(size_t got) {
  const Duration waited = pace_.Done(SteadyClock::now(), got);
  if (!stranger_.load()) spare_since_.store(0);
  // The time the server waited for the request's body is not the
  // response's: the write deadline the server set moves on by it, so an
  // upload over a slow link still gets its answer. One the handler set is
  // its own.
  if (own_write_deadline_ == 0) return;
  int64_t expected = own_write_deadline_;
  const int64_t moved =
      own_write_deadline_ + std::chrono::duration_cast<SteadyClock::duration>(waited).count();
  own_write_deadline_ = write_deadline_.compare_exchange_strong(expected, moved) ? moved : 0;
}

bool Conn::BodyReading() const {
  return read_kind_ == ReadKind::kPreread || read_kind_ == ReadKind::kBody;
}

bool Conn::BodyBehind(SteadyTime now) const { return BodyReading() && pace_.Behind(now); }

void Conn::ContinuePreread(std::shared_ptr<Request> req) {
  if (phase_ != Phase::kReadingBody) return;
  const int64_t cap = req->body_limit();
  const size_t have = preread_.size();
  size_t room = kPrereadStep;
  if (cap >= 0) {
    // One byte past the limit tells an over-long body.
    room = std::min<size_t>(room, static_cast<size_t>(cap) + 1 - have);
  }
  if (int64_t cl = req->content_length(); cl > 0 && static_cast<uint64_t>(cl) > have) {
    // A slow sender of a small body holds a small buffer.
    room = std::min<size_t>(room, static_cast<size_t>(cl) - have);
  }
  preread_.resize(have + room);
  ReserveBodyRoom(room);
  auto& body = parser_->get().body();
  body.data = preread_.data() + have;
  body.size = room;
  ArmBodyRead(ReadKind::kPreread);
  GuardStart([&] {
    http::async_read_some(
        reads_, buf_, *parser_,
        [self = shared_from_this(), req = std::move(req), have, room](error_code ec, size_t) {
          self->read_kind_ = ReadKind::kNone;
          size_t got = room - self->parser_->get().body().size;
          self->BodyReadDone(got);
          self->preread_.resize(have + got);
          self->OnPreread(req, ec);
        });
  });
}

void Conn::OnPreread(const std::shared_ptr<Request>& req, error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (phase_ != Phase::kReadingBody) return;
  if (ec) {
    if (read_timed_out_) return PrereadTimedOut(req);
    if (ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == http::error::partial_message) {
      return Close();
    }
    return ReplyAndClose(ec == http::error::header_limit ? 431 : 400);
  }
  const int64_t cap = req->body_limit();
  bool over = cap >= 0 && static_cast<int64_t>(preread_.size()) > cap;
  if (!parser_->is_done() && !over) return ContinuePreread(req);
  ReleaseBodyRoom();
  if (over) {
    preread_.resize(static_cast<size_t>(cap));
    closing_.store(true);
  } else {
    body_done_ = true;
  }
  std::optional<Error> cut;
  if (over) cut = ErrBodyTooLarge;
  req->set_body(std::make_shared<BufferedBody>(std::move(preread_), cut, shared_from_this()));
  preread_ = std::string();
  StartHandler(req);
}

// A body read ahead fell behind its pace: the server answers, unless the
// request's route words that itself.
void Conn::PrereadTimedOut(const std::shared_ptr<Request>& req) {
  if (!screening_.answers_slow_body) return ReplyAndClose(408);
  ReleaseBodyRoom();
  closing_.store(true);
  req->set_body(
      std::make_shared<BufferedBody>(std::move(preread_), ReadError({}), shared_from_this()));
  preread_ = std::string();
  StartHandler(req);
}

// Reads ahead while the handler runs: an end of stream means the client went
// away (the request's context is cancelled); bytes are the next request.
void Conn::StartBackgroundRead() {
  if (bg_read_pending_ || buf_.size() > 0 || peer_gone_) return;
  bg_read_pending_ = true;
  sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
    self->OnBackgroundRead(ec, n);
  });
}

void Conn::OnBackgroundRead(error_code ec, size_t n) {
  bg_read_pending_ = false;
  if (phase_ == Phase::kHijacking) return CompleteUpgrade();
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kLingering) {
    buf_.clear();
    if (ec) return Close();
    read_kind_ = ReadKind::kLinger;
    bg_read_pending_ = true;
    sock_.async_read_some(
        asio::buffer(scratch_),
        [self = shared_from_this()](error_code e, size_t k) { self->OnBackgroundRead(e, k); });
    return;
  }
  if (ec) {
    peer_gone_ = true;
    CancelRequest();
    if (phase_ == Phase::kIdle || serve_state_.load() == kFinished) return Close();
    int busy = kBusy;
    serve_state_.compare_exchange_strong(busy, kParked);
    return;
  }
  buf_.commit(n);
  if (phase_ == Phase::kIdle) {
    read_kind_ = ReadKind::kNone;
    ReadHeader();
  } else if (phase_ == Phase::kServing) {
    int state = kBusy;
    if (!serve_state_.compare_exchange_strong(state, kParked) && state == kFinished) {
      AfterFastFinish();
    }
  }
}

void Conn::CancelRequest() {
  if (cancel_) cancel_();
}

void Conn::StartWrite(std::shared_ptr<std::string> data, std::function<void(error_code)> done) {
  if (phase_ == Phase::kClosed) return done(asio::error::not_connected);
  if (PassedNanos(write_deadline_.load(), SteadyClock::now())) {
    write_timed_out_ = true;
    Close();
    return done(asio::error::timed_out);
  }
  response_started_ = true;
  write_pending_ = true;
  asio::async_write(
      sock_, asio::buffer(*data),
      [self = shared_from_this(), data, done = std::move(done)](error_code ec, size_t) {
        self->write_pending_ = false;
        if (ec) self->Close();
        done(ec);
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

Error Conn::ReadError(error_code ec) const {
  if (read_timed_out_) return Wrapf(ErrTimeout, "read tcp {}: i/o timeout", remote_);
  if (ec == asio::error::eof || ec == http::error::partial_message ||
      ec == http::error::end_of_stream) {
    return ErrUnexpectedEOF;
  }
  if (ec.category() == asio::error::get_system_category()) {
    return Errorf("read tcp {}: {}", remote_, ErrnoText(ec.value()));
  }
  return Errorf("read tcp {}: {}", remote_, ec.message());
}

namespace {

// The answer to a request whose reading threw: a field or header longer
// than a store can hold is the client's (431), a malformed value too (400);
// anything else is the server's.
int ThrownStatus(std::exception_ptr e, std::string* what) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::length_error& x) {
    *what = x.what();
    return 431;
  } catch (const std::logic_error& x) {
    *what = x.what();
    return 400;
  } catch (const std::exception& x) {
    *what = x.what();
  } catch (...) {
    *what = "unknown exception";
  }
  return 500;
}

}  // namespace

// Reading what the client sent threw: the request is answered, if nothing of
// its response has gone out, and the connection closes; the server goes on.
void Conn::Threw(std::exception_ptr e) {
  std::string what;
  const int status = ThrownStatus(std::move(e), &what);
  logger::Default()->Error("http: reading a request failed", "remote_addr", remote_, "error", what);
  read_kind_ = ReadKind::kNone;
  closing_.store(true);
  if (auto wait = std::move(body_wait_)) {
    peer_gone_ = true;
    CancelRequest();
    wait->Complete(Fail(Errorf("read tcp {}: {}", remote_, what)));
    return;
  }
  if (phase_ == Phase::kReadingHeader || phase_ == Phase::kReadingBody) {
    return ReplyAndClose(status);
  }
  Close();
}

void Conn::StartBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait) {
  if (read_timed_out_) return wait->Complete(Fail(ReadError({})));
  if (body_done_) return wait->Complete(size_t{0});
  if (phase_ == Phase::kClosed) return wait->Complete(Fail(ErrUnexpectedEOF));
  if (expect_continue_ && !response_started_) {
    expect_continue_ = false;
    auto line = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    StartWrite(line, [self = shared_from_this(), dst, n, wait](error_code ec) {
      if (ec) return wait->Complete(Fail(self->WriteError(ec)));
      self->response_started_ = false;
      self->ContinueBodyRead(dst, n, wait);
    });
    return;
  }
  ContinueBodyRead(dst, n, std::move(wait));
}

void Conn::ContinueBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait) {
  if (phase_ == Phase::kClosed) return wait->Complete(Fail(ErrUnexpectedEOF));
  ArmBodyRead(ReadKind::kBody);
  ReserveBodyRoom(n);
  auto& body = parser_->get().body();
  body.data = dst;
  body.size = n;
  body_wait_ = wait;
  GuardStart([&] {
    http::async_read_some(reads_, buf_, *parser_,
                          [self = shared_from_this(), dst, n, wait](error_code ec, size_t) {
                            self->body_wait_ = nullptr;
                            self->BodyReadCompleted(dst, n, wait, ec);
                          });
  });
}

void Conn::BodyReadCompleted(char* dst, size_t n, const std::shared_ptr<OpWait<size_t>>& wait,
                             error_code ec) {
  read_kind_ = ReadKind::kNone;
  size_t got = n - parser_->get().body().size;
  BodyReadDone(got);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    closing_.store(true);
    if (!read_timed_out_) {
      peer_gone_ = true;
      CancelRequest();
    }
    return wait->Complete(Fail(ReadError(ec)));
  }
  if (parser_->is_done()) {
    body_done_ = true;
    ReleaseBodyRoom();
    StartBackgroundRead();
  } else if (got == 0) {
    return ContinueBodyRead(dst, n, wait);
  }
  wait->Complete(got);
}

void Conn::OnFinish(std::shared_ptr<std::string> data, bool close_after) {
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

// Reads and drops what the handler left of the body, so the connection can
// carry the next request.
void Conn::DrainBody(size_t drained) {
  if (drained > static_cast<size_t>(kMaxDrainBytes)) return LingerClose();
  ArmBodyRead(ReadKind::kBody);
  auto& body = parser_->get().body();
  body.data = scratch_;
  body.size = sizeof scratch_;
  GuardStart([&] {
    http::async_read_some(reads_, buf_, *parser_,
                          [self = shared_from_this(), drained](error_code ec, size_t) {
                            self->read_kind_ = ReadKind::kNone;
                            size_t got = sizeof self->scratch_ - self->parser_->get().body().size;
                            self->BodyReadDone(got);
                            if (ec == http::error::need_buffer) ec = {};
                            if (ec || self->phase_ == Phase::kClosed) return self->Close();
                            if (self->parser_->is_done()) {
                              self->body_done_ = true;
                              return self->NextRequest();
                            }
                            self->DrainBody(drained + got);
                          });
  });
}

void Conn::NextRequest() {
  phase_ = Phase::kIdle;
  if (buf_.size() > 0) return ReadHeader();
  if (spare_since_.load() == 0) spare_since_.store(ToNanos(SteadyClock::now()));
  host_.ConnMayMakeRoom();
  const Options& o = host_.options();
  read_kind_ = ReadKind::kIdle;
  read_deadline_ = After(o.idle_timeout > Duration::zero() ? o.idle_timeout : o.read_timeout);
  StartBackgroundRead();
}

void Conn::ReplyAndClose(int code) {
  spare_since_.store(0);
  ReleaseSlot();
  phase_ = Phase::kServing;
  closing_.store(true);
  auto data = std::make_shared<std::string>(SimpleReply(code));
  StartWrite(std::move(data), [self = shared_from_this()](error_code ec) {
    if (!ec) self->LingerClose();
  });
}

// Half-closes, then reads until the client closes too (or a short time
// passes), so that unread request bytes do not turn into a reset that
// destroys the reply in flight.
void Conn::LingerClose() {
  if (phase_ == Phase::kClosed) return;
  spare_since_.store(0);
  CancelRequest();
  phase_ = Phase::kLingering;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  read_kind_ = ReadKind::kLinger;
  read_deadline_ = SteadyClock::now() + kLingerTime;
  if (!bg_read_pending_) {
    bg_read_pending_ = true;
    sock_.async_read_some(
        asio::buffer(scratch_),
        [self = shared_from_this()](error_code e, size_t k) { self->OnBackgroundRead(e, k); });
  }
}

void Conn::Close() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kHijacked) return;
  bool hijacking = phase_ == Phase::kHijacking;
  phase_ = Phase::kClosed;
  read_kind_ = ReadKind::kNone;
  spare_since_.store(0);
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
  bool idle_between = phase_ == Phase::kIdle && buf_.size() == 0;
  bool nothing_read = phase_ == Phase::kReadingHeader && buf_.size() == 0;
  if (idle_between || nothing_read) Close();
}

bool Conn::CloseForRoom() {
  if (phase_ == Phase::kServing && serve_state_.load() == kFinished) AfterFastFinish();
  const SteadyTime now = SteadyClock::now();
  if (!PassedNanos(spare_since_.load(), now)) return false;
  // Its body may have caught up since it was picked.
  bool spare = phase_ == Phase::kIdle || phase_ == Phase::kReadingHeader || BodyBehind(now) ||
               (stranger_.load() && BodyReading());
  if (!spare) {
    if (pace_.behind_at() == kNever) spare_since_.store(0);  // on its way out already
    return false;
  }
  Close();
  return true;
}

void Conn::Sweep(SteadyTime now) {
  if (phase_ == Phase::kClosed || phase_ == Phase::kHijacked) return;
  if (phase_ == Phase::kServing && serve_state_.load() == kFinished) AfterFastFinish();
  if (BodyReading() && pace_.FellBehind(now)) host_.ConnMayMakeRoom();
  if (write_pending_ && PassedNanos(write_deadline_.load(), now)) {
    write_timed_out_ = true;
    return Close();
  }
  if (read_kind_ == ReadKind::kNone || now < read_deadline_) return;
  if (read_kind_ == ReadKind::kPreread) {
    // OnPreread answers 408.
    read_timed_out_ = true;
    read_kind_ = ReadKind::kNone;
    error_code ec;
    sock_.cancel(ec);
    return;
  }
  if (read_kind_ == ReadKind::kBody) {
    // The worker's read fails with a time-out; the reply may still be sent.
    read_timed_out_ = true;
    closing_.store(true);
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
  if (bg_read_pending_) {
    error_code ec;
    sock_.cancel(ec);  // OnBackgroundRead continues the upgrade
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

// ---------------------------------------------------------------- worker side

void Conn::RunHandler(const std::shared_ptr<Request>& req, const CancelFunc& cancel) {
  direct_send_ = false;
  ConnWriter w(*this, *req);
  // The request's places are given back before the response's last bytes
  // leave: a client that reads the end and asks again is not refused.
  bool left = false;
  auto leave = [&] {
    if (left) return;
    left = true;
    host_.LeaveWorker();
    host_.LeaveClient(client_);
  };
  try {
    host_.options().handler(w, *req);
    leave();
    w.Finish();
  } catch (const std::exception& e) {
    logger::Default()->Error("http: panic serving request", "remote_addr", req->remote_addr(),
                             "method", req->method(), "path", req->path(), "error", e.what());
    leave();
    w.FinishAfterPanic();
  } catch (...) {
    logger::Default()->Error("http: panic serving request", "remote_addr", req->remote_addr(),
                             "method", req->method(), "path", req->path(), "error",
                             "unknown exception");
    leave();
    w.FinishAfterPanic();
  }
  cancel();
}

// The first bytes of a response go through the loop (it owns the response's
// start: 100 Continue, the write deadline's sweep). Later sends, flushed
// stream frames mostly, try the socket directly (non-blocking) and hand the
// loop only what the socket would not take at once.
Status Conn::Send(std::string data) {
  if (direct_send_ && SendNow(&data)) return OK();
  auto wait = std::make_shared<OpWait<Unit>>();
  auto bytes = std::make_shared<std::string>(std::move(data));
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
bool Conn::SendNow(std::string* data) {
  if (PassedNanos(write_deadline_.load(), SteadyClock::now())) return false;
  size_t off = 0;
  {
    MutexLock g(fd_mu_);
    if (fd_ < 0) return false;
    while (off < data->size()) {
      ssize_t n = ::send(fd_, data->data() + off, data->size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  if (off < data->size()) {
    data->erase(0, off);
    return false;
  }
  return true;
}

// The common end of a response: the worker writes it to the socket itself
// (non-blocking) and only wakes the loop when the loop asked for it (kParked).
// Anything unusual (closing, an unread body, a full socket buffer) goes
// through the loop instead.
bool Conn::FinishDirect(std::string* data) {
  // Idle from before the client can see the answer, though the loop may
  // learn it later: connections answered one after another are idle in that
  // order, however this thread is scheduled.
  const int64_t answered = ToNanos(SteadyClock::now());
  if (!SendNow(data)) return false;
  spare_since_.store(answered);
  if (serve_state_.exchange(kFinished) == kParked) {
    loop_->Post([self = shared_from_this()] { self->AfterFastFinish(); });
  }
  host_.ConnMayMakeRoom();
  return true;
}

void Conn::Finish(std::string data, bool close_after, bool body_done) {
  if (!close_after && body_done && !data.empty() && FinishDirect(&data)) return;
  auto bytes = std::make_shared<std::string>(std::move(data));
  loop_->Post(
      [self = shared_from_this(), bytes, close_after] { self->OnFinish(bytes, close_after); });
}

Result<size_t> Conn::Read(char* dst, size_t n) {
  auto wait = std::make_shared<OpWait<size_t>>();
  loop_->Post([self = shared_from_this(), dst, n, wait] { self->StartBodyRead(dst, n, wait); });
  return wait->Wait(*loop_);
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

// ---------------------------------------------------------------- free functions

std::shared_ptr<Conn> NewConn(ConnHost& host, std::shared_ptr<IoLoop> loop, tcp::socket sock,
                              SocketPlace place) {
  return std::make_shared<Conn>(host, std::move(loop), std::move(sock), std::move(place));
}
void StartConn(const std::shared_ptr<Conn>& c) { c->Start(); }
void StartRefusedConn(const std::shared_ptr<Conn>& c) { c->StartRefused(); }
void ShutdownConnIfIdle(const std::shared_ptr<Conn>& c) { c->ShutdownIfIdle(); }
void AbortConn(const std::shared_ptr<Conn>& c) { c->Close(); }
bool CloseConnForRoom(const std::shared_ptr<Conn>& c) { return c->CloseForRoom(); }
ConnSpare SpareOf(const Conn& c) { return c.Spare(); }
IoLoop& ConnLoop(const Conn& c) { return c.loop(); }

}  // namespace talven::httpserver::internal
