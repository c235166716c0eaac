// Server: the HTTP/1.1 and WebSocket server. One listener, a few I/O threads
// that run every connection asynchronously, and a pool of worker threads that
// run the blocking handlers, so a slow handler never stalls other clients.
// Requests the owner marks as never blocking (Options::run_on_loop) are
// answered on the I/O thread itself.
//
// Time-outs: reading a request's header must finish within
// read_header_timeout and read_timeout; its body is bound by a minimum pace
// instead (Options::body_grace, min_body_rate), so an upload over a slow
// link takes as long as it needs while its bytes keep coming; the response
// must be written within write_timeout counted from the arrival of the
// request, less the time the server waited for its body (a handler may move
// its own deadline), and a kept-alive connection may wait idle_timeout for
// its next request. A zero time-out means none.
//
// Lifecycle: Listen (optional; binds early so a taken port fails at once and
// port 0 learns its number) -> Serve (blocks) -> Shutdown(ctx) (graceful: stops
// accepting, closes idle connections, waits for requests in flight) or Close
// (abrupt). The destructor closes what is left and waits for handlers to
// return. Options::max_connections bounds the sockets it holds open. Every
// method is safe from any thread; the Server is not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/httpserver/mux.h"

namespace talven::httpserver {

// Whether Listen would take addr ("host:port"): the host an IP address
// (bracketed for IPv6), "localhost" or empty, the port 0 to 65535. The error
// is Listen's own ("listen tcp <addr>: invalid port"). Binds nothing.
Status CheckListenAddr(const std::string& addr);

// What the server's owner makes of a request from its header alone
// (Options::screen): all the server asks of the request's route, asked once.
struct Screening {
  // The request has no standing with the owner (no session, say): its
  // connection makes room for a waiting client before any other, whatever
  // its pace (room_policy.h), and its body read ahead counts against
  // max_parked_bytes as an unfinished header does.
  bool stranger = false;
  // When set, answers the request in its handler's place, on the I/O
  // thread, before a byte of its body is read; the connection closes after
  // the answer. It must never wait (see run_on_loop). Its body reads fail.
  Handler refuse;
  // The request's body limit; 0 or less: Options::max_body_bytes. A body
  // declared longer is refused at once, before a byte of it is read: its
  // handler runs straight away (streamed or not), its reads fail with
  // ErrBodyTooLarge, and the connection closes after the answer.
  int64_t body_limit = 0;
  // A request reaches its handler once its whole body is read (up to its
  // body limit, at the minimum pace), so a slow sender costs a socket,
  // never a worker; with stream_body it reaches its handler at once and the
  // handler reads the body as it arrives (large uploads).
  bool stream_body = false;
  // A body read ahead that falls behind the minimum pace is answered 408 by
  // the server itself, in plain text; with answers_slow_body its handler
  // runs instead, as for a body found too long: its reads give what came,
  // then fail with ErrTimeout, and the connection closes after its answer
  // (routes that word their own refusals).
  bool answers_slow_body = false;
  // A request without a body runs its handler on the connection's I/O
  // thread, with no hand-off to a worker: for short answers from memory
  // (health, metrics, embedded files) whose handler never waits (no disk,
  // network, child process or long-held lock). The response is framed
  // exactly as on a worker; it may not upgrade to a WebSocket, and Flush
  // only collects bytes, which leave when the handler returns. Such a
  // request takes no worker, so max_requests does not count it;
  // max_requests_per_client does.
  bool run_on_loop = false;
  // The owner's own tag for the request's route, kept on the Request
  // (Request::route()) so its handler chain asks the same row again without
  // matching the path anew; -1 for none.
  int route = -1;
};

struct Options {
  // "host:port"; "[::1]:8080" for IPv6; port 0 picks a free port.
  std::string addr = "127.0.0.1:0";
  Handler handler;
  Duration read_header_timeout = seconds(10);
  // Bounds the reading of a request's header, counted from its start, and
  // its body only when there is no minimum pace (min_body_rate 0).
  Duration read_timeout = seconds(30);
  Duration write_timeout = seconds(120);
  Duration idle_timeout = seconds(120);
  // Largest request line plus header block; more gets 431.
  size_t max_header_bytes = 1 << 20;
  // The body limit a request starts with (Request::SetBodyLimit changes it),
  // unless its Screening gives its own.
  int64_t max_body_bytes = kDefaultBodyLimit;
  // A body must keep a minimum pace, and that alone bounds it once its
  // header is in: the time the server waits for it may not pass body_grace
  // plus one second for each min_body_rate bytes it brought. One that falls
  // behind is answered 408 and closed (a handler reading it sees
  // ErrTimeout; see answers_slow_body for one read ahead). Only the time a
  // read waits counts, not the handler's own work between reads. Bytes
  // sent ahead of the pace buy at most read_timeout of silence later.
  // min_body_rate 0: no minimum (read_timeout bounds the body then); unlike
  // the time-outs, a zero grace is no exemption: the pace counts from the
  // first wait.
  Duration body_grace = seconds(5);
  int64_t min_body_rate = 1024;
  // Threads running connections; 0: up to 4, by the number of cores.
  int io_threads = 0;
  // Handlers running at once at most; past it a request is answered 503 at
  // once. Each running handler has a thread of its own, so long-lived
  // responses (event streams, WebSockets) never make short requests wait.
  int max_requests = 4096;
  // Client connections open at once at most, WebSockets included: each
  // holds a descriptor, and the owner's budget of them counts on this bound.
  // At the limit the server stops accepting; when a client waits in the
  // listen backlog, one connection that gives way is closed to let it in:
  // a stranger's first (see screen), then one whose body or answer has
  // fallen behind the minimum pace, then the one idle the longest (the
  // order is room_policy.h's). A handler at work, and a body or an answer at
  // its pace, never give way. With none to close the client waits up to
  // room_wait; then it, and every client that comes while none gives way,
  // is answered 503 with Retry-After at once and closed. 0: no limit.
  int max_connections = 0;
  Duration room_wait = seconds(1);
  // What connections may park, in sum: request headers and chunked trailers
  // still on their way (each a client's bytes the server must hold until
  // their end comes), and strangers' bodies read ahead, with the buffers
  // that hold them. Past it the connections whose requests began the
  // longest ago are closed, so one request's header still gets the whole of
  // max_header_bytes while the sum stays bounded whatever the number of
  // connections. 0: no bound.
  int64_t max_parked_bytes = 32 << 20;
  // Requests of one client address in progress at once (from a complete
  // header to the end of the response, the reading of the body included) at
  // most; past it the answer is 429. Other addresses are not affected.
  int max_requests_per_client = 64;
  // Sorts each request by its header, on the I/O thread, before a byte of
  // its body is read and before it counts against any limit: how its body
  // is taken and where its handler runs (Screening); it may refuse the
  // request at once, and marks a stranger's connection as the first to make
  // room. Called once a request; it must never wait. Unset: every request
  // is a Screening{} (body read ahead, handler on a worker, no stranger).
  std::function<Screening(const Request&)> screen;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens ("listen tcp <addr>: bind: address already in use").
  Status Listen();
  // The bound address as "ip:port" (after Listen), and its port.
  std::string addr() const;
  int port() const;
  // Listens when not yet done, then serves until Shutdown or Close; returns
  // ErrServerClosed then, or the listen error.
  Status Serve();
  // Stops accepting, closes idle connections and waits until every request
  // in flight has finished or ctx ends (its error is returned then).
  // Connections handed over to WebSockets are not waited for.
  Status Shutdown(const Context& ctx);
  // Closes the listener and every connection, WebSockets included, at once.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talven::httpserver
