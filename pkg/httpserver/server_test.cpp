#include "pkg/httpserver/server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/base/thread.h"
#include "pkg/httpserver/errors.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::httpserver {
namespace {

using testing::Client;
using testing::Do;
using testing::HeldRequests;
using testing::Response;
using testing::Signal;
using testing::TestServer;
using testing::WithinCeiling;

std::string Describe(ResponseWriter& w, Request& r) {
  return fmt::format("{} {} q={} peer={}", r.method(), r.path(), r.Query().Get("q"),
                     r.remote_addr().starts_with("127.0.0.1:") ? "ok" : r.remote_addr());
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(Describe(w, r)); });
  Client c(srv.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /a%2Fb?q=x+y HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /a%2Fb q=x y peer=ok");
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->headers.Has("Date"));
  }
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.path()); });
  Client c(srv.port());
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse()->body, "/one");
  EXPECT_EQ(c.ReadResponse()->body, "/two");
}

TEST(Server, HeadGetsLengthWithoutBody) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  Client c(srv.port());
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), "5");
  EXPECT_EQ(c.ReadResponse()->body, "hello");  // nothing stray before the next reply
}

TEST(Server, RoutesThroughMuxWithPathValuesAnd405) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("GET /items/{name}", [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.PathValue("name"));
  }));
  TestServer srv(mux.AsHandler());
  EXPECT_EQ(Do(srv.port(), "GET", "/items/a%2Fb")->body, "a/b");
  auto r = Do(srv.port(), "POST", "/items/x", "data");
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Do(srv.port(), "GET", "/other")->status, 404);
}

// Echoes the body's size and byte sum, under the limit given in ?limit=.
void EchoBody(ResponseWriter& w, Request& r) {
  if (r.Query().Has("limit")) r.SetBodyLimit(std::stoll(std::string(r.Query().Get("limit"))));
  auto body = r.ReadBody();
  if (!body) {
    PlainError(w, body.error().message(), Is(body.error(), ErrBodyTooLarge) ? 413 : 400);
    return;
  }
  uint64_t sum = std::accumulate(body->begin(), body->end(), uint64_t{0}, [](uint64_t a, char c) {
    return a + static_cast<unsigned char>(c);
  });
  (void)w.Write(fmt::format("{} {}", body->size(), sum));
}

std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

TEST(Server, ReadsBodiesWithinTheirLimit) {
  Options o;
  // The route's own limit: a body declared larger is refused (by its
  // handler) before a byte of it is sent.
  o.screen = [](const Request& r) {
    return Screening{.body_limit = r.path() == "/capped" ? 5 : 0};
  };
  TestServer srv(EchoBody, o);
  std::string big(3 << 20, 'x');
  std::string small = "hello world";
  std::string expect_big = fmt::format("{} {}", big.size(), big.size() * uint64_t{'x'});
  struct Case {
    std::string name, target, headers, payload;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"length", "/", fmt::format("Content-Length: {}\r\n", small.size()), small, 200, "11 1116"},
      {"large", "/", fmt::format("Content-Length: {}\r\n", big.size()), big, 200, expect_big},
      {"chunked", "/", "Transfer-Encoding: chunked\r\n", Chunked(big, 100000), 200, expect_big},
      {"length over limit", "/?limit=5", "Content-Length: 11\r\n", small, 413,
       "http: request body too large\n"},
      {"chunked over limit", "/?limit=5", "Transfer-Encoding: chunked\r\n", Chunked(small, 3), 413,
       "http: request body too large\n"},
      {"exactly the limit", "/?limit=11", "Transfer-Encoding: chunked\r\n", Chunked(small, 4), 200,
       "11 1116"},
      {"declared over the route's limit", "/capped", "Content-Length: 1048576\r\n", "", 413,
       "http: request body too large\n"},
      {"chunked over the route's limit", "/capped", "Transfer-Encoding: chunked\r\n",
       Chunked(small, 3), 413, "http: request body too large\n"},
      {"within the route's limit", "/capped", "Content-Length: 5\r\n", "hello", 200, "5 532"},
  };
  for (const Case& c : cases) {
    Client client(srv.port());
    ASSERT_TRUE(client.Send(
        fmt::format("POST {} HTTP/1.1\r\nHost: h\r\n{}\r\n{}", c.target, c.headers, c.payload)));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(r->headers.Get("Connection"), "close") << c.name;
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
  }
}

TEST(Server, SendsContinueBeforeReadingTheBody) {
  TestServer srv(EchoBody);
  Client c(srv.port());
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("ab"));
  EXPECT_EQ(c.ReadResponse()->body, "2 195");
}

