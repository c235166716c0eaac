// A connection's reading of a request: its header, the owner's screen, its
// body (read ahead, or read by the handler as it comes, at the minimum
// pace), and the bounds on what the client may park in the buffer while it
// does (an unfinished header, a chunk's size line, a trailer). The only part
// of the connection that includes Beast's parser. See conn.h.
#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "pkg/base/exception.h"
#include "pkg/httpserver/conn.h"
#include "pkg/httpserver/conn_writer.h"
#include "pkg/httpserver/request_parser.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver::internal {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

// How much of a body is asked for in one read while it is read ahead.
constexpr size_t kPrereadStep = 64 << 10;
// The most a body read asks of the socket at once.
constexpr size_t kBodyReadRoom = 64 << 10;
// The longest chunk size line (with its extensions) a chunked body may
// send; a longer one is answered 400.
constexpr size_t kMaxChunkLine = 4 << 10;
// The most of a header the connection's buffer holds, parsed as it comes;
// past it the header spills into the loop's blocks (header_spill.h).
constexpr size_t kInlineHeader = BlockPool::kBlockBytes;

// What a refused request's handler reads of its body, which is never read.
Error RefusedUnreadError() { return Error::New("http: request refused before its body was read"); }

// The most time a body may have in hand for the bytes it sent ahead of its
// pace: a burst buys silence only up to the request's own read bound.
Duration MostCredit(const Options& o) {
  return o.read_timeout > Duration::zero() ? o.read_timeout : BodyPace::kMostCredit;
}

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

// The size line a chunked body is sending, past the CRLF that ends the
// chunk before it: longer than kMaxChunkLine without its own line end,
// whether that end came or not (a CR last may be its start).
bool ChunkLineTooLong(std::string_view unparsed) {
  const size_t start = unparsed.starts_with("\r\n") ? 2 : 0;
  size_t end = unparsed.find('\n', start);
  if (end == std::string_view::npos) end = unparsed.size();
  if (end > start && unparsed[end - 1] == '\r') --end;
  return end - start > kMaxChunkLine;
}

// Whether that line has come whole and gives a size of zero: the last
// chunk, whose trailer follows.
bool IsLastChunkLine(std::string_view unparsed) {
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
  const size_t end = unparsed.find('\n');
  if (end == std::string_view::npos) return false;
  const size_t digits = unparsed.find_first_not_of('0');
  return digits > 0 && digits < end &&
         (unparsed[digits] == ';' || unparsed[digits] == '\r' || unparsed[digits] == ' ' ||
          unparsed[digits] == '\t');
}

// Whether a request's Transfer-Encoding names a coding the server cannot
// undo: anything but chunked alone (gzip before it, chunked twice). Such a
// body cannot be read, so the request is answered 501.
bool UnsupportedCoding(const http::request<http::buffer_body>& msg) {
  auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  if (first == last) return false;
  int codings = 0;
  bool other = false;
  for (auto it = first; it != last; ++it) {
    for (const auto& coding : http::token_list(it->value())) {
      ++codings;
      other = other || !beast::iequals(coding, "chunked");
    }
  }
  return codings != 1 || other;
}

// Whether a read ended because the client went away (or the read was cut),
// not for what it sent.
bool ClientGone(error_code ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == http::error::partial_message ||
         ec == http::error::end_of_stream;
}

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

// Here, where the parser is a complete type.
Conn::Conn(ConnHost& host, std::shared_ptr<IoLoop> loop, tcp::socket sock, SocketPlace place)
    : loop_(std::move(loop)),
      host_(host),
      sock_(std::move(sock)),
      place_(std::move(place)),
      spill_(loop_->blocks()),
      fd_(sock_.native_handle()) {
  // A client just let in is a stranger waiting to be read, for the server to
  // weigh before its loop has even started it.
  request_began_ = SteadyClock::now();
  give_way_.store(GiveWay{GiveWay::kStranger, request_began_}.Packed());
}

Conn::~Conn() = default;

template <class F>
void Conn::GuardStart(F&& start) {
  try {
    start();
  } catch (...) {
    Threw(std::current_exception());
  }
}

// ---------------------------------------------------------------- header

void Conn::ReadHeader() {
  const Options& o = host_.options();
  phase_ = Phase::kReadingHeader;
  input_waiting_ = false;
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  header_taken_ = 0;
  spill_.Clear();
  LimitBuffer();
  read_kind_ = ReadKind::kHeader;
  request_began_ = SteadyClock::now();
  // The answer to whatever comes (a refusal of a malformed header too) is
  // read by the client at the minimum pace.
  answer_pace_ = BodyPace(o.body_grace, o.min_body_rate, BodyPace::kNever, MostCredit(o));
  // The whole-read limit bounds the header too; the body is bound by its
  // pace instead (body_pace.h).
  request_deadline_ = After(o.read_timeout);
  read_deadline_ = std::min(After(o.read_header_timeout), request_deadline_);
  Publish();
  GuardStart([&] { ParseHeader(); });
}

