/*
 * Runs the wrappers and the rate limiter in process, without sockets: handlers are called directly
 * with a built Request and a ResponseRecorder, which then shows the status, headers and body.
 * Tests on the MiddlewareTest fixture also capture the log, so they can check what was or was not
 * recorded. Most limiter tests replace the clock with a local variable moved by hand, which makes
 * refilling and expiry exact and instant.
 */
#include "pkg/middleware/middleware.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/log_capture.h"
#include "pkg/httpserver/recorder.h"
#include "pkg/logger/logger.h"
#include "pkg/middleware/rate_limiter.h"

namespace talven::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
using httpserver::ResponseWriter;

class MiddlewareTest : public ::testing::Test {
 protected:
  // The returned pointer may be dereferenced straight in a handler call, since the temporary lives
  // until that full expression ends.
  static std::unique_ptr<Request> Req(const std::string& method, const std::string& target,
                                      const std::string& peer = "10.0.0.7:4242") {
    auto r = std::make_unique<Request>(method, target);
    r->set_remote_addr(peer);
    return r;
  }
  // Captures from info level up, because the request records are written at info.
  testutil::ScopedLogCapture logs_{logger::kInfo};
};

Handler Answer(int code) {
  return [code](ResponseWriter& w, Request&) {
    w.WriteHeader(code);
    (void)w.Write("ok");
  };
}

TEST_F(MiddlewareTest, ChainRunsTheFirstWrapperOutermost) {
  std::string order;
  auto mark = [&order](char c) -> Wrapper {
    return [&order, c](Handler next) -> Handler {
      return [&order, c, next](ResponseWriter& w, Request& r) {
        order += c;
        next(w, r);
      };
    };
  };
  // The final handler adds 'h', so the string shows the nesting as well as that the innermost
  // handler was reached.
  Handler h = Chain([&](ResponseWriter&, Request&) { order += 'h'; }, {mark('a'), mark('b')});
  ResponseRecorder rec;
  h(rec, *Req("GET", "/"));
  EXPECT_EQ(order, "abh");
}

TEST_F(MiddlewareTest, RecoveryAnswers500AndLogsWithoutARequestRecord) {
  // Recovery is outermost, so the exception passes through RequestLog before it is caught.
  Handler h = Chain([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); },
                    {Recovery, RequestLog(false)});
  ResponseRecorder rec;
  h(rec, *Req("POST", "/api/v1/x?q=1"));
  EXPECT_EQ(rec.code(), 500);
  // The trailing newline is not in the constant passed to PlainError but is part of the body it
  // writes.
  EXPECT_EQ(rec.body(), "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.headers().Get("X-Content-Type-Options"), "nosniff");
  std::string log = logs_.log->Text();
  EXPECT_NE(
      log.find(R"("msg":"panic recovered","error":"boom","method":"POST","path":"/api/v1/x")"),
      std::string::npos)
      << log;
  // RequestLog writes its record only after the handler returns, which here it never does.
  EXPECT_EQ(log.find("http request"), std::string::npos);
}