TEST(Server, FlushPutsEachFrameOnTheWireBeforeTheHandlerReturns) {
  Signal first_read;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    ASSERT_TRUE(w.Write("data: 1\n\n"));
    ASSERT_TRUE(w.Flush());
    first_read.Wait(r.context());
    ASSERT_TRUE(w.Write("data: 2\n\n"));
    ASSERT_TRUE(w.Flush());
  });
  Client c(srv.port());
  ASSERT_TRUE(c.Send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.ReadChunk(), "data: 1\n\n");
  first_read.Fire();
  EXPECT_EQ(c.ReadChunk(), "data: 2\n\n");
  EXPECT_EQ(c.ReadChunk(), "");
}

TEST(Server, ClientGoingAwayCancelsTheRequestContext) {
  Signal started;
  std::promise<bool> cancelled;
  TestServer srv([&](ResponseWriter&, Request& r) {
    started.Fire();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(mu);
    bool woke = r.context().Wait(lk, cv, [] { return false; });
    cancelled.set_value(!woke && Is(r.context().Err(), ErrCanceled));
  });
  Client c(srv.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  c.Close();
  EXPECT_EQ(WithinCeiling(cancelled.get_future()), true);
}

TEST(Server, HandlerExceptionGives500AndServingGoesOn) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/boom") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  auto r = Do(srv.port(), "GET", "/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_EQ(Do(srv.port(), "GET", "/fine")->body, "ok");
}

TEST(Server, GracefulShutdownWaitsForTheRequestInFlight) {
  Signal started, release;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/slow") {
      started.Fire();
      release.Wait(r.context());
    }
    (void)w.Write("done");
  });
  Client idle(srv.port());
  ASSERT_TRUE(idle.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  Client busy(srv.port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.Wait());

  std::promise<Status> shut;
  std::thread t([&] { shut.set_value(srv.server().Shutdown(Context::Background())); });
  srv.JoinServe();  // Serve returned: the listener is closed
  EXPECT_FALSE(Client(srv.port()).connected());
  EXPECT_TRUE(idle.WaitClosed());
  release.Fire();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  auto shut_status = WithinCeiling(shut.get_future());
  ASSERT_TRUE(shut_status);
  EXPECT_TRUE(*shut_status);
  t.join();
}

