// Where a connection's request goes once its reader has read the header:
// answered at once (refused, malformed, over a limit), its body read ahead,
// or its handler started; and the body reads a handler asks for. The reading
// itself is the reader's (request_reader.h). See conn.h.
#include <cstring>
#include <optional>
#include <stdexcept>

#include "pkg/base/exception.h"
#include "pkg/httpserver/conn.h"
#include "pkg/httpserver/conn_writer.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver::internal {

using error_code = boost::system::error_code;

namespace {

// What a refused request's handler reads of its body, which is never read.
Error RefusedUnreadError() { return Error::New("http: request refused before its body was read"); }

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

// The answer to a request whose reading threw: a field or header longer
// than a store can hold is the client's (431), a malformed value too (400);
// anything else is the server's.
int ThrownStatus(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::length_error&) {
    return 431;
  } catch (const std::logic_error&) {
    return 400;
  } catch (...) {
    return 500;
  }
}

}  // namespace

// ---------------------------------------------------------------- the header

void Conn::ReadHeader() {
  const Options& o = host_.options();
  phase_ = Phase::kReadingHeader;
  input_waiting_ = false;
  // The answer to whatever comes (a refusal of a malformed header too) is
  // read by the client at the minimum pace.
  answer_pace_ =
      BodyPace(o.body_grace, o.min_body_rate, BodyPace::kNever, MostCredit(o.read_timeout));
  reader_.ReadHeader([self = shared_from_this()](ReadResult r, std::shared_ptr<Request> req) {
    self->OnHeader(r, std::move(req));
  });
  if (reader_.PendingKind() == RequestReader::Kind::kHeader) Publish();
}

void Conn::OnHeader(const ReadResult& r, std::shared_ptr<Request> req) {
  if (phase_ == Phase::kClosed) return;
  if (r.end != ReadEnd::kOk) return ReadFailed(r);
  if (req == nullptr) return ReplyAndClose(400);
  Dispatch(std::move(req));
}

// What a read of the header or of a body read ahead that failed is answered.
void Conn::ReadFailed(const ReadResult& r) {
  switch (r.end) {
    case ReadEnd::kOk:
      return;
    case ReadEnd::kThrew:
      return Threw(r.thrown);
    case ReadEnd::kTooLarge:
      return ReplyAndClose(431);
    case ReadEnd::kUnsupported:
      return ReplyAndClose(501);
    case ReadEnd::kMalformed:
      return ReplyAndClose(400);
    case ReadEnd::kClientGone:
    case ReadEnd::kTimedOut:
      return Close();
  }
}

void Conn::Dispatch(std::shared_ptr<Request> req) {
  const Options& o = host_.options();
  closing_.store(!reader_.keep_alive());
  response_started_ = false;
  own_write_deadline_ =
      ToNanos(o.write_timeout > Duration::zero() ? std::optional<SteadyTime>(After(o.write_timeout))
                                                 : std::nullopt);
  write_deadline_.store(own_write_deadline_);
  Publish();  // the screen may have made it a stranger's, or not
  if (Refused(req)) return;
  req->set_body(std::static_pointer_cast<BodySource>(shared_from_this()));
  if (!host_.EnterClient(client_)) return ReplyAndClose(429);
  slot_held_ = true;
  const int64_t limit = req->body_limit();
  if (limit >= 0 && req->content_length() > limit) {
    // Refused before a byte of it is read (it would only be read to be
    // thrown away): the handler runs at once, its reads fail with
    // ErrBodyTooLarge, and the connection closes after its answer.
    closing_.store(true);
    req->set_body(
        std::make_shared<BufferedBody>(std::string(), ErrBodyTooLarge, shared_from_this()));
    return StartHandler(std::move(req));
  }
  const Screening& s = reader_.Verdict();
  if (reader_.body_done() && req->content_length() == 0 && s.run_on_loop) {
    return ServeOnLoop(req, o.handler);
  }
  if (!reader_.body_done() && !s.stream_body) return ReadAhead(std::move(req));
  StartHandler(std::move(req));
}

// A request the owner refused from its header is answered here, before a
// byte of its body is read, and the connection closes.
bool Conn::Refused(const std::shared_ptr<Request>& req) {
  const Screening& s = reader_.Verdict();
  if (!s.refuse) return false;
  closing_.store(true);
  req->set_body(
      std::make_shared<BufferedBody>(std::string(), RefusedUnreadError(), shared_from_this()));
  ServeOnLoop(req, s.refuse);
  return true;
}

// ---------------------------------------------------------------- a body read ahead

// Reads the body into memory before any worker sees the request: a client
// that sends slowly holds only its socket. (A body declared longer than its
// limit was refused with the header.) A body that turns out longer is cut at
// the limit: its handler gets ErrBodyTooLarge and the connection closes after
// the response.
void Conn::ReadAhead(std::shared_ptr<Request> req) {
  phase_ = Phase::kReadingBody;
  auto read = [self = shared_from_this(), req] {
    if (self->phase_ != Phase::kReadingBody) return;
    self->reader_.ReadAhead(req->body_limit(), req->content_length(),
                            [self, req](ReadResult r, std::string body, bool over) {
                              self->OnReadAhead(req, r, std::move(body), over);
                            });
    self->Publish();
  };
  if (!reader_.expects_continue()) return read();
  reader_.ContinueAnswered();
  SendContinue([read](error_code ec) {
    if (!ec) read();  // else StartWrite closed the connection
  });
}

