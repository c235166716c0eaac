// Internal to pkg/httpserver: the reading side of one connection. It reads a
// request's header (parsed as it comes, spilling past the buffer into the
// loop's blocks: header_spill.h), builds the Request and has the server's
// owner screen it, reads its body through Beast's parser (read ahead whole,
// one read at a time for a handler, or drained), bounds what the client may
// park in each phase (a header, a chunk's size line, a trailer, a
// stranger's body) and charges it to the server's budget, and keeps the
// deadline of the read pending and the body's pace. It decides nothing
// about the connection: each read ends with a Result its connection acts on
// (an answer, a close, the handler's start).
//
// Thread rules: the connection's loop thread only, but for Stranger(),
// parked() and parked_since(), which any thread may read (atomics). It
// refers to the connection's socket and loop, which outlive it. Beast's
// parser is its own: request_reader.cpp is the only file that includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "pkg/base/error.h"
#include "pkg/httpserver/body_pace.h"
#include "pkg/httpserver/guarded_reads.h"
#include "pkg/httpserver/header_spill.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/server.h"

namespace talven::httpserver::internal {

class RequestParser;

class RequestReader {
 public:
  // The read pending.
  enum class Kind : uint8_t { kNone, kHeader, kPreread, kBody, kIdle };
  // How a read ended.
  enum class End : uint8_t {
    kOk,           // what was asked came (or, for a body, more is to come)
    kClientGone,   // an end of stream, a reset, a read cut by a close
    kTimedOut,     // past its deadline, or behind its pace (cut by Overdue)
    kTooLarge,     // a header, a field or a trailer past its bound: 431
    kMalformed,    // anything else the client got wrong: 400
    kUnsupported,  // a transfer coding other than chunked alone: 501
    kThrew,        // reading what came threw (thrown)
  };
  struct Result {
    End end = End::kOk;
    size_t got = 0;     // body bytes the read brought
    Duration waited{};  // how long a body's read waited for them
    Error error;        // for a handler's read that failed: what it is told
    std::exception_ptr thrown;
  };
  using Done = std::function<void(Result)>;

  // on_throw: what reading threw when no read was pending to end with it.
  RequestReader(tcp::socket& sock, IoLoop& loop, ConnHost& host,
                std::function<void(std::exception_ptr)> on_throw);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The client's address, for the errors a handler's read is told.
  void set_remote(std::string remote) { remote_ = std::move(remote); }

  // ---- the header
  // Reads the next request's header, from the bytes the buffer holds first.
  // On kOk the request is built (null when no handler may see it: no Host
  // in HTTP/1.1, a target that is no path; the connection answers 400) and
  // screened by the server's owner (screening(), Stranger()), with its body
  // limit set.
  void ReadHeader(std::function<void(Result, std::shared_ptr<Request>)> done);
  // When the request under way (the last one read) began: its header's
  // first read, or the connection's start.
  SteadyTime BeganAt() const { return began_; }
  const Screening& Verdict() const { return screening_; }
  // Whether the request under way has no standing with the owner; a
  // connection is a stranger until its first request is screened. Any
  // thread.
  bool Stranger() const { return stranger_.load(); }
  bool keep_alive() const;
  // Whether the client waits for "100 Continue" before it sends the body,
  // until the connection says it sent it (or needs not).
  bool expects_continue() const { return expect_continue_; }
  void ContinueAnswered() { expect_continue_ = false; }

  // ---- the body
  bool body_done() const { return body_done_; }
  // Reads the whole body into memory, at most `limit` bytes (a byte more
  // tells a longer one: `over`). With kTimedOut, `body` holds what came.
  void ReadAhead(int64_t limit, int64_t declared,
                 std::function<void(Result, std::string body, bool over)> done);
  // One read of at most n body bytes into dst, for a handler: got is 0 only
  // at the body's end (body_done()).
  void ReadInto(char* dst, size_t n, Done done);
  // Reads and drops what is left of the body: kOk once it ended, kTooLarge
  // past `most` bytes.
  void Drain(size_t most, Done done);
  // The connection is idle until `until` (kIdle; overdue then).
  void WaitIdle(SteadyTime until);
  // Waits for an idle connection's next request with a read of its first
  // bytes: kOk with them in the buffer.
  void ReadIdle(Done done);