TEST(Server, ShutdownGivesUpWhenItsContextEnds) {
  Signal started, release;
  TestServer srv([&](ResponseWriter&, Request& r) {
    started.Fire();
    release.Wait(r.context());
  });
  Client busy(srv.port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<Status> shut;
  std::thread t([&, ctx = ctx] { shut.set_value(srv.server().Shutdown(ctx)); });
  srv.JoinServe();
  cancel();
  auto s = WithinCeiling(shut.get_future());
  ASSERT_TRUE(s);
  ASSERT_FALSE(*s);
  EXPECT_TRUE(Is(s->error(), ErrCanceled));
  release.Fire();
  t.join();
}

TEST(Server, ReadHeaderAndIdleTimeoutsCloseTheConnection) {
  // Each limit short on a server of its own, the other long, so a pause of
  // the test's own between connecting and sending cannot trip the wrong one.
  Options header_limit;
  header_limit.read_header_timeout = milliseconds(100);
  TestServer slow_header([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, header_limit);
  Client partial(slow_header.port());
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(partial.WaitClosed());
  Options idle_limit;
  idle_limit.read_header_timeout = std::chrono::minutes(10);
  idle_limit.idle_timeout = milliseconds(100);
  TestServer idle_srv([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, idle_limit);
  Client idle(idle_srv.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  EXPECT_TRUE(idle.WaitClosed());
}

TEST(Server, BodyReadTimeoutFailsTheRead) {
  Options o;
  o.body_grace = milliseconds(200);
  o.screen = [](const Request&) { return Screening{.stream_body = true}; };  // read from the socket
  std::promise<bool> timed_out;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody();
        timed_out.set_value(!body && Is(body.error(), ErrTimeout));
        PlainError(w, "slow body", 408);
      },
      o);
  Client c(srv.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_EQ(WithinCeiling(timed_out.get_future()), true);
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, SlowBodiesHoldNoWorker) {
  Options o;
  o.max_requests = 2;   // fewer handlers than slow senders
  o.min_body_rate = 0;  // the senders hold their bodies as long as the test needs
  std::atomic<int> posts{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.method() != "POST") return (void)w.Write("ok");
        ++posts;
        (void)w.Write(*r.ReadBody());
      },
      o);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>(srv.port()));
    ASSERT_TRUE(slow.back()->Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  }
  // Every slow sender is still sending: none of them took a handler.
  auto health = Do(srv.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(posts.load(), 0);
  for (auto& c : slow) {
    ASSERT_TRUE(c->Send("cd"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abcd");
  }
  EXPECT_EQ(posts.load(), 8);
}

// A body read ahead that falls behind is answered 408 by the server, no
// handler run; a route that words its own refusals is handed what came,
// then ErrTimeout, and the connection still closes after its answer.
TEST(Server, ASlowBodyTimesOutBeforeAnyHandlerRunsUnlessItsRouteAnswersIt) {
  Options o;
  o.body_grace = milliseconds(200);
  o.screen = [](const Request& r) { return Screening{.answers_slow_body = r.path() == "/own"}; };
  std::atomic<int> calls{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        char buf[16];
        auto got = r.Read(buf, sizeof buf);
        auto next = got ? r.Read(buf, sizeof buf) : got;
        bool slow = got && *got == 3 && !next && Is(next.error(), ErrTimeout);
        PlainError(w, slow ? "too slow, in my words" : "?", slow ? 408 : 500);
      },
      o);
  for (const char* target : {"/", "/own"}) {
    Client c(srv.port());
    ASSERT_TRUE(c.Send(
        fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", target)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 408) << target;
    EXPECT_EQ(r->body,
              target == std::string_view("/") ? "408 Request Timeout" : "too slow, in my words\n");
    EXPECT_TRUE(c.WaitClosed()) << target;
  }
  EXPECT_EQ(calls.load(), 1);
}

// Sends a request's header and one body byte, then one more byte every
// 10 ms until the server closes the connection or the object ends: a body
// that never keeps a pace. On a connection of its own, or on one given.
class Trickler {
 public:
  Trickler(int port, std::string_view target, const char* from = "127.0.0.1")
      : own_(std::make_unique<Client>(port, from)), client_(*own_) {
    Start(target);
  }
  Trickler(Client& c, std::string_view target) : client_(c) { Start(target); }
  ~Trickler() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Client& Conn() { return client_; }

 private:
  void Start(std::string_view target) {
    EXPECT_TRUE(client_.Send(
        fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nx", target)));
    thread_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, milliseconds(10), [&] { return stop_; })) {
        if (!client_.Send("x")) return;
      }
    });
  }

  std::unique_ptr<Client> own_;
  Client& client_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Answers a body's size once it is read whole; 408 when the read timed out.
void BodySize(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody();
  if (!body) {
    bool slow = Is(body.error(), ErrTimeout);
    return PlainError(w, slow ? "slow body" : body.error().message(), slow ? 408 : 400);
  }
  (void)w.Write(fmt::format("{}", body->size()));
}

// Reads the answer to a body cut for its pace: 408, then the connection
// closed.
void ExpectCutForItsPace(Client& c, std::string_view what) {
  auto cut = c.ReadResponse();
  ASSERT_TRUE(cut) << what;
  EXPECT_EQ(cut->status, 408) << what;
  EXPECT_TRUE(c.WaitClosed()) << what;
}

// Reads BodySize's answer to a body read whole: 200 and its size.
void ExpectReadWhole(Client& c, size_t size, std::string_view what) {
  auto whole = c.ReadResponse();
  ASSERT_TRUE(whole) << what;
  EXPECT_EQ(whole->status, 200) << what;
  EXPECT_EQ(whole->body, std::to_string(size)) << what;
}

// A body must keep a minimum pace after a short grace, read ahead or
// streamed to its handler: a trickle is answered 408 and closed long before
// the request's own deadline, while a body that brought its bytes at a
// normal pace is read whole however long it takes after the grace.
TEST(Server, ABodyBehindTheMinimumPaceIsCutAndOneAtItsPaceIsNot) {
  Options o;
  o.read_timeout = std::chrono::minutes(10);  // only the pace may cut a body here
  o.body_grace = seconds(1);
  o.min_body_rate = 1024;
  o.screen = [](const Request& r) { return Screening{.stream_body = r.path() == "/stream"}; };
  TestServer srv(BodySize, o);
  const std::string half(512 << 10, 'b');
  for (const char* target : {"/", "/stream"}) {
    Client paced(srv.port());
    ASSERT_TRUE(paced.Send(fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n",
                                       target, 2 * half.size()) +
                           half));
    Trickler trickle(srv.port(), target);
    ExpectCutForItsPace(trickle.Conn(), target);
    // The grace has passed for both: the paced body goes on.
    ASSERT_TRUE(paced.Send(half));
    ExpectReadWhole(paced, 2 * half.size(), target);
  }
}

// A trickle is cut, read ahead or streamed: with a zero grace as soon as it
// is behind (a zero grace is no exemption from the pace: it counts from the
// first wait), and with no minimum pace by the whole-read limit.
TEST(Server, ATrickleIsCutByAZeroGraceOrWithNoMinimumByTheReadLimit) {
  Options zero_grace;
  zero_grace.read_timeout = std::chrono::minutes(10);  // only the pace may cut a body here
  zero_grace.body_grace = Duration::zero();
  Options no_minimum;
  no_minimum.min_body_rate = 0;
  no_minimum.read_timeout = seconds(1);
  no_minimum.read_header_timeout = std::chrono::minutes(10);
  for (Options o : {zero_grace, no_minimum}) {
    o.screen = [](const Request& r) { return Screening{.stream_body = r.path() == "/stream"}; };
    TestServer srv(BodySize, o);
    for (const char* target : {"/", "/stream"}) {
      Trickler trickle(srv.port(), target);
      ExpectCutForItsPace(trickle.Conn(), fmt::format("{} at {}", target, o.min_body_rate));
    }
  }
}

// The pace is the body's own: on one connection, a fast body of 1 MiB
// (worth 1,024 s at the pace) lends nothing to the next request's, whose
// trickle is cut after its own grace.
TEST(Server, EachRequestsBodyKeepsItsOwnPace) {
  Options o;
  o.read_timeout = std::chrono::minutes(10);
  o.body_grace = seconds(1);
  o.min_body_rate = 1024;
  o.screen = [](const Request& r) { return Screening{.stream_body = r.path() == "/stream"}; };
  TestServer srv(BodySize, o);
  const std::string fast(1 << 20, 'f');
  for (const char* target : {"/", "/stream"}) {
    Client c(srv.port());
    ASSERT_TRUE(c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n",
                                   target, fast.size()) +
                       fast));
    ExpectReadWhole(c, fast.size(), target);
    Trickler trickle(c, target);
    ExpectCutForItsPace(c, target);
  }
}