void Conn::OnReadAhead(const std::shared_ptr<Request>& req, const ReadResult& r, std::string body,
                       bool over) {
  if (phase_ != Phase::kReadingBody) return;
  BodyWaited(r.waited);
  if (r.end == ReadEnd::kTimedOut) {
    // Behind its pace: the server answers, unless the request's route
    // words that itself.
    if (!reader_.Verdict().answers_slow_body) return ReplyAndClose(408);
    closing_.store(true);
    req->set_body(std::make_shared<BufferedBody>(std::move(body), r.error, shared_from_this()));
    return StartHandler(req);
  }
  if (r.end != ReadEnd::kOk) return ReadFailed(r);
  std::optional<Error> cut;
  if (over) {
    closing_.store(true);
    cut = ErrBodyTooLarge;
  }
  req->set_body(std::make_shared<BufferedBody>(std::move(body), cut, shared_from_this()));
  StartHandler(req);
}

// The time the server waited for the request's body is not the response's:
// the write deadline the server set moves on by it, so an upload over a slow
// link still gets its answer. One the handler set is its own.
void Conn::BodyWaited(Duration waited) {
  if (own_write_deadline_ == 0) return;
  int64_t expected = own_write_deadline_;
  const int64_t moved =
      own_write_deadline_ + std::chrono::duration_cast<SteadyClock::duration>(waited).count();
  own_write_deadline_ = write_deadline_.compare_exchange_strong(expected, moved) ? moved : 0;
}

// ---------------------------------------------------------------- a handler's reads

Result<size_t> Conn::Read(char* dst, size_t n) {
  auto wait = std::make_shared<OpWait<size_t>>();
  loop_->Post([self = shared_from_this(), dst, n, wait] { self->StartBodyRead(dst, n, wait); });
  return wait->Wait(*loop_);
}

void Conn::StartBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait) {
  if (reader_.timed_out()) {
    return wait->Complete(Fail(Wrapf(ErrTimeout, "read tcp {}: i/o timeout", remote_)));
  }
  if (reader_.body_done()) return wait->Complete(size_t{0});
  if (phase_ == Phase::kClosed) return wait->Complete(Fail(ErrUnexpectedEOF));
  if (reader_.expects_continue() && !response_started_) {
    reader_.ContinueAnswered();
    SendContinue([self = shared_from_this(), dst, n, wait](error_code ec) {
      if (ec) return wait->Complete(Fail(self->WriteError(ec)));
      self->ContinueBodyRead(dst, n, wait);
    });
    return;
  }
  ContinueBodyRead(dst, n, std::move(wait));
}

void Conn::ContinueBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait) {
  if (phase_ == Phase::kClosed) return wait->Complete(Fail(ErrUnexpectedEOF));
  body_wait_ = wait;
  reader_.ReadInto(dst, n, [self = shared_from_this(), wait](ReadResult r) {
    self->BodyReadCompleted(wait, r);
  });
  Publish();
}

void Conn::BodyReadCompleted(const std::shared_ptr<OpWait<size_t>>& wait, const ReadResult& r) {
  body_wait_ = nullptr;
  BodyWaited(r.waited);
  if (r.end == ReadEnd::kThrew) {
    body_wait_ = wait;
    return Threw(r.thrown);
  }
  if (r.end != ReadEnd::kOk) {
    closing_.store(true);
    // A client gone away ends the request; one that sent what a body may
    // not hold (a chunk line too long) or fell behind is still answered.
    if (r.end == ReadEnd::kClientGone) {
      peer_gone_ = true;
      CancelRequest();
    }
    return wait->Complete(Fail(r.error));
  }
  if (reader_.body_done()) StartWatch();
  wait->Complete(r.got);
}

// Reads and drops what the handler left of the body, so the connection can
// carry the next request; past kMaxDrainBytes it lingers and closes.
void Conn::DrainBody() {
  reader_.Drain(static_cast<size_t>(kMaxDrainBytes), [self = shared_from_this()](ReadResult r) {
    if (self->phase_ == Phase::kClosed) return;
    if (r.end == ReadEnd::kThrew) return self->Threw(r.thrown);
    if (r.end == ReadEnd::kTooLarge) return self->LingerClose();
    if (r.end != ReadEnd::kOk) return self->Close();
    self->NextRequest();
  });
  Publish();
}

// ---------------------------------------------------------------- failures

// Reading what the client sent threw: the request is answered, if nothing of
// its response has gone out, and the connection closes; the server goes on.
void Conn::Threw(std::exception_ptr e) {
  const std::string what = ExceptionText(e);
  logger::Default()->Error("http: reading a request failed", "remote_addr", remote_, "error", what);
  closing_.store(true);
  if (auto wait = std::move(body_wait_)) {
    peer_gone_ = true;
    CancelRequest();
    wait->Complete(Fail(Errorf("read tcp {}: {}", remote_, what)));
    return;
  }
  if (phase_ == Phase::kReadingHeader || phase_ == Phase::kReadingBody) {
    return ReplyAndClose(ThrownStatus(e));
  }
  Close();
}

}  // namespace talven::httpserver::internal
