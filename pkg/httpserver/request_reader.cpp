// See request_reader.h. The only file that includes Beast's parser.
#include "pkg/httpserver/request_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "pkg/httpserver/request_parser.h"

namespace talven::httpserver::internal {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

// How much of a body is asked for in one read while it is read ahead.
constexpr size_t kPrereadStep = 64 << 10;
// The most a body read asks of the socket at once.
constexpr size_t kBodyReadRoom = 64 << 10;
// The longest chunk size line (its size and extensions, without its line
// end) a chunked body may send; a longer one is answered 400.
constexpr size_t kMaxChunkLine = 4 << 10;
// The most of a header the buffer holds, parsed as it comes; past it the
// header spills into the loop's blocks (header_spill.h).
constexpr size_t kInlineHeader = BlockPool::kBlockBytes;
// The buffer kept between requests; a larger one is given back.
constexpr size_t kBufferKept = 16 << 10;
// What an idle connection reads of its next request at first.
constexpr size_t kIdleRead = 512;

std::string_view Unparsed(const beast::flat_buffer& buf, size_t coming = 0) {
  return {static_cast<const char*>(buf.data().data()), buf.size() + coming};
}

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

}  // namespace

RequestReader::RequestReader(tcp::socket& sock, IoLoop& loop, ConnHost& host,
                             std::function<void(std::exception_ptr)> on_throw)
    : sock_(sock),
      loop_(loop),
      host_(host),
      on_throw_(std::move(on_throw)),
      reads_(
          sock_, [this](size_t n) { return OnBytes(n); },
          [this](std::exception_ptr e) { Threw(std::move(e)); }),
      spill_(loop.Blocks()),
      began_(SteadyClock::now()) {}

RequestReader::~RequestReader() = default;

template <class F>
void RequestReader::GuardStart(F&& start) {
  try {
    start();
  } catch (...) {
    Threw(std::current_exception());
  }
}

// Reading what the client sent threw: the read pending ends with it; with
// none, the connection hears of it.
void RequestReader::Threw(std::exception_ptr e) {
  kind_ = Kind::kNone;
  if (!pending_) return on_throw_(std::move(e));
  Finish(Result{.end = End::kThrew, .thrown = std::move(e)});
}

void RequestReader::Finish(Result r) {
  Done done = std::move(pending_);
  pending_ = nullptr;
  if (done) done(std::move(r));
}

bool RequestReader::keep_alive() const { return parser_ && parser_->keep_alive(); }

// ---------------------------------------------------------------- the header

void RequestReader::ReadHeader(std::function<void(Result, std::shared_ptr<Request>)> done) {
  const Options& o = host_.options();
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  header_taken_ = 0;
  spill_.Clear();
  kind_ = Kind::kHeader;
  began_ = SteadyClock::now();
  // The whole-read limit bounds the header too; the body is bound by its
  // pace instead (body_pace.h).
  request_deadline_ = After(o.read_timeout);
  deadline_ = std::min(After(o.read_header_timeout), request_deadline_);
  LimitBuffer();
  header_done_ = std::move(done);
  pending_ = [this](Result r) {
    auto failed = std::move(header_done_);
    header_done_ = nullptr;
    failed(std::move(r), nullptr);
  };
  GuardStart([&] { ParseHeader(); });
}

// Parses what the buffer holds of the header (bytes of a request sent
// behind the last one, or those the last read brought): Beast looks for the
// header's end only in the bytes it has not searched yet. A header longer
// than the buffer keeps spills into the loop's blocks, read without moving
// what came before.
void RequestReader::ParseHeader() {
  if (buf_.size() > 0) {
    error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    header_taken_ += used;
    if (ec != http::error::need_more) return HeaderEnded(ec);
  }
  if (buf_.size() >= kInlineHeader) spill_.Begin(Unparsed(buf_));
  ReadHeaderBytes();
}

// The bytes of the header read so far, the parsed ones included, and the
// memory that holds those not parsed yet.
size_t RequestReader::HeaderRead() const { return header_taken_ + buf_.size() + spill_.size(); }
size_t RequestReader::HeaderHeld() const { return buf_.capacity() + spill_.held(); }