// The whole-read limit bounds a request's header, not a body that keeps its
// pace, and the time the server waits for a body is not taken from its
// answer's write time: a body at its pace is read whole and answered after
// both limits have passed since its header came in (a slow header sent
// after it, once its 100 Continue told it was in, was cut by the read limit).
TEST(Server, ABodyAtItsPaceOutlivesTheReadAndWriteLimits) {
  Options o;
  o.read_header_timeout = std::chrono::minutes(10);  // the read limit comes first
  o.read_timeout = seconds(2);
  o.write_timeout = seconds(2);
  o.screen = [](const Request& r) { return Screening{.stream_body = r.path() == "/stream"}; };
  TestServer srv(BodySize, o);
  const std::string half(256 << 10, 'b');  // 256 s at the pace
  for (const char* target : {"/", "/stream"}) {
    Client paced(srv.port());
    ASSERT_TRUE(paced.Send(
        fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: "
                    "{}\r\n\r\n",
                    target, 2 * half.size())));
    auto go = paced.ReadResponse();
    ASSERT_TRUE(go && go->status == 100) << target;
    ASSERT_TRUE(paced.Send(half));
    Client header(srv.port());
    ASSERT_TRUE(header.Send("GET / HTTP/1.1\r\nHost:"));
    EXPECT_TRUE(header.WaitClosed()) << target;
    ASSERT_TRUE(paced.Send(half));
    ExpectReadWhole(paced, 2 * half.size(), target);
  }
}

// Two places; a client waits for room however long; bodies are held to
// 1 KiB/s but never cut for their pace alone, and those of /stream reach the
// handler as they come.
Options WaitingAtTheLimit() {
  Options o;
  o.max_connections = 2;
  o.room_wait = std::chrono::minutes(10);
  o.read_timeout = std::chrono::minutes(10);
  o.body_grace = std::chrono::minutes(10);
  o.min_body_rate = 1024;
  o.screen = [](const Request& r) { return Screening{.stream_body = r.path() == "/stream"}; };
  return o;
}

// At max_connections, with every place held by a body still at its pace
// when a client comes, the client waits; the moment a body falls behind,
// the client is let in (the body closed for it), long before any grace
// has passed. (The bodies' handlers ask for their bytes only once the
// client is waiting: a body counts only while a read waits for it.)
TEST(Server, ABodyFallingBehindLetsInAClientWaitingAtTheLimit) {
  const Options o = WaitingAtTheLimit();
  HeldRequests held;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() != "/stream") return (void)w.Write("in");
        held.Arrive(r.context());
        BodySize(w, r);
      },
      o);
  const char* request = "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 4000\r\n\r\n";
  Client body1(srv.port()), body2(srv.port());
  ASSERT_TRUE(body1.Send(request));
  ASSERT_TRUE(body2.Send(request));
  ASSERT_TRUE(held.WaitHeld(2));
  Client waiting(srv.port());
  ASSERT_TRUE(waiting.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  held.Release();  // each body's first read: behind at once, with nothing brought
  auto r = waiting.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "in");
}