// Parses what the buffer holds of the header (bytes of a request sent
// behind the last one, or those the last read brought): Beast looks for the
// header's end only in the bytes it has not searched yet. A header longer
// than the buffer keeps spills into the loop's blocks, read without moving
// what came before.
void Conn::ParseHeader() {
  if (buf_.size() > 0) {
    error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    header_taken_ += used;
    if (ec != http::error::need_more) return OnHeader(ec);
  }
  if (buf_.size() >= kInlineHeader) {
    spill_.Begin(std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()));
  }
  ReadHeaderBytes();
}

// The bytes of the header read so far, the parsed ones included, and the
// memory that holds those not parsed yet.
size_t Conn::HeaderRead() const { return header_taken_ + buf_.size() + spill_.size(); }
size_t Conn::HeaderHeld() const { return buf_.capacity() + spill_.held(); }

void Conn::ReadHeaderBytes() {
  if (HeaderRead() >= host_.options().max_header_bytes) return OnHeader(http::error::header_limit);
  std::span<char> room;
  if (spill_.Active()) {
    room = spill_.Room();
  } else {
    const size_t want =
        std::min(std::max<size_t>(512, buf_.capacity() - buf_.size()), kInlineHeader - buf_.size());
    auto space = buf_.prepare(want);
    room = {static_cast<char*>(space.data()), space.size()};
  }
  sock_.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this()](error_code ec, size_t n) { self->OnHeaderBytes(ec, n); });
}

void Conn::OnHeaderBytes(error_code ec, size_t n) {
  if (phase_ != Phase::kReadingHeader) return;
  if (ec) return OnHeader(ec);
  if (!spill_.Active()) {
    buf_.commit(n);
    Park(HeaderHeld());
    return GuardStart([&] { ParseHeader(); });
  }
  const std::optional<size_t> end = spill_.Added(n);
  Park(HeaderHeld());
  if (!end) return ReadHeaderBytes();
  GuardStart([&] { OnHeader(ParseSpilled(*end, header_taken_)); });
}

// The end of a spilled header or trailer came, `end` bytes into the spill:
// it is put together once and parsed (`taken` bytes of it were parsed
// before it spilled); what came after it stays in the buffer.
error_code Conn::ParseSpilled(size_t end, size_t taken) {
  std::string& whole = loop_->blocks().Scratch();
  whole.assign(static_cast<const char*>(buf_.data().data()), buf_.size());
  std::string rest;
  spill_.Take(end, whole, rest);
  buf_.consume(buf_.size());
  error_code ec = http::error::header_limit;
  if (taken + whole.size() <= host_.options().max_header_bytes) {
    (void)parser_->put(asio::buffer(whole), ec);
  }
  whole.clear();
  if (!rest.empty()) {
    auto space = buf_.prepare(rest.size());
    std::memcpy(space.data(), rest.data(), rest.size());
    buf_.commit(rest.size());
  }
  return ec == http::error::need_more ? http::error::bad_line_ending : ec;
}

void Conn::OnHeader(error_code ec) {
  read_kind_ = ReadKind::kNone;
  if (phase_ == Phase::kClosed) return;
  Park(0);
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return ReplyAndClose(431);
    }
    if (read_timed_out_ || ClientGone(ec)) return Close();
    return ReplyAndClose(400);
  }
  Dispatch();
}