  // ---- deadlines
  Kind PendingKind() const { return kind_; }
  bool body_reading() const { return kind_ == Kind::kPreread || kind_ == Kind::kBody; }
  // When the body read pending falls behind its pace (BodyPace::kNever for
  // none).
  SteadyTime behind_at() const { return pace_.behind_at(); }
  // The sweep at now: a read pending past its deadline. A body's read is
  // cut (it ends kTimedOut); a header's or an idle wait's is the
  // connection's to close. Returns the overdue read's kind, kNone for none.
  Kind Overdue(SteadyTime now);
  // Whether a read of this request ran out of time.
  bool timed_out() const { return timed_out_; }

  // ---- the buffer and what it parks
  size_t Buffered() const { return buf_.size(); }
  // Bytes of the connection's that hold nothing between reads: for its
  // linger after an answer.
  std::span<char> Scratch() { return {scratch_, sizeof scratch_}; }
  // An idle connection holds a small buffer at most.
  void ShrinkBuffer();
  // It parks nothing any more (the connection closes or lingers).
  void Unpark() { Park(0); }
  // The bytes it parks for the server's budget, and since when (steady
  // nanoseconds). Any thread.
  int64_t parked() const { return parked_.load(); }
  int64_t parked_since() const { return parked_since_.load(); }

 private:
  template <class F>
  void GuardStart(F&& start);
  void Threw(std::exception_ptr e);
  void Finish(Result r);

  // The header.
  void ParseHeader();
  size_t HeaderRead() const;
  size_t HeaderHeld() const;
  void ReadHeaderBytes();
  void OnHeaderBytes(boost::system::error_code ec, size_t n);
  boost::system::error_code ParseSpilled(size_t end, size_t taken);
  void HeaderEnded(boost::system::error_code ec);
  std::shared_ptr<Request> TakeRequest();
  void Screen(Request& req);

  // The body and its bounds.
  void ContinueAhead();
  void AheadRead(Result r);
  void ContinueInto(char* dst, size_t n);
  void ContinueDrain(size_t drained, size_t most);
  void ReadBodySome(char* dst, size_t n, Kind kind, Done then);
  void BodySomeEnded(boost::system::error_code ec, size_t n);
  void ReadTrailerBytes(size_t n);
  boost::system::error_code OnBytes(size_t n);
  void LimitBuffer(size_t coming = 0);
  void ReserveBodyRoom(size_t want);
  void ParkBody();
  void Park(size_t bytes);
  void BodyEnded();
  Result Ended(boost::system::error_code ec) const;
  Error ReadError(boost::system::error_code ec) const;

  tcp::socket& sock_;
  IoLoop& loop_;
  ConnHost& host_;
  std::function<void(std::exception_ptr)> on_throw_;
  // Beast's reads go through this: bytes are weighed before the parser
  // sees them (OnBytes), and a parse that throws ends the read pending
  // with kThrew, not the I/O thread.
  GuardedReads reads_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::unique_ptr<RequestParser> parser_;
  // A header or trailer longer than the buffer keeps: its bytes past it,
  // and the bytes of the header the parser has taken.
  HeaderSpill spill_;
  size_t header_taken_ = 0;
  Screening screening_;
  BodyPace pace_;  // the request's body's, made afresh for each request
  // The request's whole-read limit, counted from the start of its header.
  SteadyTime request_deadline_ = BodyPace::kNever;
  SteadyTime began_{};
  Kind kind_ = Kind::kNone;
  SteadyTime deadline_ = BodyPace::kNever;  // of the read pending
  bool timed_out_ = false;
  bool body_done_ = true;
  bool expect_continue_ = false;
  // The end of the read pending, and of the operation it is a step of (a
  // header, a read ahead, a handler's read, a drain).
  Done pending_;
  std::function<void(Result, std::shared_ptr<Request>)> header_done_;
  std::function<void(Result, std::string, bool)> ahead_done_;
  Done outer_;
  std::string ahead_;  // the body read so far, before the handler runs
  int64_t ahead_limit_ = -1;
  int64_t ahead_declared_ = -1;
  Duration ahead_waited_{};
  char scratch_[4096];

  std::atomic<bool> stranger_{true};
  std::atomic<int64_t> parked_{0};
  std::atomic<int64_t> parked_since_{0};
};

}  // namespace talven::httpserver::internal