void RequestReader::ReadHeaderBytes() {
  if (HeaderRead() >= host_.options().max_header_bytes) {
    return HeaderEnded(http::error::header_limit);
  }
  std::span<char> room;
  if (spill_.Active()) {
    room = spill_.Room();
  } else {
    const size_t want =
        std::min(std::max<size_t>(512, buf_.capacity() - buf_.size()), kInlineHeader - buf_.size());
    auto space = buf_.prepare(want);
    room = {static_cast<char*>(space.data()), space.size()};
  }
  sock_.async_read_some(asio::buffer(room.data(), room.size()),
                        [this](error_code ec, size_t n) { OnHeaderBytes(ec, n); });
}

void RequestReader::OnHeaderBytes(error_code ec, size_t n) {
  if (ec) return HeaderEnded(ec);
  if (!spill_.Active()) {
    buf_.commit(n);
    Park(HeaderHeld());
    return GuardStart([&] { ParseHeader(); });
  }
  const std::optional<size_t> end = spill_.Added(n);
  Park(HeaderHeld());
  if (!end) return ReadHeaderBytes();
  GuardStart([&] { HeaderEnded(ParseSpilled(*end, header_taken_)); });
}

// The end of a spilled header or trailer came, `end` bytes into the spill:
// it is put together once and parsed (`taken` bytes of it were parsed
// before it spilled); what came after it stays in the buffer.
error_code RequestReader::ParseSpilled(size_t end, size_t taken) {
  std::string& whole = loop_.Blocks().Scratch();
  whole.assign(Unparsed(buf_));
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

void RequestReader::HeaderEnded(error_code ec) {
  kind_ = Kind::kNone;
  Park(0);
  if (ec) return Finish(Ended(ec));
  if (UnsupportedCoding(parser_->get())) return Finish(Result{.end = End::kUnsupported});
  std::shared_ptr<Request> req = TakeRequest();
  if (req != nullptr) Screen(*req);
  pending_ = nullptr;
  auto done = std::move(header_done_);
  header_done_ = nullptr;
  done(Result{}, std::move(req));
}

// The request as its header gives it, and the reader's state for it; null
// for a header no handler may see (no Host in HTTP/1.1, a target that is no
// path).
std::shared_ptr<Request> RequestReader::TakeRequest() {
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
  expect_continue_ = msg.version() >= 11 && req->headers().HasToken("Expect", "100-continue");
  body_done_ = parser_->is_done();
  return req;
}

// The owner's verdict on the request from its header alone (one look at its
// route), and what follows from it for the body: its limit and its pace.
void RequestReader::Screen(Request& req) {
  const Options& o = host_.options();
  screening_ = o.screen ? o.screen(req) : Screening{};
  stranger_.store(screening_.stranger);
  req.set_route(screening_.route);
  req.SetBodyLimit(screening_.body_limit > 0 ? screening_.body_limit : o.max_body_bytes);
  pace_ = BodyPace(o.body_grace, o.min_body_rate, request_deadline_, MostCredit(o.read_timeout));
}

// ---------------------------------------------------------------- the body

void RequestReader::ReadAhead(int64_t limit, int64_t declared,
                              std::function<void(Result, std::string, bool)> done) {
  ahead_.clear();
  ahead_limit_ = limit;
  ahead_declared_ = declared;
  ahead_waited_ = Duration::zero();
  ahead_done_ = std::move(done);
  ContinueAhead();
}

void RequestReader::ContinueAhead() {
  const size_t have = ahead_.size();
  size_t room = kPrereadStep;
  if (ahead_limit_ >= 0) {
    // One byte past the limit tells an over-long body.
    room = std::min<size_t>(room, static_cast<size_t>(ahead_limit_) + 1 - have);
  }
  if (ahead_declared_ > 0 && static_cast<uint64_t>(ahead_declared_) > have) {
    // A slow sender of a small body holds a small buffer.
    room = std::min<size_t>(room, static_cast<size_t>(ahead_declared_) - have);
  }
  ahead_.resize(have + room);
  ReadBodySome(ahead_.data() + have, room, Kind::kPreread, [this, have](Result r) {
    ahead_.resize(have + r.got);
    AheadRead(std::move(r));
  });
}

void RequestReader::AheadRead(Result r) {
  ahead_waited_ += r.waited;
  const bool over = ahead_limit_ >= 0 && static_cast<int64_t>(ahead_.size()) > ahead_limit_;
  if (r.end == End::kOk && !body_done_ && !over) return ContinueAhead();
  if (over) ahead_.resize(static_cast<size_t>(ahead_limit_));
  r.waited = ahead_waited_;
  auto done = std::move(ahead_done_);
  ahead_done_ = nullptr;
  std::string body = std::move(ahead_);
  ahead_ = std::string();
  done(std::move(r), std::move(body), over);
}

void RequestReader::ReadInto(char* dst, size_t n, Done done) {
  outer_ = std::move(done);
  ContinueInto(dst, n);
}

void RequestReader::ContinueInto(char* dst, size_t n) {
  ReadBodySome(dst, n, Kind::kBody, [this, dst, n](Result r) {
    if (r.end == End::kOk && r.got == 0 && !body_done_) return ContinueInto(dst, n);
    Done done = std::move(outer_);
    outer_ = nullptr;
    done(std::move(r));
  });
}

void RequestReader::Drain(size_t most, Done done) {
  outer_ = std::move(done);
  ContinueDrain(0, most);
}

void RequestReader::ContinueDrain(size_t drained, size_t most) {
  const auto end = [this](Result r) {
    Done done = std::move(outer_);
    outer_ = nullptr;
    done(std::move(r));
  };
  if (drained > most) return end(Result{.end = End::kTooLarge});
  ReadBodySome(scratch_, sizeof scratch_, Kind::kBody, [this, drained, most, end](Result r) {
    if (r.end != End::kOk || body_done_) return end(std::move(r));
    ContinueDrain(drained + r.got, most);
  });
}

void RequestReader::WaitIdle(SteadyTime until) {
  kind_ = Kind::kIdle;
  deadline_ = until;
}

void RequestReader::ReadIdle(Done done) {
  pending_ = std::move(done);
  auto space = buf_.prepare(kIdleRead);
  sock_.async_read_some(space, [this](error_code ec, size_t n) {
    kind_ = Kind::kNone;
    if (ec) return Finish(Result{.end = End::kClientGone});
    buf_.commit(n);
    Finish(Result{});
  });
}

// ---------------------------------------------------------------- one read of the body

// One read of the body through Beast's parser into [dst, dst + n), under
// the deadlines of `kind`: the request's, and the pace's. A trailer that
// outgrows the buffer's bound stops Beast's read and is read into the spill
// instead, then parsed once whole, as a long header is (ParseHeader).
void RequestReader::ReadBodySome(char* dst, size_t n, Kind kind, Done then) {
  parser_->Aim(dst, n);
  LimitBuffer();
  ReserveBodyRoom(n);
  if (!parser_->InTrailer()) ParkBody();
  kind_ = kind;
  deadline_ = pace_.Arm(SteadyClock::now());
  pending_ = std::move(then);
  GuardStart([&] {
    http::async_read_some(reads_, buf_, *parser_,
                          [this, n](error_code ec, size_t) { BodySomeEnded(ec, n); });
  });
}

void RequestReader::BodySomeEnded(error_code ec, size_t n) {
  if (ec == http::error::buffer_overflow && parser_->InTrailer() && !spill_.Active()) {
    spill_.Begin(Unparsed(buf_));
    return ReadTrailerBytes(n);
  }
  kind_ = Kind::kNone;
  const size_t got = n - parser_->get().body().size;
  const Duration waited = pace_.Done(SteadyClock::now(), got);
  if (ec == http::error::need_buffer) ec = {};
  Result r = ec ? Ended(ec) : Result{};
  r.got = got;
  r.waited = waited;
  if (!ec && parser_->is_done()) BodyEnded();
  Finish(std::move(r));
}

void RequestReader::ReadTrailerBytes(size_t n) {
  if (buf_.size() + spill_.size() >= host_.options().max_header_bytes) {
    spill_.Clear();
    return BodySomeEnded(http::error::header_limit, n);
  }
  const std::span<char> room = spill_.Room();
  sock_.async_read_some(asio::buffer(room.data(), room.size()),
                        [this, n](error_code ec, size_t got) {
                          if (ec) {
                            spill_.Clear();
                            return BodySomeEnded(ec, n);
                          }
                          const std::optional<size_t> end = spill_.Added(got);
                          Park(HeaderHeld());
                          if (!end) return ReadTrailerBytes(n);
                          GuardStart([&] { BodySomeEnded(ParseSpilled(*end, 0), n); });
                        });
}

void RequestReader::BodyEnded() {
  body_done_ = true;
  Park(0);
  ShrinkBuffer();
}

// ---------------------------------------------------------------- bounds

// The buffer has a maximum in every phase: a body's is a read's room and a
// chunk's size line; a header or a trailer spills past kInlineHeader (into
// the loop's blocks, up to the header limit). `coming` bytes were read into
// the buffer and are not committed yet.
void RequestReader::LimitBuffer(size_t coming) {
  size_t most = kBodyReadRoom + kMaxChunkLine;
  if (kind_ == Kind::kHeader || (parser_ && parser_->InTrailer())) most = kInlineHeader;
  buf_.max_size(std::max(most, buf_.size() + coming));
}

// A read takes at most the buffer's free room, which after the header is a
// few KiB: a large body would come a few KiB per read (and per hand-off to
// the worker). The room is grown for the body's reads and given back once
// the body is done.
void RequestReader::ReserveBodyRoom(size_t want) {
  want = std::min(want, kBodyReadRoom);
  if (buf_.capacity() - buf_.size() < want) buf_.reserve(buf_.size() + want);
}

void RequestReader::ShrinkBuffer() {
  if (buf_.size() == 0 || buf_.capacity() > kBufferKept) buf_.shrink_to_fit();
}

// Weighs the bytes a read of the body brought, before the parser sees
// them: what a stranger's body or an unfinished trailer holds counts
// against the server's budget, and a chunk's size line may not pass
// kMaxChunkLine.
error_code RequestReader::OnBytes(size_t n) {
  if (!parser_) return {};
  if (parser_->InTrailer()) {
    Park(HeaderHeld());
    return {};
  }
  ParkBody();
  if (!parser_->AwaitsChunkLine()) return {};
  const std::string_view unparsed = Unparsed(buf_, n);
  if (ChunkLineTooLong(unparsed)) return http::error::bad_chunk;
  if (IsLastChunkLine(unparsed)) {
    // The trailer may be as long as a header: past the buffer's bound it
    // spills (BodySomeEnded).
    parser_->SawLastChunk();
    LimitBuffer(n);
    Park(HeaderHeld());
  }
  return {};
}

// A stranger's body, on its way, holds the buffer and what is read ahead
// of it: both count against the server's budget, as an unfinished header
// does. A known client's body does not.
void RequestReader::ParkBody() { Park(stranger_.load() ? buf_.capacity() + ahead_.capacity() : 0); }

// It now parks `bytes` (of an unfinished header or trailer, or a
// stranger's body).
void RequestReader::Park(size_t bytes) {
  const auto now = static_cast<int64_t>(bytes);
  const int64_t was = parked_.exchange(now);
  if (was == now) return;
  if (was == 0) parked_since_.store(ToNanos(began_));
  host_.ChargeParked(now - was);
}

// ---------------------------------------------------------------- deadlines and errors

RequestReader::Kind RequestReader::Overdue(SteadyTime now) {
  if (kind_ == Kind::kNone || now < deadline_) return Kind::kNone;
  const Kind overdue = kind_;
  kind_ = Kind::kNone;
  if (overdue == Kind::kPreread || overdue == Kind::kBody) {
    // A body behind its pace: its read ends with kTimedOut.
    timed_out_ = true;
    error_code ec;
    sock_.cancel(ec);
    return overdue;
  }
  timed_out_ = overdue == Kind::kHeader;
  return overdue;
}

RequestReader::Result RequestReader::Ended(error_code ec) const {
  Result r{.error = ReadError(ec)};
  if (timed_out_) {
    r.end = End::kTimedOut;
  } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    r.end = End::kTooLarge;
  } else if (ClientGone(ec)) {
    r.end = End::kClientGone;
  } else {
    r.end = End::kMalformed;
  }
  return r;
}

Error RequestReader::ReadError(error_code ec) const {
  if (timed_out_) return Wrapf(ErrTimeout, "read tcp {}: i/o timeout", remote_);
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