void Conn::Dispatch() {
  if (UnsupportedCoding(parser_->get())) return ReplyAndClose(501);
  auto req = TakeRequest();
  if (req == nullptr) return ReplyAndClose(400);
  const Options& o = host_.options();
  own_write_deadline_ =
      ToNanos(o.write_timeout > Duration::zero() ? std::optional<SteadyTime>(After(o.write_timeout))
                                                 : std::nullopt);
  write_deadline_.store(own_write_deadline_);
  if (!Screen(req)) return;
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

// The owner's verdict on the request from its header alone (one look at its
// route): a request it refuses is answered here, before a byte of its body
// is read, and the connection closes; false then.
bool Conn::Screen(const std::shared_ptr<Request>& req) {
  const Options& o = host_.options();
  screening_ = o.screen ? o.screen(*req) : Screening{};
  stranger_.store(screening_.stranger);
  req->set_route(screening_.route);
  Publish();
  if (!screening_.refuse) return true;
  closing_.store(true);
  req->set_body(
      std::make_shared<BufferedBody>(std::string(), RefusedUnreadError(), shared_from_this()));
  ServeOnLoop(req, screening_.refuse);
  return false;
}

// ---------------------------------------------------------------- the buffer

// The connection's buffer has a maximum in every phase: a body's is a
// read's room and a chunk's size line; a header or a trailer spills past
// kInlineHeader (into the loop's blocks, up to the header limit).
// `coming` bytes were read into the buffer and are not committed yet.
void Conn::LimitBuffer(size_t coming) {
  size_t most = kBodyReadRoom + kMaxChunkLine;
  if (phase_ == Phase::kReadingHeader || (parser_ && parser_->InTrailer())) most = kInlineHeader;
  buf_.max_size(std::max(most, buf_.size() + coming));
}

// A read takes at most the connection buffer's free room, which after the
// header is a few KiB: a large body would come a few KiB per read (and per
// hand-off to the worker). The room is grown for the body's reads and given
// back once the body is done.
void Conn::ReserveBodyRoom(size_t want) {
  want = std::min(want, kBodyReadRoom);
  if (buf_.capacity() - buf_.size() < want) buf_.reserve(buf_.size() + want);
}

void Conn::ReleaseBodyRoom() { ShrinkBuffer(); }

// Weighs the bytes a read of the body brought, before the parser sees
// them: what a stranger's body or an unfinished trailer holds counts
// against the server's budget, and a chunk's size line may not pass
// kMaxChunkLine.
error_code Conn::OnBytes(size_t n) {
  const char* begin = static_cast<const char*>(buf_.data().data());
  const std::string_view unparsed(begin, buf_.size() + n);
  if (!parser_) return {};
  if (parser_->InTrailer()) {
    Park(HeaderHeld());
    return {};
  }
  ParkBody();
  if (!parser_->AwaitsChunkLine()) return {};
  if (ChunkLineTooLong(unparsed)) return http::error::bad_chunk;
  if (IsLastChunkLine(unparsed)) {
    // The trailer may be as long as a header: past the buffer's bound it
    // spills (ReadBodySome).
    parser_->SawLastChunk();
    LimitBuffer(n);
    Park(HeaderHeld());
  }
  return {};
}

// A stranger's body, on its way, holds the connection's buffer and what is
// read ahead of it: both count against the server's budget, as an
// unfinished header does. A known client's body does not.
void Conn::ParkBody() { Park(stranger_.load() ? buf_.capacity() + preread_.capacity() : 0); }

// The connection now parks `bytes` (of an unfinished header or trailer, or
// a stranger's body).
void Conn::Park(size_t bytes) {
  const auto now = static_cast<int64_t>(bytes);
  const int64_t was = parked_.exchange(now);
  if (was == now) return;
  if (was == 0) parked_since_.store(ToNanos(request_began_));
  host_.ChargeParked(now - was);
}

// ---------------------------------------------------------------- body read ahead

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
  auto line = std::make_shared<Payload>(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
  StartWrite(line, [self = shared_from_this(), req = std::move(req)](error_code ec) {
    if (ec) return;  // StartWrite closed the connection
    self->response_started_ = false;
    self->ContinuePreread(req);
  });
}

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
  AimBody(preread_.data() + have, room);
  ArmBodyRead(ReadKind::kPreread);
  ReadBodySome([self = shared_from_this(), req = std::move(req), have, room](error_code ec) {
    self->read_kind_ = ReadKind::kNone;
    size_t got = room - self->parser_->get().body().size;
    self->BodyReadDone(got);
    self->preread_.resize(have + got);
    self->OnPreread(req, ec);
  });
}

