// Internal to pkg/httpserver: one HTTP/1.1 connection. It reads requests
// with Beast's parser, reads each body ahead (unless the route streams it),
// hands the request to a worker thread, and carries out the worker's body
// reads and writes on its loop thread; requests the owner marks as never
// blocking are answered on the loop thread itself. See io_internal.h for
// the threading model.
//
// Its code is in three files along the request's way: conn.cpp (its life:
// start, the sweep of its deadlines, giving way at the connection limit,
// close, the hand-over to a WebSocket), conn_read.cpp (header, screen,
// body; the only one that includes Beast's parser) and conn_write.cpp (the
// handler's run and the answer's writes).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/httpserver/body_pace.h"
#include "pkg/httpserver/guarded_reads.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/payload.h"
#include "pkg/httpserver/room_policy.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/transport.h"

namespace talven::httpserver::internal {

class RequestParser;

inline SteadyTime After(Duration d) {
  if (d <= Duration::zero()) return BodyPace::kNever;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}
// A time as steady nanoseconds for an atomic: 0 for none.
inline int64_t ToNanos(std::optional<SteadyTime> t) {
  if (!t) return 0;
  return std::max<int64_t>(1, t->time_since_epoch().count());
}
inline SteadyTime FromNanos(int64_t n) { return SteadyTime(SteadyClock::duration(n)); }
inline bool PassedNanos(int64_t deadline, SteadyTime now) {
  return deadline != 0 && now.time_since_epoch().count() >= deadline;
}

// Thread rules. A connection lives on one loop thread; a worker runs its
// handler and reaches it through Transport and BodySource, by posting to the
// loop and waiting on an OpWait, apart from the direct send below.
//
//   what                                  written by         read by       kept safe by
//   loop_, host_                          constructor        any thread    never changing
//   sock_, buf_, parser_, phase_, the     loop               loop          one thread
//     read/write flags and deadlines,
//     preread_, scratch_, cancel_, upgrade_,
//     pace_, answer_pace_, screening_,
//     own_write_deadline_, idle_since_
//   remote_, client_                      loop, before the   loop, worker  the hand-over
//                                         handler starts                   (post to workers)
//   slot_held_                            loop, then worker  its writer    the hand-over
//   write_deadline_, closing_, stranger_, any thread         any thread    atomics
//     give_way_, parked_, parked_since_,
//     answered_at_, direct_sent_
//   serve_state_                          loop and worker    both          atomic exchange
//                                                                          (FinishDirect)
//   fd_                                   constructor,       worker (Send) fd_mu_
//                                           loop (closing)
//   direct_send_                          worker             worker        one thread
//   place_                                loop               loop          one thread
class Conn final : public std::enable_shared_from_this<Conn>,
                   public Sweepable,
                   public Transport,
                   public BodySource {
 public:
  Conn(ConnHost& host, std::shared_ptr<IoLoop> loop, tcp::socket sock, SocketPlace place);
  ~Conn() override;

  // ---- loop thread ----
  void Start();
  // Answers the new connection 503 with Retry-After without reading its
  // request, and closes it: a client let in past the limit only to be
  // told the server is full.
  void StartRefused();
  // Closes the connection once it has nothing under way (a graceful stop).
  void ShutdownIfIdle();
  // Closes it when it gives way to a waiting client (room_policy.h); false
  // when it does not (any more).
  bool CloseForRoom();
  // Closes it when it still parks bytes in an unfinished header or trailer
  // (the server's budget for them is spent).
  void CloseForParking();
  void Close();
  void Sweep(SteadyTime now) override;
  IoLoop& loop() const { return *loop_; }

  // ---- worker thread (Transport, BodySource) ----
  Status Send(Payload data) override;
  void Finish(Payload data, bool close_after, bool body_done) override;
  void SetWriteDeadline(std::optional<SteadyTime> when) override;
  bool ClosingAfterResponse() const override { return closing_.load() || host_.shutting_down(); }
  Result<std::shared_ptr<WebSocketImpl>> Upgrade(const Request& r, const Headers& extra,
                                                 const WebSocketOptions& o) override;
  Result<size_t> Read(char* dst, size_t n) override;
  void Abandon() override { closing_.store(true); }

  // ---- any thread ----
  // How it gives way at the connection limit (GiveWay::Packed; 0: it does
  // not), as its loop last worked it out.
  int64_t give_way() const { return give_way_.load(); }
  // The bytes it parks in an unfinished header or trailer, and since when
  // (steady nanoseconds).
  int64_t parked() const { return parked_.load(); }
  int64_t parked_since() const { return parked_since_.load(); }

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
  // Where the loop and the worker stand on the response in flight (see
  // FinishDirect): the worker may finish a response without waking the loop.
  enum : int { kBusy, kParked, kFinished };

  // conn.cpp: its life.
  void Begin();
  Standing Stand() const;
  void Publish();
  void ShrinkBuffer();
  void StartWatch();
  void OnReadable(boost::system::error_code ec);
  void ReadIdle();
  bool PeerClosed();
  void CancelRequest();
  void LingerClose();
  void LingerRead();
  void StartUpgrade(PendingUpgrade up);
  void CompleteUpgrade();
  void SweepReads(SteadyTime now);

  // conn_read.cpp: the request.
  void ReadHeader();
  void ParseHeader();
  size_t HeaderRead() const;
  size_t HeaderHeld() const;
  void ReadHeaderBytes();
  void OnHeaderBytes(boost::system::error_code ec, size_t n);
  boost::system::error_code ParseSpilled(size_t end, size_t taken);
  void OnHeader(boost::system::error_code ec);
  void Dispatch();
  std::shared_ptr<Request> TakeRequest();
  bool Screen(const std::shared_ptr<Request>& req);
  void StartPreread(std::shared_ptr<Request> req);
  void ContinuePreread(std::shared_ptr<Request> req);
  void OnPreread(const std::shared_ptr<Request>& req, boost::system::error_code ec);
  void PrereadTimedOut(const std::shared_ptr<Request>& req);
  void LimitBuffer(size_t coming = 0);
  void ReserveBodyRoom(size_t want);
  void ReleaseBodyRoom();
  void AimBody(char* dst, size_t n);
  void ArmBodyRead(ReadKind kind);
  void BodyReadDone(size_t got);
  bool BodyReading() const;
  void StartBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait);
  void ContinueBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait);
  void BodyReadCompleted(char* dst, size_t n, const std::shared_ptr<OpWait<size_t>>& wait,
                         boost::system::error_code ec);
  void DrainBody(size_t drained);
  using BodyReadDoneFn = std::function<void(boost::system::error_code)>;
  void ReadBodySome(BodyReadDoneFn done);
  void ReadTrailerBytes(BodyReadDoneFn done);
  boost::system::error_code OnBytes(size_t n);
  void ParkBody();
  void Park(size_t bytes);
  void Threw(std::exception_ptr e);
  template <class F>
  void GuardStart(F&& start);
  Error ReadError(boost::system::error_code ec) const;

  // conn_write.cpp: the handler and the answer.
  void StartHandler(std::shared_ptr<Request> req);
  void ServeOnLoop(const std::shared_ptr<Request>& req, const Handler& handler);
  void SendOnLoop(Payload out);
  void ReleaseSlot();
  void RunHandler(const std::shared_ptr<Request>& req, const CancelFunc& cancel);
  void StartWrite(std::shared_ptr<Payload> data,
                  std::function<void(boost::system::error_code)> done);
  void WriteSome(std::shared_ptr<Payload> data,
                 std::function<void(boost::system::error_code)> done);
  bool SendNow(Payload* data);
  bool FinishDirect(Payload* data);
  void OnFinish(std::shared_ptr<Payload> data, bool close_after);
  void AfterFastFinish();
  void AfterResponse();
  void NextRequest();
  void ReplyAndClose(int code);
  Error WriteError(boost::system::error_code ec) const;

  const std::shared_ptr<IoLoop> loop_;
  ConnHost& host_;
  tcp::socket sock_;
  // Beast's reads go through this: bytes are weighed before the parser
  // sees them (OnBytes), and a parse that throws ends this connection with
  // an answer, not the I/O thread.
  GuardedReads reads_{sock_, [this](size_t n) { return OnBytes(n); },
                      [this](std::exception_ptr e) { Threw(std::move(e)); }};
  SocketPlace place_;     // the socket's place in the server's count, until it closes
  bool refused_ = false;  // let in past the limit only to be answered 503
  std::string remote_;
  std::string client_;  // remote_ without the port; set before any worker runs
  boost::beast::flat_buffer buf_;
  std::unique_ptr<RequestParser> parser_;
  // A header longer than the buffer keeps: its bytes past it, and the
  // bytes of it the parser has taken.
  HeaderSpill spill_;
  size_t header_taken_ = 0;
  std::string preread_;     // the body read so far, before the handler runs
  bool slot_held_ = false;  // the loop holds this request's EnterClient (the worker, once it runs)

  Phase phase_ = Phase::kReadingHeader;
  ReadKind read_kind_ = ReadKind::kNone;
  SteadyTime read_deadline_ = BodyPace::kNever;  // of the read pending (read_kind_)
  // The request's whole-read limit, counted from the start of its header.
  SteadyTime request_deadline_ = BodyPace::kNever;
  bool read_timed_out_ = false;
  bool write_pending_ = false;
  // Until when the write pending may wait for the client to read (its
  // answer's pace).
  SteadyTime write_pace_deadline_ = BodyPace::kNever;
  bool write_timed_out_ = false;
  bool watch_pending_ = false;
  // The next request's bytes wait in the socket, unread while the answer
  // to this one is under way.
  bool input_waiting_ = false;
  bool peer_gone_ = false;
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool response_started_ = false;
  BodyPace pace_;         // the request's body's, made afresh for each request
  BodyPace answer_pace_;  // the client's reading of the answer, the same way
  Screening screening_;   // the owner's verdict on the request under way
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
  // Whether the request under way, or the last one, has no standing with
  // the server's owner (Options::screen); a connection is one until its
  // first request is screened.
  std::atomic<bool> stranger_{true};
  // Loop only: when the connection began to wait for its current request,
  // and when it last went idle.
  SteadyTime request_began_{};
  SteadyTime idle_since_{};
  // How it gives way (Publish), and whether it did at the last look.
  std::atomic<int64_t> give_way_{0};
  bool gave_way_now_ = false;
  std::atomic<int64_t> parked_{0};
  std::atomic<int64_t> parked_since_{0};
  // When the worker sent the last bytes of the answer itself (steady
  // nanoseconds), and the bytes it sent so since the loop last looked.
  std::atomic<int64_t> answered_at_{0};
  std::atomic<int64_t> direct_sent_{0};
  std::atomic<int> serve_state_{kBusy};
  Mutex fd_mu_;                // keeps the socket from closing while a worker sends
  int fd_ GUARDED_BY(fd_mu_);  // the socket's descriptor while this connection owns it, else -1

  // Worker only: the loop has sent the first bytes of this response, so the
  // worker may send the rest itself (see Send).
  bool direct_send_ = false;
};

}  // namespace talven::httpserver::internal