// The time the server waits for a body moves on the write deadline it set,
// never one the handler set itself: that one passes while the body is
// awaited, and the answer's write fails.
TEST(Server, AHandlersOwnWriteDeadlineIsNotMovedByTheBodysWait) {
  Options o;
  o.screen = [](const Request&) { return Screening{.stream_body = true}; };
  Signal reading;
  std::promise<bool> write_timed_out;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ASSERT_TRUE(w.SetWriteDeadline(SteadyClock::now() + milliseconds(200)));
        reading.Fire();
        (void)r.ReadBody();
        (void)w.Write("late");
        Status s = w.Flush();
        write_timed_out.set_value(!s && Is(s.error(), ErrTimeout));
      },
      o);
  Client c(srv.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n"));
  ASSERT_TRUE(reading.Wait());
  // The client's own pause, well past the handler's deadline: the body's wait.
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(c.Send("body"));
  EXPECT_EQ(WithinCeiling(write_timed_out.get_future()), true);
  EXPECT_TRUE(c.WaitClosed());
}

// A client waiting at the limit while a body keeps its pace is let in only
// when that body falls behind: here the body sent 2 s worth of bytes ahead,
// so its next read waits about that long before it is closed for the
// client (a read that fails at once would mean a body at its pace made
// room).
TEST(Server, AClientWaitingAtTheLimitIsLetInWhenABodyAtItsPaceFallsBehind) {
  const Options o = WaitingAtTheLimit();
  HeldRequests held;
  Signal first_read;
  std::promise<Duration> second_read;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/hold") {
          held.Arrive(r.context());
          return (void)w.Write("held");
        }
        if (r.path() != "/stream") return (void)w.Write("in");
        char buf[4096];
        size_t got = 0;
        while (got < 2048) {
          auto n = r.Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          got += *n;
        }
        first_read.Fire();
        const SteadyTime start = SteadyClock::now();
        auto n = r.Read(buf, sizeof buf);
        second_read.set_value(n ? Duration::zero() : Duration(SteadyClock::now() - start));
        PlainError(w, "cut", 400);
      },
      o);
  Client busy(srv.port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(held.WaitHeld(1));
  Client body(srv.port());
  ASSERT_TRUE(body.Send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
                        std::string(2048, 'b')));
  ASSERT_TRUE(first_read.Wait());
  Client waiting(srv.port());
  ASSERT_TRUE(waiting.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = waiting.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "in");
  EXPECT_GE(WithinCeiling(second_read.get_future()).value_or(Duration::zero()),
            seconds(1));  // a lower bound: never the clock's fault
  EXPECT_TRUE(body.WaitClosed());
  held.Release();
  EXPECT_EQ(busy.ReadResponse()->body, "held");
}

// At max_connections a body that fell behind its pace is closed for a
// waiting client as an idle connection would be, before its grace has
// passed; a body that keeps its pace is never closed for one.
TEST(Server, AtTheConnectionLimitABodyBehindItsPaceMakesRoom) {
  Options o;
  o.max_connections = 3;
  o.read_timeout = std::chrono::minutes(10);
  o.body_grace = std::chrono::minutes(10);  // no body is cut for its pace alone here
  o.min_body_rate = 1024;
  o.screen = [](const Request& r) { return Screening{.stream_body = r.path() == "/stream"}; };
  Signal half_read;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() != "/stream") return BodySize(w, r);
        std::string buf(64 << 10, '\0');
        int64_t total = 0;
        bool told = false;
        for (;;) {
          auto n = r.Read(buf.data(), buf.size());
          if (!n) return PlainError(w, n.error().message(), 400);
          if (*n == 0) break;
          total += static_cast<int64_t>(*n);
          if (!told && total >= r.content_length() / 2) {
            told = true;
            half_read.Fire();
          }
        }
        (void)w.Write(fmt::format("{}", total));
      },
      o);
  const char* behind_request = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4000\r\n\r\nx";
  Client behind1(srv.port()), behind2(srv.port());
  ASSERT_TRUE(behind1.Send(behind_request));
  ASSERT_TRUE(behind2.Send(behind_request));
  const std::string half(1 << 20, 'p');
  Client paced(srv.port());
  ASSERT_TRUE(
      paced.Send(fmt::format("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n",
                             2 * half.size()) +
                 half));
  ASSERT_TRUE(half_read.Wait());
  // Every place is held by a body; each new client is let in all the same,
  // the body behind the longest closed first (the first client, idle after
  // its answer, only then).
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<Client>(srv.port()));
    ASSERT_TRUE(waiting.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = waiting.back()->ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  EXPECT_TRUE(behind1.WaitClosed());
  EXPECT_TRUE(behind2.WaitClosed());
  ASSERT_TRUE(paced.Send(half));
  ExpectReadWhole(paced, 2 * half.size(), "");
}