void Conn::OnPreread(const std::shared_ptr<Request>& req, error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (phase_ != Phase::kReadingBody) return;
  if (ec) {
    if (read_timed_out_) return PrereadTimedOut(req);
    if (ClientGone(ec)) return Close();
    return ReplyAndClose(ec == http::error::header_limit ? 431 : 400);
  }
  const int64_t cap = req->body_limit();
  bool over = cap >= 0 && static_cast<int64_t>(preread_.size()) > cap;
  if (!parser_->is_done() && !over) return ContinuePreread(req);
  if (over) {
    preread_.resize(static_cast<size_t>(cap));
    closing_.store(true);
  } else {
    body_done_ = true;
    Park(0);
    ReleaseBodyRoom();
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
  closing_.store(true);
  req->set_body(
      std::make_shared<BufferedBody>(std::move(preread_), ReadError({}), shared_from_this()));
  preread_ = std::string();
  StartHandler(req);
}

// ---------------------------------------------------------------- body reads

// The parser's next body bytes go to [dst, dst + n), read with room for
// them and within the buffer's bound.
void Conn::AimBody(char* dst, size_t n) {
  parser_->Aim(dst, n);
  LimitBuffer();
  ReserveBodyRoom(n);
  if (!parser_->InTrailer()) ParkBody();
}

// Starts one read of the body under its deadlines: the request's, and the
// pace's (body_pace.h).
void Conn::ArmBodyRead(ReadKind kind) {
  read_kind_ = kind;
  read_deadline_ = pace_.Arm(SteadyClock::now());
  Publish();
}

void Conn::BodyReadDone(size_t got) {
  const Duration waited = pace_.Done(SteadyClock::now(), got);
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

Result<size_t> Conn::Read(char* dst, size_t n) {
  auto wait = std::make_shared<OpWait<size_t>>();
  loop_->Post([self = shared_from_this(), dst, n, wait] { self->StartBodyRead(dst, n, wait); });
  return wait->Wait(*loop_);
}

void Conn::StartBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait) {
  if (read_timed_out_) return wait->Complete(Fail(ReadError({})));
  if (body_done_) return wait->Complete(size_t{0});
  if (phase_ == Phase::kClosed) return wait->Complete(Fail(ErrUnexpectedEOF));
  if (expect_continue_ && !response_started_) {
    expect_continue_ = false;
    auto line = std::make_shared<Payload>(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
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
  AimBody(dst, n);
  ArmBodyRead(ReadKind::kBody);
  body_wait_ = wait;
  ReadBodySome([self = shared_from_this(), dst, n, wait](error_code ec) {
    self->body_wait_ = nullptr;
    self->BodyReadCompleted(dst, n, wait, ec);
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
    // A client gone away ends the request; one that sent what a body may
    // not hold (a chunk line too long) or fell behind is still answered.
    if (!read_timed_out_ && ClientGone(ec)) {
      peer_gone_ = true;
      CancelRequest();
    }
    return wait->Complete(Fail(ReadError(ec)));
  }
  if (parser_->is_done()) {
    body_done_ = true;
    Park(0);
    ReleaseBodyRoom();
    StartWatch();
  } else if (got == 0) {
    return ContinueBodyRead(dst, n, wait);
  }
  wait->Complete(got);
}

// Reads and drops what the handler left of the body, so the connection can
// carry the next request.
void Conn::DrainBody(size_t drained) {
  if (drained > static_cast<size_t>(kMaxDrainBytes)) return LingerClose();
  AimBody(scratch_, sizeof scratch_);
  ArmBodyRead(ReadKind::kBody);
  ReadBodySome([self = shared_from_this(), drained](error_code ec) {
    self->read_kind_ = ReadKind::kNone;
    size_t got = sizeof self->scratch_ - self->parser_->get().body().size;
    self->BodyReadDone(got);
    if (ec == http::error::need_buffer) ec = {};
    if (ec || self->phase_ == Phase::kClosed) return self->Close();
    if (self->parser_->is_done()) {
      self->body_done_ = true;
      self->Park(0);
      return self->NextRequest();
    }
    self->DrainBody(drained + got);
  });
}

// ---------------------------------------------------------------- one read of the body

// One read of the body through Beast's parser, into the span aimed at
// (AimBody). A trailer that outgrows the buffer's bound stops Beast's read
// and is read into the spill instead, then parsed once whole, as a long
// header is (ParseHeader).
void Conn::ReadBodySome(BodyReadDoneFn done) {
  GuardStart([&] {
    http::async_read_some(
        reads_, buf_, *parser_,
        [self = shared_from_this(), done = std::move(done)](error_code ec, size_t) mutable {
          if (ec == http::error::buffer_overflow && self->parser_->InTrailer()) {
            self->spill_.Begin(std::string_view(static_cast<const char*>(self->buf_.data().data()),
                                                self->buf_.size()));
            return self->ReadTrailerBytes(std::move(done));
          }
          done(ec);
        });
  });
}

void Conn::ReadTrailerBytes(BodyReadDoneFn done) {
  if (buf_.size() + spill_.size() >= host_.options().max_header_bytes) {
    spill_.Clear();
    return done(http::error::header_limit);
  }
  const std::span<char> room = spill_.Room();
  sock_.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this(), done = std::move(done)](error_code ec, size_t n) mutable {
        if (ec || self->phase_ == Phase::kClosed) {
          self->spill_.Clear();
          return done(ec ? ec : asio::error::operation_aborted);
        }
        const std::optional<size_t> end = self->spill_.Added(n);
        self->Park(self->HeaderHeld());
        if (!end) return self->ReadTrailerBytes(std::move(done));
        self->GuardStart([&] { done(self->ParseSpilled(*end, 0)); });
      });
}

// ---------------------------------------------------------------- failures

// Reading what the client sent threw: the request is answered, if nothing of
// its response has gone out, and the connection closes; the server goes on.
void Conn::Threw(std::exception_ptr e) {
  const std::string what = ExceptionText(e);
  const int status = ThrownStatus(e);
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

}  // namespace talven::httpserver::internal