TEST_F(MiddlewareTest, RequestLogRecordsTheStatusPathAndClient) {
  Handler h = RequestLog(true)(Answer(418));
  ResponseRecorder rec;
  // The query holds a token so that the test can show it stays out of the log.
  auto r = Req("GET", "/api/v1/status?token=secret");
  r->headers().Set("X-Forwarded-For", "1.1.1.1, 2.2.2.2");
  h(rec, *r);
  std::string log = logs_.log->Text();
  EXPECT_NE(
      log.find(
          R"("msg":"http request","method":"GET","path":"/api/v1/status","status":418,"duration_ms":)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("remote_addr":"2.2.2.2")"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);

  // A body written without a status is logged as 200.
  RequestLog(false)([](ResponseWriter& w, Request&) { (void)w.Write("x"); })(rec, *Req("GET", "/"));
  // The captured text still holds the first record, but that one has status 418, so a 200 can only
  // come from this request.
  EXPECT_NE(logs_.log->Text().find(R"("status":200)"), std::string::npos);
}

TEST_F(MiddlewareTest, CorsHeadersOnlyForAllowedOriginsAndPreflightAnswered) {
  bool reached = false;
  Handler h = CORS({"https://ok.example"})([&](ResponseWriter& w, Request& r) {
    reached = true;
    Answer(200)(w, r);
  });
  {
    ResponseRecorder rec;
    auto r = Req("GET", "/api/health");
    r->headers().Set("Origin", "https://ok.example");
    h(rec, *r);
    EXPECT_EQ(rec.headers().Get("Vary"), "Origin");
    EXPECT_EQ(rec.headers().Get("Access-Control-Allow-Origin"), "https://ok.example");
    EXPECT_EQ(rec.headers().Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(rec.headers().Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(rec.headers().Get("Access-Control-Max-Age"), "86400");
  }
  {
    ResponseRecorder rec;
    auto r = Req("GET", "/api/health");
    // Differs from the allowed origin only in letter case, which is enough to miss the exact
    // match. The request still reaches the handler and gets Vary.
    r->headers().Set("Origin", "https://OK.example");
    h(rec, *r);
    EXPECT_EQ(rec.headers().Get("Vary"), "Origin");
    EXPECT_FALSE(rec.headers().Has("Access-Control-Allow-Origin"));
    EXPECT_EQ(rec.code(), 200);
  }
  // The GET requests above have set it, so it is cleared before checking that OPTIONS stops short
  // of the handler.
  reached = false;
  ResponseRecorder rec;
  h(rec, *Req("OPTIONS", "/no/such/route"));
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(reached);
  // The request carries no Origin, so no CORS header is due.
  EXPECT_FALSE(rec.headers().Has("Vary"));
}

TEST_F(MiddlewareTest, ClientAddressFollowsProxyTrust) {
  struct Case {
    std::string peer, xff, real;
    bool trust;
    std::string want;
  } cases[] = {
      {"10.0.0.7:4242", "1.1.1.1, 2.2.2.2", "", true, "2.2.2.2"},
      {"10.0.0.7:4242", "1.1.1.1, 2.2.2.2", "", false, "10.0.0.7"},
      {"10.0.0.7:4242", "1.1.1.1, ", "3.3.3.3", true, "3.3.3.3"},
      {"10.0.0.7:4242", "", " 3.3.3.3 ", true, "3.3.3.3"},
      {"[::1]:5000", "", "", false, "::1"},
      {"10.0.0.7", "", "", false, "10.0.0.7"},
  };
  for (const auto& tc : cases) {
    auto r = Req("GET", "/", tc.peer);
    // An empty field in the table means that the header is left off, not sent empty.
    if (!tc.xff.empty()) r->headers().Set("X-Forwarded-For", tc.xff);
    if (!tc.real.empty()) r->headers().Set("X-Real-IP", tc.real);
    EXPECT_EQ(ExtractIP(*r, tc.trust), tc.want) << tc.peer << " " << tc.xff;
  }
}

TEST(RateLimiterTest, BurstThenOneRequestPerTokenInterval) {
  SteadyTime now = SteadyClock::now();
  // The clock returns the local variable, so tokens come back only when the test moves it. At 10
  // per second one token takes 100 ms.
  RateLimiter rl({.rate = 10, .burst = 100, .clock = [&] { return now; }});
  // The first call creates the bucket with 99 tokens left, and the other 99 calls empty it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rl.Allow("a")) << i;
  EXPECT_FALSE(rl.Allow("a"));
  EXPECT_TRUE(rl.Allow("b"));  // buckets are per client
  now += milliseconds(99);
  // After 99 ms the bucket holds about 0.99 token, which is refused but kept. The next 2 ms bring
  // it to about 1.01, enough for one request.
  EXPECT_FALSE(rl.Allow("a"));
  now += milliseconds(2);  // 101 ms since the refusals began: one token back
  EXPECT_TRUE(rl.Allow("a"));
  EXPECT_FALSE(rl.Allow("a"));
  now += hours(1);  // refilling stops at the burst
  // An hour would bring 36000 tokens, but the cap leaves 100.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rl.Allow("a")) << i;
  EXPECT_FALSE(rl.Allow("a"));
}

// Concurrent requests of one client must never see the bucket's time run
// backwards (which, at a high rate, drains the bucket at once).
TEST(RateLimiterTest, ConcurrentRequestsOfOneClientAtAHighRateAreAllAllowed) {
  // The 40000 requests are far fewer than the burst of about 1.07 billion, so only a clock step
  // backwards could cause a refusal: at this rate about 1.1 ms of negative time would empty the
  // bucket.
  RateLimiter rl({.rate = 1e12, .burst = 1 << 30});
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (!rl.Allow("127.0.0.1")) refused++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
}

TEST(RateLimiterTest, RefusalIsAPlainTextJson429AndSweepForgetsIdleClients) {
  SteadyTime now = SteadyClock::now();
  RateLimiter rl({.rate = 1, .burst = 1, .clock = [&] { return now; }});
  Handler h = rl.Middleware(Answer(200));
  Request r("GET", "/api/health");
  r.set_remote_addr("127.0.0.1:1");
  ResponseRecorder first, second;
  h(first, r);
  // The clock has not moved, so the single token is already spent.
  h(second, r);
  EXPECT_EQ(first.code(), 200);
  EXPECT_EQ(second.code(), 429);
  EXPECT_EQ(second.body(), "{\"error\":\"rate limit exceeded\"}\n");
  EXPECT_FALSE(second.headers().Has("Retry-After"));

  // The sweeper thread waits five real minutes between passes, so only the explicit Sweep calls
  // below remove the client.
  EXPECT_EQ(rl.Clients(), 1u);
  now += minutes(10);
  rl.Sweep();
  EXPECT_EQ(rl.Clients(), 1u);  // exactly ten minutes is kept
  now += seconds(1);
  rl.Sweep();
  EXPECT_EQ(rl.Clients(), 0u);
}

// What the limiter's owner says it does not charge passes without a token,
// and leaves the bucket to the requests it does charge.
TEST(RateLimiterTest, RequestsNotChargedTakeNoToken) {
  // At this rate a token takes a million seconds to return, so the two in the bucket are all the
  // test can spend.
  RateLimiter rl({.rate = 1e-6, .burst = 2});
  Handler h = rl.Middleware(Answer(200),
                            [](const Request& r) { return !r.path().starts_with("/assets/"); });
  auto status = [&](const char* path) {
    Request r("GET", path);
    r.set_remote_addr("127.0.0.1:1");
    ResponseRecorder w;
    h(w, r);
    return w.code();
  };
  // Ten requests exceed the burst of two, so any charge for them would show here as a 429.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(status("/assets/app.js"), 200) << i;
  EXPECT_EQ(status("/api/health"), 200);
  EXPECT_EQ(status("/api/health"), 200);
  EXPECT_EQ(status("/api/health"), 429);
  EXPECT_EQ(status("/assets/app.js"), 200);
}

}  // namespace
}  // namespace talven::middleware