// Under a task limit the system may refuse a handler its thread: that
// request gets 503 and a closed connection, and the server goes on serving
// (a refused thread used to end the process).
TEST(Server, RefusedHandlerThreadAnswers503AndServingGoesOn) {
  Options o;
  o.max_requests_per_client = 2;  // a leaked place would refuse the last request
  Signal release;
  Signal holding;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/hold") {
          holding.Fire();
          release.Wait(
              r.context());  // keeps the only worker busy: the next request needs a new thread
        }
        (void)w.Write("done");
      },
      o);
  Client held(srv.port());
  ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(holding.Wait());
  FailThreadStartsForTest(1);
  Client refused(srv.port());
  ASSERT_TRUE(refused.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = refused.ReadResponse();
  FailThreadStartsForTest(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->headers.Get("Retry-After"), "1");
  EXPECT_TRUE(refused.WaitClosed());
  // Nothing was leaked: the refused request's places are given back.
  EXPECT_EQ(Do(srv.port(), "GET", "/")->body, "done");
  release.Fire();
  EXPECT_EQ(held.ReadResponse()->body, "done");
}

TEST(Server, RequestsAreCappedPerClientAndOverall) {
  Options o;
  o.max_requests_per_client = 2;
  o.max_requests = 3;
  HeldRequests held;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/hold") held.Arrive(r.context());
        (void)w.Write("done");
      },
      o);
  Client a1(srv.port()), a2(srv.port());
  ASSERT_TRUE(a1.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(a2.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(held.WaitHeld(2));
  // A third request of the same address, even one still sending its body.
  Client a3(srv.port());
  ASSERT_TRUE(a3.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  auto refused = a3.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->headers.Get("Retry-After"), "1");
  // Another address is served; past the handlers' cap the answer is 503.
  Client b1(srv.port(), "127.0.0.2");
  ASSERT_TRUE(b1.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(held.WaitHeld(3));
  Client b2(srv.port(), "127.0.0.2");
  ASSERT_TRUE(b2.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto busy = b2.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  held.Release();
  for (Client* c : {&a1, &a2, &b1}) EXPECT_EQ(c->ReadResponse()->body, "done");
  // Finished requests give their places back.
  EXPECT_EQ(Do(srv.port(), "GET", "/")->body, "done");
}

// At max_connections a client waiting in the backlog is let in by closing
// the oldest idle connection; with every connection busy it waits until one
// goes idle, and is served then.
TEST(Server, AtTheConnectionLimitTheOldestIdleConnectionMakesRoom) {
  Options o;
  o.max_connections = 3;
  o.room_wait = std::chrono::minutes(10);  // the last client waits for room, however long
  HeldRequests held;
  TestServer srv(held.HoldOrEchoPath(), o);
  auto get = [](Client& c, std::string_view path) {
    EXPECT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path)));
    auto r = c.ReadResponse();
    return r ? r->body : "";
  };
  Client a(srv.port()), b(srv.port()), c(srv.port());
  for (Client* x : {&a, &b, &c}) EXPECT_EQ(get(*x, "/"), "/");
  Client d(srv.port());
  EXPECT_EQ(get(d, "/d"), "/d");
  EXPECT_TRUE(a.WaitClosed());

  for (Client* x : {&b, &c, &d}) ASSERT_TRUE(x->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(held.WaitHeld(3));
  Client e(srv.port());
  ASSERT_TRUE(e.Send("GET /e HTTP/1.1\r\nHost: h\r\n\r\n"));
  held.Release();
  auto late = e.ReadResponse();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "/e");
  for (Client* x : {&b, &c, &d}) EXPECT_EQ(x->ReadResponse()->body, "/hold");
}

