// Internal to pkg/httpserver: one HTTP/1.1 connection. Its RequestReader
// (request_reader.h) reads each request; the connection decides where the
// request goes (answered at once, its body read ahead, its handler run on a
// worker or, for requests the owner marks as never blocking, on the loop
// thread itself), carries out the worker's body reads and writes on its
// loop thread, writes the answer at the client's reading pace, and gives way
// at the connection limit. See io_internal.h for the threading model.
//
// Its code: conn.cpp (its life: start, where a request goes, the sweep of
// its deadlines, giving way, the watch on its socket, close, the hand-over
// to a WebSocket) and conn_write.cpp (the handler's run and the answer's
// writes).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/httpserver/body_pace.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/httpserver/payload.h"
#include "pkg/httpserver/request_reader.h"
#include "pkg/httpserver/room_policy.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/transport.h"

namespace talven::httpserver::internal {

// Thread rules. A connection lives on one loop thread; a worker runs its
// handler and reaches it through Transport and BodySource, by posting to the
// loop and waiting on an OpWait, apart from the direct send below.
//
//   what                                  written by         read by       kept safe by
//   loop_, host_                          constructor        any thread    never changing
//   sock_, reader_ (but its atomics),     loop               loop          one thread
//     phase_, refused_, write_pending_,
//     write_pace_deadline_,
//     write_timed_out_, watch_pending_,
//     input_waiting_, peer_gone_,
//     response_started_, answer_pace_,
//     cancel_, upgrade_, body_wait_,
//     own_write_deadline_, idle_since_,
//     linger_deadline_, gave_way_now_,
//     place_
//   remote_, client_                      loop, before the   loop, worker  the hand-over
//                                         handler starts                   (post to workers)
//   slot_held_                            loop, then worker  its writer    the hand-over
//   write_deadline_, closing_,            any thread         any thread    atomics
//     give_way_, answered_at_,
//     direct_sent_, reader_.Stranger(),
//     reader_.parked(), parked_since()
//   serve_state_                          loop and worker    both          atomic exchange
//                                                                          (FinishDirect)
//   fd_                                   constructor,       worker (Send) fd_mu_
//                                           loop (closing)
//   direct_send_                          worker             worker        one thread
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
  // Closes it when it still parks bytes (the server's budget for them is
  // spent).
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
  // The bytes it parks for the server's budget, and since when (steady
  // nanoseconds).
  int64_t parked() const { return reader_.parked(); }
  int64_t parked_since() const { return reader_.parked_since(); }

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
  struct PendingUpgrade {
    const Request* request;
    const Headers* extra;
    WebSocketOptions options;
    std::shared_ptr<OpWait<std::shared_ptr<WebSocketImpl>>> wait;
  };
  // Where the loop and the worker stand on the response in flight (see
  // FinishDirect): the worker may finish a response without waking the loop.
  enum : int { kBusy, kParked, kFinished };
  using ReadEnd = RequestReader::End;
  using ReadResult = RequestReader::Result;

  // conn.cpp: its life.
  void Begin();
  Standing Stand() const;
  void Publish();
  void StartWatch();
  void OnReadable(boost::system::error_code ec);
  bool PeerClosed();
  void CancelRequest();
  void LingerClose();
  void LingerRead();
  void StartUpgrade(PendingUpgrade up);
  void CompleteUpgrade();
  void SweepReads(SteadyTime now);

  // conn.cpp: where a request goes.
  void ReadHeader();
  void OnHeader(const ReadResult& r, std::shared_ptr<Request> req);
  void Dispatch(std::shared_ptr<Request> req);
  bool Refused(const std::shared_ptr<Request>& req);
  void ReadAhead(std::shared_ptr<Request> req);
  void OnReadAhead(const std::shared_ptr<Request>& req, const ReadResult& r, std::string body,
                   bool over);
  void StartBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait);
  void ContinueBodyRead(char* dst, size_t n, std::shared_ptr<OpWait<size_t>> wait);
  void BodyReadCompleted(const std::shared_ptr<OpWait<size_t>>& wait, const ReadResult& r);
  void BodyWaited(Duration waited);
  void DrainBody();
  void ReadFailed(const ReadResult& r);
  void Threw(std::exception_ptr e);

  // conn_write.cpp: the handler and the answer.
  void StartHandler(std::shared_ptr<Request> req);
  void ServeOnLoop(const std::shared_ptr<Request>& req, const Handler& handler);
  void SendOnLoop(Payload out);
  void ReleaseSlot();
  void RunHandler(const std::shared_ptr<Request>& req, const CancelFunc& cancel);
  void SendContinue(std::function<void(boost::system::error_code)> then);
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
  RequestReader reader_;
  SocketPlace place_;     // the socket's place in the server's count, until it closes
  bool refused_ = false;  // let in past the limit only to be answered 503
  std::string remote_;
  std::string client_;      // remote_ without the port; set before any worker runs
  bool slot_held_ = false;  // the loop holds this request's EnterClient (the worker, once it runs)

  Phase phase_ = Phase::kReadingHeader;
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
  bool response_started_ = false;
  BodyPace answer_pace_;  // the client's reading of the answer, made afresh for each request
  CancelFunc cancel_;
  std::optional<PendingUpgrade> upgrade_;
  // The worker's body read in flight, completed should the connection end
  // first.
  std::shared_ptr<OpWait<size_t>> body_wait_;
  // The end of its linger after a last answer.
  SteadyTime linger_deadline_ = BodyPace::kNever;

  // Shared with the worker.
  std::atomic<int64_t> write_deadline_{0};
  // Loop only: the write deadline as the server set it, while the handler
  // has not set one of its own (0: none, or the handler's).
  int64_t own_write_deadline_ = 0;
  std::atomic<bool> closing_{false};
  // Loop only: when it last went idle.
  SteadyTime idle_since_{};
  // How it gives way (Publish), and whether it did at the last look.
  std::atomic<int64_t> give_way_{0};
  bool gave_way_now_ = false;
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