TEST(Server, PassedWriteDeadlineFailsTheWrite) {
  // Before anything was sent, and after a first frame already went out.
  for (bool after_first_frame : {false, true}) {
    std::promise<bool> timed_out;
    TestServer srv([&](ResponseWriter& w, Request&) {
      if (after_first_frame) {
        ASSERT_TRUE(w.Write("first"));
        ASSERT_TRUE(w.Flush());
      }
      ASSERT_TRUE(w.SetWriteDeadline(SteadyClock::now() - seconds(1)));
      (void)w.Write("frame");
      Status s = w.Flush();
      timed_out.set_value(!s && Is(s.error(), ErrTimeout));
    });
    Client c(srv.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(WithinCeiling(timed_out.get_future()), true) << after_first_frame;
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(Server, FlushedFramesBeyondTheSocketBuffersArriveWholeAndInOrder) {
  // 4.8 MiB of flushed frames to a client that reads 16 KiB at a time: the
  // writer outruns the reader, so frames meet a full socket and go out in
  // pieces, some written at once and the rest when the socket drains.
  constexpr int kFrames = 300;
  const std::string pad(16 << 10, 'x');
  TestServer srv([&](ResponseWriter& w, Request&) {
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(w.Write("[" + std::to_string(i) + "]" + pad));
      ASSERT_TRUE(w.Flush());
    }
  });
  Client c(srv.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  std::string want;
  for (int i = 0; i < kFrames; ++i) want += "[" + std::to_string(i) + "]" + pad;
  EXPECT_EQ(r->body.size(), want.size());
  EXPECT_TRUE(r->body == want);
}

TEST(Server, RefusesOversizedAndMalformedRequests) {
  Options o;
  o.max_header_bytes = 1024;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, o);
  struct Case {
    std::string request;
    int status;
  };
  for (const Case& c : {
           Case{"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
           Case{"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
           Case{"GET nopath HTTP/1.1\r\nHost: h\r\n\r\n", 400},
           Case{"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
           Case{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                400},
           // A coding besides chunked cannot be undone.
           Case{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                501},
           Case{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                501},
           Case{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
                "0\r\n\r\n0\r\n\r\n",
                501},
           Case{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 200},
       }) {
    Client client(srv.port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    if (c.status != 200) {
      EXPECT_TRUE(client.WaitClosed()) << c.request.substr(0, 60);
    }
  }
}

// Beast keeps a field's name and value in at most 65,533 bytes each; a longer
// one used to throw on the I/O thread and end the process. It is answered
// 431 and closed, in the header or in a chunked body's trailer, and the
// server goes on; a field of exactly that length is served.
TEST(Server, AFieldLongerThanTheServerCanHoldIs431AndServingGoesOn) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.method() == "POST") (void)r.ReadBody();
    (void)w.Write(fmt::format("{}", r.Header("X-A").size()));
  });
  const std::string most(65533, 'a');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"the longest value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + most + "\r\n\r\n", 200},
      {"one byte more", "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + most + "a\r\n\r\n", 431},
      {"a bearer token",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + std::string(70000, 't') + "\r\n\r\n",
       431},
      {"a long name", "GET / HTTP/1.1\r\nHost: h\r\nX-" + std::string(70000, 'n') + ": v\r\n\r\n",
       431},
      {"a WebSocket upgrade's protocols",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Protocol: " +
           std::string(70000, 'p') + "\r\n\r\n",
       431},
      {"a trailer field",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " +
           std::string(70000, 'r') + "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    Client client(srv.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
    auto after = Do(srv.port(), "GET", "/");  // the server still serves
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->status, 200) << c.name;
  }
}

// What the owner's code throws on the I/O thread while a request is read
// (its screen here) answers that request, by what was thrown, and closes
// it; the server goes on.
TEST(Server, AnExceptionWhileReadingARequestIsItsAnswerNotTheServers) {
  Options o;
  o.screen = [](const Request& r) {
    if (r.path() == "/length") throw std::length_error("too long to hold");
    if (r.path() == "/argument") throw std::invalid_argument("not a value");
    if (r.path() == "/runtime") throw std::runtime_error("screen broke");
    if (r.path() == "/other") throw 7;
    return Screening{};
  };
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  const std::pair<const char*, int> cases[] = {
      {"/length", 431}, {"/argument", 400}, {"/runtime", 500}, {"/other", 500}};
  for (const auto& [path, status] : cases) {
    Client c(srv.port());
    ASSERT_TRUE(
        c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi", path)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_TRUE(c.WaitClosed()) << path;
    EXPECT_EQ(Do(srv.port(), "GET", "/")->body, "ok") << path;
  }
}

// The owner's screen sorts a request by its header: one it refuses is
// answered by its refusal before a byte of its body is read (this body
// never comes) and closed, its handler never run; one it lets through is
// read and served.
TEST(Server, AScreenRefusesARequestAtItsHeader) {
  Options o;
  o.screen = [](const Request& r) {
    Screening s;
    s.stranger = r.Header("X-Key") != "ok";
    if (s.stranger) {
      s.refuse = [](ResponseWriter& w, Request&) { PlainError(w, "who are you", 401); };
    }
    return s;
  };
  std::atomic<int> handled{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        BodySize(w, r);
      },
      o);
  // A large body that never comes, and a small one that came whole with its
  // header: both refused, closed.
  for (const char* sent : {"Content-Length: 4194304\r\n\r\n", "Content-Length: 5\r\n\r\nhello"}) {
    Client stranger(srv.port());
    ASSERT_TRUE(stranger.Send(std::string("POST / HTTP/1.1\r\nHost: h\r\n") + sent));
    auto refused = stranger.ReadResponse();
    ASSERT_TRUE(refused) << sent;
    EXPECT_EQ(refused->status, 401) << sent;
    EXPECT_EQ(refused->body, "who are you\n") << sent;
    EXPECT_TRUE(stranger.WaitClosed()) << sent;
  }
  Client known(srv.port());
  ASSERT_TRUE(
      known.Send("POST / HTTP/1.1\r\nHost: h\r\nX-Key: ok\r\nContent-Length: 5\r\n\r\nhello"));
  ExpectReadWhole(known, 5, "known");
  EXPECT_EQ(handled.load(), 1);
}

// At the connection limit a stranger's connection makes room first,
// whatever its pace: here a stranger's body keeps well ahead of its pace
// (the server has read all it sent, and waits for more) while a known
// client's connection has been idle longer. The stranger's is closed for
// the newcomer; the known client's stays open for its next request.
TEST(Server, AtTheConnectionLimitAStrangerMakesRoomFirst) {
  Options o = WaitingAtTheLimit();
  o.screen = [](const Request& r) { return Screening{.stranger = r.Header("X-Key") != "ok"}; };
  TestServer srv(BodySize, o);
  const std::string known_get = "GET / HTTP/1.1\r\nHost: h\r\nX-Key: ok\r\n\r\n";
  Client known(srv.port());
  ASSERT_TRUE(known.Send(known_get));
  ExpectReadWhole(known, 0, "known");
  Client stranger(srv.port());
  ASSERT_TRUE(stranger.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" +
                            std::string(256 << 10, 's')));  // 256 s ahead of its pace
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (stranger.UnreadByServer() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the server never read the body";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Client newcomer(srv.port());
  ASSERT_TRUE(newcomer.Send(known_get));
  ExpectReadWhole(newcomer, 0, "newcomer");
  EXPECT_TRUE(stranger.WaitClosed());
  ASSERT_TRUE(known.Send(known_get));
  ExpectReadWhole(known, 0, "known again");
}

// At the limit with no connection that may make room, a newcomer is
// answered 503 with Retry-After once room_wait has passed (here at once)
// and closed, never left in silence; once room comes back newcomers are
// served again.
TEST(Server, AtTheLimitWithNoRoomANewcomerIsAnswered503) {
  Options o;
  o.max_connections = 2;
  o.room_wait = Duration::zero();
  HeldRequests held;
  TestServer srv(held.HoldOrEchoPath(), o);
  Client a(srv.port()), b(srv.port());
  for (Client* c : {&a, &b}) ASSERT_TRUE(c->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(held.WaitHeld(2));
  for (int i = 0; i < 3; ++i) {
    Client newcomer(srv.port());
    ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = newcomer.ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 503) << i;
    EXPECT_EQ(r->headers.Get("Retry-After"), "1") << i;
    EXPECT_TRUE(newcomer.WaitClosed()) << i;
  }
  held.Release();
  for (Client* c : {&a, &b}) EXPECT_EQ(c->ReadResponse()->body, "/hold");
  // The held connections are idle now, so they make room; a newcomer that
  // came in the instant before they were is told to try again.
  std::optional<Response> served;
  for (int tries = 0; tries < 1000 && !(served && served->status == 200); ++tries) {
    Client newcomer(srv.port());
    ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\nHost: h\r\n\r\n"));
    served = newcomer.ReadResponse();
    ASSERT_TRUE(served);
  }
  EXPECT_EQ(served->body, "/new");
}

TEST(Server, Http10GetsCloseOrKeepAliveAsAsked) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    (void)w.Write("a");
    if (r.path() == "/stream") {
      ASSERT_TRUE(w.Flush());
    }
    (void)w.Write("b");
  });
  Client keep(srv.port());
  ASSERT_TRUE(keep.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = keep.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
  EXPECT_EQ(r->body, "ab");
  // A streamed HTTP/1.0 reply cannot be chunked: it ends with the connection.
  Client once(srv.port());
  ASSERT_TRUE(once.Send("GET /stream HTTP/1.0\r\n\r\n"));
  r = once.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_FALSE(r->headers.Has("Transfer-Encoding"));
  EXPECT_EQ(r->body, "ab");
}

TEST(Server, ListenReportsATakenPort) {
  TestServer first([](ResponseWriter&, Request&) {});
  Options o;
  o.addr = fmt::format("127.0.0.1:{}", first.port());
  Server second(o);
  Status s = second.Listen();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port()));
}

}  // namespace
}  // namespace talven::httpserver
