#include "internal/gateway/server.h"

#include <set>
#include <stdexcept>

#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/routes.h"
#include "internal/gateway/wiring.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/fileserver.h"
#include "pkg/httpserver/recorder.h"
#include "pkg/httpserver/testclient_test_util.h"
#include "pkg/middleware/rate_limiter.h"

namespace talven::embedded {
extern const talven::httpserver::EmbeddedFile kConsoleFiles[];
extern const size_t kConsoleFilesCount;
}  // namespace talven::embedded

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

class ServerTest : public GatewayFixture {};

TEST_F(ServerTest, ProtectedRoutesNeedASessionInTheOlderErrorBody) {
  Start();
  auto resp = Do("GET", "/api/v1/status");
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
  ASSERT_TRUE(resp.body.ends_with("}\n"));
  json::Map b = Body(resp);
  EXPECT_EQ(b["error"], "missing authentication token");
  EXPECT_EQ(b["status"], 401);
  EXPECT_NEAR(b["timestamp"].get<double>(), UnixSeconds(Now()), 5);
  EXPECT_EQ(b.size(), 3u);
}

TEST_F(ServerTest, TokenIsTakenFromTheHeaderElseTheQuery) {
  Start();
  std::string token = Login(Device());
  ASSERT_EQ(token.size(), 44u);
  struct Case {
    std::string path;
    std::string header;
    int want;
    std::string error;
  } cases[] = {
      {"/api/v1/status", "Bearer " + token, 200, ""},
      {"/api/v1/status", token, 200, ""},
      {"/api/v1/status?token=" + token, "", 200, ""},
      {"/api/v1/status?token=Bearer%20" + token, "", 200, ""},
      {"/api/v1/status", "Bearer ", 401, "invalid or expired session"},
      {"/api/v1/status", "bearer " + token, 401, "invalid or expired session"},
      {"/api/v1/status?token=" + token, "Bearer wrong", 401, "invalid or expired session"},
  };
  for (const auto& tc : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.header.empty()) headers.emplace_back("Authorization", tc.header);
    auto resp = Do("GET", tc.path, "", headers);
    EXPECT_EQ(resp.status, tc.want) << tc.path << " / " << tc.header;
    if (!tc.error.empty()) {
      EXPECT_EQ(Body(resp)["error"], tc.error);
    }
  }
}

TEST_F(ServerTest, WithoutAnAuthenticatorSessionRoutesAnswer503UnlessSwitchedOff) {
  cfg_.authenticator = nullptr;
  Start();
  auto resp = Do("GET", "/api/v1/status");
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(Body(resp)["error"], "authentication not configured");
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

TEST_F(ServerTest, AuthenticationSwitchedOffOpensEveryRoute) {
  cfg_.authenticator = nullptr;
  cfg_.auth_disabled = true;
  Start();
  EXPECT_EQ(Do("GET", "/api/v1/status").status, 200);
  auto resp = Do("GET", "/api/v1/auth/session");
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(Body(resp)["error"], "authentication not configured");
}

TEST_F(ServerTest, TheBurstIsAHundredRequestsThenPlainText429) {
  cfg_.rate_limit_per_second = 1e-6;  // no refill during the test
  Start();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Do("GET", "/api/health").status, 200) << i;
  auto resp = Do("GET", "/api/health");
  EXPECT_EQ(resp.status, 429);
  EXPECT_EQ(resp.body, "{\"error\":\"rate limit exceeded\"}\n");
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(resp.headers.Has("Retry-After"));
  // Preflight requests are answered before the limiter.
  EXPECT_EQ(Do("OPTIONS", "/api/health").status, 204);
}

TEST_F(ServerTest, AllowedOriginsComeFromTheServerSection) {
  ASSERT_TRUE(
      config_mgr_
          ->Update([](config::Config& c) { c.server.allowed_origins = {"http://127.0.0.1:5173"}; })
          .has_value());
  Start();
  auto ok = Do("GET", "/api/health", "", {{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  auto other = Do("GET", "/api/health", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.headers.Get("Vary"), "Origin");
  EXPECT_FALSE(other.headers.Has("Access-Control-Allow-Origin"));
}

TEST_F(ServerTest, OptionsToAnyPathIs204WithoutSession) {
  Start();
  for (const char* path : {"/api/v1/status", "/no/such/route", "/ws"}) {
    auto resp = Do("OPTIONS", path);
    EXPECT_EQ(resp.status, 204) << path;
    EXPECT_EQ(resp.body, "");
  }
}

TEST_F(ServerTest, AHandlerExceptionIs500AndTheServerGoesOn) {
  Start();
  ASSERT_TRUE(server_
                  ->Handle("GET /boom",
                           [](ResponseWriter&, Request&) { throw std::runtime_error("kaput"); })
                  .has_value());
  auto resp = Do("GET", "/boom");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  std::string text = log_->Text();
  EXPECT_NE(text.find(R"("msg":"panic recovered","error":"kaput","method":"GET","path":"/boom")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("msg":"http request","method":"GET","path":"/api/health","status":200)"),
            std::string::npos);
}

TEST_F(ServerTest, DrainRoutesAnswer503AfterTheSessionCheck) {
  Start();
  std::string token = Login(Device());
  server_->SetDraining(true);
  EXPECT_EQ(Do("POST", "/api/v1/chat/stream", "{}").status, 401);
  for (std::string path : {"/api/v1/chat", "/api/v1/chat/stream", "/api/v1/strategies/execute"}) {
    auto resp = WithToken("POST", path, token, "{}");
    EXPECT_EQ(resp.status, 503) << path;
    EXPECT_EQ(resp.headers.Get("Retry-After"), "10");
    EXPECT_EQ(resp.body,
              "{\"draining\":true,\"error\":\"服务正在排空以重启（暂不接新任务），请稍后重试\"}\n");
  }
  // The channel callback has no session check, only the guard.
  EXPECT_EQ(Do("POST", "/api/v1/channels/x/inbound", "{}").headers.Get("Retry-After"), "10");
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  auto status = WithToken("GET", "/api/v1/status", token);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(Body(status)["draining"], true);
  auto stop = WithToken("POST", "/api/v1/chat/stop", token, "{}");
  EXPECT_FALSE(stop.headers.Has("Retry-After"));
}

TEST_F(ServerTest, ProtectedRoutesNeedASession) {
  Start();
  for (auto [method, path] :
       {std::pair{"GET", "/api/v1/skills"}, {"GET", "/api/v1/strategies"}, {"GET", "/ws"}}) {
    EXPECT_EQ(Do(method, path).status, 401) << path;
  }
}

// The embedded console's file of this name (the built console or the
// placeholder page, whichever this build carries).
std::string EmbeddedConsoleFile(std::string_view name) {
  for (size_t i = 0; i < embedded::kConsoleFilesCount; ++i) {
    const auto& f = embedded::kConsoleFiles[i];
    if (f.name != nullptr && name == f.name) {
      return std::string(reinterpret_cast<const char*>(f.begin),
                         static_cast<size_t>(f.end - f.begin));
    }
  }
  return "";
}

TEST_F(ServerTest, ConsoleServesTheIndexForPagesAnd404ForApiPaths) {
  Start();
  std::string index = EmbeddedConsoleFile("index.html");
  ASSERT_NE(index.find("<title>"), std::string::npos);
  for (const char* path : {"/", "/settings", "/chat/123", "/api", "/settings?tab=llm"}) {
    auto resp = Do("GET", path);
    EXPECT_EQ(resp.status, 200) << path;
    EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(resp.body, index) << path;
  }
  for (const char* path : {"/api/v1/nothing", "/api/", "/metricsx", "/metrics/x"}) {
    auto resp = Do("GET", path);
    EXPECT_EQ(resp.status, 404) << path;
    EXPECT_EQ(resp.body, "404 page not found\n") << path;
  }
  auto direct = Do("GET", "/index.html");
  EXPECT_EQ(direct.status, 301);
  EXPECT_EQ(direct.headers.Get("Location"), "/");
  // A known validator comes back as 304 without a body.
  auto first = Do("GET", "/settings");
  std::string etag = first.headers.Get("ETag");
  EXPECT_EQ(etag.size(), 34u) << etag;  // a quoted hash of the content
  EXPECT_EQ(Do("GET", "/").headers.Get("ETag"), etag);
  auto again = Do("GET", "/settings", "", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // Other methods on a path without their route are refused by the router.
  auto post = Do("POST", "/api/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.headers.Get("Allow").find("GET"), std::string::npos);
}

TEST_F(ServerTest, ConsoleDocumentsCarryTheContentSecurityPolicyAndApiRoutesDoNot) {
  Start();
  const std::string policy =
      "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "frame-src blob:; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; "
      "base-uri 'self'";
  for (const char* path : {"/", "/settings", "/favicon.svg"}) {
    auto resp = Do("GET", path);
    EXPECT_EQ(resp.headers.Get("Content-Security-Policy"), policy) << path;
  }
  for (const char* path : {"/api/health", "/api/v1/status", "/api/v1/nothing", "/metrics"}) {
    EXPECT_FALSE(Do("GET", path).headers.Has("Content-Security-Policy")) << path;
  }
  for (size_t i = 0; i < embedded::kConsoleFilesCount; ++i) {
    const char* name = embedded::kConsoleFiles[i].name;
    if (name == nullptr || !std::string_view(name).starts_with("assets/")) continue;
    auto resp = Do("GET", std::string("/") + name);
    EXPECT_EQ(resp.status, 200) << name;
    EXPECT_EQ(resp.headers.Get("Cache-Control"), "public, max-age=31536000, immutable") << name;
  }
}

// The console's copy of the endpoint catalogue names only routes the server
// has: each path answers its method with the session check (or, for the
// channel callback, its own reply), never the router's 405 or the console's 404.
TEST_F(ServerTest, EveryConsoleCatalogueEntryIsARegisteredRoute) {
  Start();
  auto text = os::ReadFile(TALVEN_CONSOLE_CATALOGUE);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->size(), 44u);
  std::set<std::string> ids;
  for (const auto& e : *doc) {
    std::string method = e["method"];
    std::string path = "/api/v1" + e["path"].get<std::string>();
    ids.insert(e["operationId"].get<std::string>());
    std::string filled;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '{') {
        i = path.find('}', i);
        filled += "x";
      } else {
        filled += path[i];
      }
    }
    auto resp = Do(method, filled, method == "GET" || method == "DELETE" ? "" : "{}");
    EXPECT_NE(resp.body, "404 page not found\n") << method << " " << path;
    EXPECT_NE(resp.status, 405) << method << " " << path;
    if (path.ends_with("/inbound")) continue;
    EXPECT_EQ(resp.status, 401) << method << " " << path;
  }
  EXPECT_EQ(ids.size(), 44u);
}

TEST_F(ServerTest, ARebindingHostIsRefusedOnLoopback) {
  Start();
  std::string port = server_->Addr().substr(server_->Addr().rfind(':') + 1);
  for (std::string host :
       std::vector<std::string>{"evil.example:" + port, "evil.example", "127.0.0.1.evil.example",
                                "localhost.evil.example:" + port}) {
    auto resp = Do("GET", "/api/health", "", {{"Host", host}});
    EXPECT_EQ(resp.status, 403) << host;
    EXPECT_EQ(Body(resp)["error"], "host not allowed") << host;
    EXPECT_EQ(Body(resp)["status"], 403);
  }
  for (std::string host :
       std::vector<std::string>{"localhost:" + port, "LOCALHOST", "127.0.0.1:" + port,
                                "127.8.9.10:1", "[::1]:" + port}) {
    EXPECT_EQ(Do("GET", "/api/health", "", {{"Host", host}}).status, 200) << host;
  }
}

// Health, metrics and the embedded console answer from memory and run on the
// I/O thread; everything else, and anything the router answers itself, on a
// worker.
TEST(RunsOnLoopTest, OnlyTheShortOpenRoutesRunOnTheIoThread) {
  Env env(Config{});
  httpserver::Mux mux;
  ASSERT_TRUE(RegisterRoutes(env, mux));
  struct Case {
    const char* method;
    const char* path;
    bool on_loop;
  } cases[] = {
      {"GET", "/api/health", true},
      {"HEAD", "/api/health", true},
      {"GET", "/metrics", true},
      {"GET", "/", true},
      {"GET", "/assets/app.js", true},
      {"GET", "/settings", true},
      {"GET", "/api/v1/nothing", true},
      {"POST", "/api/health", false},
      {"GET", "/api/v1/status", false},
      {"GET", "/api/v1/skills/market", false},
      {"GET", "/ws", false},
      {"POST", "/api/v1/auth/challenge", false},
      {"GET", "//api/health", false},
      {"OPTIONS", "/api/health", false},
      {"GET", "/api/v1/workspace/raw", false},
  };
  for (const Case& c : cases) {
    httpserver::Request r(c.method, c.path);
    EXPECT_EQ(env.routes.At(env.routes.Find(mux, r)).runs == kOnLoop, c.on_loop)
        << c.method << " " << c.path;
  }
}

// One match of a request's method and path gives its route's row, and every
// column is read from it; a request the router answers itself has none.
TEST(RouteTableTest, OneLookUpGivesTheRowTheRouterRoutesTo) {
  Env env(Config{});
  httpserver::Mux mux;
  ASSERT_TRUE(RegisterRoutes(env, mux));
  EXPECT_GE(env.routes.size(), 80u);
  struct Case {
    const char* method;
    const char* path;
    Access access;
    Drain drain;
    Body::Kind kind;
    bool own_timeout;
    Charge charge;
  } cases[] = {
      {"GET", "/api/health", kOpen, kKeepsServing, Body::kWhole, false, kCharged},
      {"POST", "/api/v1/workspace/upload", kSession, kKeepsServing, Body::kStreamed, false,
       kCharged},
      {"POST", "/api/v1/files", kSession, kKeepsServing, Body::kStreamed, false, kCharged},
      {"POST", "/api/v1/skills", kSession, kKeepsServing, Body::kStreamed, false, kCharged},
      {"POST", "/api/v1/chat/stream", kSession, kDrains, Body::kWhole, true, kCharged},
      {"POST", "/api/v1/channels/ops/inbound", kOpen, kDrains, Body::kWhole, false, kCharged},
      {"GET", "/settings", kOpen, kKeepsServing, Body::kWhole, false, kUncharged},
      {"HEAD", "/assets/app.js", kOpen, kKeepsServing, Body::kWhole, false, kUncharged},
      {"GET", "/api/v1/nothing", kOpen, kKeepsServing, Body::kWhole, false, kCharged},
  };
  for (const Case& c : cases) {
    httpserver::Request r(c.method, c.path);
    int index = env.routes.Find(mux, r);
    EXPECT_GE(index, 0) << c.method << " " << c.path;
    const RouteColumns& row = env.routes.At(index);
    EXPECT_EQ(row.access, c.access) << c.method << " " << c.path;
    EXPECT_EQ(row.drain, c.drain) << c.method << " " << c.path;
    EXPECT_EQ(row.body.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(row.body.own_timeout, c.own_timeout) << c.method << " " << c.path;
    EXPECT_EQ(row.charge, c.charge) << c.method << " " << c.path;
  }
  // The market listing, never the detail of a skill named "market"; the
  // removal of that skill for another method.
  httpserver::Request market("GET", "/api/v1/skills/market");
  httpserver::Request remove("DELETE", "/api/v1/skills/market");
  EXPECT_NE(env.routes.Find(mux, market), env.routes.Find(mux, remove));
  EXPECT_GE(env.routes.Find(mux, remove), 0);
  // What the router answers itself: a path to clean, a method with no route
  // (an upload route by a path its own rule once matched apart), a trailing
  // slash no route has.
  for (auto [method, path] : {std::pair{"GET", "//api/health"},
                              {"PUT", "/api/v1/workspace/upload"},
                              {"POST", "/api/v1/workspace/upload/"}}) {
    httpserver::Request r(method, path);
    EXPECT_EQ(env.routes.Find(mux, r), -1) << method << " " << path;
    const RouteColumns& none = env.routes.At(-1);
    EXPECT_EQ(none.access, kOpen);
    EXPECT_EQ(none.body.kind, Body::kWhole);
    EXPECT_EQ(none.body.cap, 0);
    EXPECT_EQ(none.runs, kOnWorker);
    EXPECT_EQ(none.charge, kCharged);
  }
}

// Every route that reads a body names its cap in the table, and a body
// declared larger is refused at once by its handler: no byte of it is
// awaited, and the connection closes after the answer.
TEST_F(ServerTest, ABodyDeclaredOverItsRoutesCapIsRefusedBeforeItIsRead) {
  Start();
  const std::string token = Login(Device());
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  int capped = 0;
  for (const Route& rt : AllRoutes(Areas{})) {
    if (rt.body.cap <= 0) continue;
    ++capped;
    std::string path = std::string(rt.pattern);
    for (size_t open; (open = path.find('{')) != std::string::npos;) {
      path.replace(open, path.find('}', open) - open + 1, "x");
    }
    httpserver::testing::Client c(port);
    ASSERT_TRUE(
        c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                           "{}\r\nContent-Length: {}\r\n\r\n",
                           rt.method, path, token, rt.body.cap + 1)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << path;
    // The route's own answer (without its service wired, mostly "not
    // available"), not the server's time-out for a body that never came.
    EXPECT_NE(r->status, 408) << rt.method << " " << path;
    EXPECT_TRUE(json::Parse(r->body).has_value()) << rt.method << " " << path << ": " << r->body;
    EXPECT_TRUE(c.WaitClosed()) << path;
  }
  EXPECT_GE(capped, 25);
  // A route that reads no body, and a path with no route, take a small one.
  for (const char* path : {"/api/v1/mcp/bridge", "/api/v1/nowhere"}) {
    httpserver::testing::Client c(port);
    ASSERT_TRUE(c.Send(fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: "
        "{}\r\n\r\n",
        path, token, kUnreadBodyCap + 1)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_NE(r->status, 408) << path;
    EXPECT_TRUE(c.WaitClosed()) << path;
  }
}

// A route that needs a session answers a request without a valid one at its
// header: the body it declares is never awaited (it never comes here), the
// answer is the session check's own, and the connection closes. A route
// open to all waits for its body as before.
TEST_F(ServerTest, EveryRouteThatNeedsASessionRefusesAtTheHeader) {
  Start();
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  struct Who {
    const char* auth;
    const char* error;
  };
  const Who strangers[] = {{"", "missing authentication token"},
                           {"Authorization: Bearer forged\r\n", "invalid or expired session"}};
  int checked = 0;
  for (const Route& rt : AllRoutes(Areas{})) {
    if (rt.access != kSession) continue;
    std::string path = std::string(rt.pattern);
    for (size_t open; (open = path.find('{')) != std::string::npos;) {
      path.replace(open, path.find('}', open) - open + 1, "x");
    }
    if (path.ends_with("/")) path += "x";
    for (const Who& who : strangers) {
      // Spread over addresses: the rate limiter's burst is per client.
      const std::string from = fmt::format("127.0.2.{}", 1 + checked / 50);
      httpserver::testing::Client c(port, from.c_str());
      ASSERT_TRUE(
          c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: "
                             "1000\r\n\r\n",
                             rt.method, path, who.auth)));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r) << rt.method << " " << path;
      EXPECT_EQ(r->status, 401) << rt.method << " " << path;
      auto body = json::Parse(r->body);
      ASSERT_TRUE(body) << r->body;
      EXPECT_EQ(body->value("error", ""), who.error) << rt.method << " " << path;
      EXPECT_TRUE(c.WaitClosed()) << rt.method << " " << path;
      ++checked;
    }
  }
  EXPECT_GE(checked, 100);
  httpserver::testing::Client open(port);
  ASSERT_TRUE(
      open.Send("POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                "application/json\r\nContent-Length: 2\r\n\r\n{"));
  ASSERT_TRUE(open.Send("}"));
  auto asked = open.ReadResponse();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 200) << asked->body;
}

// Requests answered on the I/O thread and on workers draw on one bucket per
// client, and the Host check and byte ranges hold on both. The console's own
// files take no token.
TEST_F(ServerTest, LoopAndWorkerRoutesShareTheLimiterAndChecks) {
  cfg_.rate_limit_per_second = 1e-6;  // no refill during the test
  cfg_.rate_limit_burst = 3;
  Start();
  auto health = Do("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Body(health)["status"], "ok");
  // Refused before the limiter: no token taken.
  EXPECT_EQ(Do("GET", "/api/health", "", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(Do("GET", "/metrics").status, 200);
  auto part = Do("GET", "/", "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, EmbeddedConsoleFile("index.html").substr(0, 4));
  EXPECT_EQ(Do("GET", "/api/v1/status").status, 401);  // the third token, on a worker
  for (const char* path : {"/api/health", "/metrics", "/api/v1/status"}) {
    auto refused = Do("GET", path);
    EXPECT_EQ(refused.status, 429) << path;
    EXPECT_EQ(refused.body, "{\"error\":\"rate limit exceeded\"}\n") << path;
  }
  EXPECT_EQ(Do("GET", "/", "", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(Do("GET", "/", "", {{"Range", "bytes=0-3"}}).status, 206);
}

// One browser's tabs share one address: reloading them loads the page and
// every file of the console again and again, far past the burst, and none of
// it is refused, while the API calls of the same address are limited as ever.
TEST_F(ServerTest, TheConsoleLoadingItselfIsNeverRefusedAndTheAPIStaysLimited) {
  cfg_.rate_limit_per_second = 1e-6;  // no refill during the test
  cfg_.rate_limit_burst = 10;
  Start();
  std::vector<std::string> paths = {"/", "/chat", "/memory", "/governance", "/settings"};
  for (size_t i = 0; i < embedded::kConsoleFilesCount; ++i) {
    const char* name = embedded::kConsoleFiles[i].name;
    // The index page is loaded as "/" (its own name redirects there).
    if (name != nullptr && name != std::string_view("index.html")) {
      paths.push_back(std::string("/") + name);
    }
  }
  int loads = 0;
  while (loads < 5 * cfg_.rate_limit_burst) {
    for (const std::string& path : paths) {
      ASSERT_EQ(Do("GET", path).status, 200) << path << " after " << loads << " loads";
      ++loads;
    }
  }
  for (int i = 0; i < cfg_.rate_limit_burst; ++i) {
    ASSERT_EQ(Do("GET", "/api/health").status, 200) << i;
  }
  for (const char* path : {"/api/health", "/metrics", "/api/v1/status", "/ws", "/api/v1/nothing"}) {
    auto refused = Do("GET", path);
    EXPECT_EQ(refused.status, 429) << path;
    EXPECT_EQ(refused.body, "{\"error\":\"rate limit exceeded\"}\n") << path;
  }
  EXPECT_EQ(Do("GET", "/settings").status, 200);
}

TEST(LoopbackHostTest, NamesAndAddresses) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:5000", true},
      {"127.0.0.1", true},
      {"127.255.0.9:80", true},
      {"[::1]", true},
      {"[::1]:5000", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"::1", true},
      {"128.0.0.1", false},
      {"0.0.0.0:5000", false},
      {"[::]:5000", false},
      {"[::1]x", false},
      {"", false},
      {"127.1", false},
      {"localhost.", false},
      {"a.localhost", false},
      {"192.168.1.2:5000", false},
      {"[::ffff:127.0.0.1]", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsLoopbackHost(tc.host), tc.want) << tc.host;
  // A host holding a NUL names no address: read up to the NUL it would.
  for (std::string_view host :
       {std::string_view("127.0.0.1\0.evil", 15), std::string_view("localhost\0", 10),
        std::string_view("[::1\0]:80", 9), std::string_view("::1\0", 4)}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << text::Quote(host);
  }
}

// Off loopback the Host check is not applied, and an empty whitelist refuses
// every device instead of admitting all.
TEST_F(ServerTest, BeyondLoopbackUnknownDevicesAreRefused) {
  cfg_.addr = "192.0.2.10:5000";  // never listened on
  auto s = New(cfg_);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(log_->Text().find("device logins are refused until auth.known_devices"),
            std::string::npos);
  Device d;
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    httpserver::Request r(method, target, body);
    r.set_remote_addr("192.0.2.77:4000");
    r.headers().Set("Host", "talven.lan:5000");
    auto rec = std::make_unique<httpserver::ResponseRecorder>();
    (*s)->ServeHTTP(*rec, r);
    return rec;
  };
  auto ch = call("POST", "/api/v1/auth/challenge", "{}");
  ASSERT_EQ(ch->code(), 200) << ch->body();
  json::Map c = *json::Parse(ch->body());
  std::string nonce = c["nonce"], ts = c["timestamp"];
  json::Map v;
  v["nonce"] = nonce;
  v["signature"] = d.Sign(nonce + ts);
  v["device_id"] = "";
  v["public_key"] = d.PublicKeyHex();
  auto refused = call("POST", "/api/v1/auth/verify", json::Marshal(v));
  EXPECT_EQ(refused->code(), 401);
  EXPECT_EQ((*json::Parse(refused->body()))["error"], "device public key not allowed");

  ASSERT_TRUE(authenticator_->RegisterDevice(d.PublicKeyHex()).has_value());
  ch = call("POST", "/api/v1/auth/challenge", "{}");
  c = *json::Parse(ch->body());
  nonce = c["nonce"];
  ts = c["timestamp"];
  v["nonce"] = nonce;
  v["signature"] = d.Sign(nonce + ts);
  auto ok = call("POST", "/api/v1/auth/verify", json::Marshal(v));
  EXPECT_EQ(ok->code(), 200) << ok->body();
}

TEST_F(ServerTest, ShutdownEndsStartWithServerClosed) {
  auto s = New(cfg_);
  ASSERT_TRUE(s.has_value());
  server_ = std::move(*s);
  ASSERT_TRUE(server_->Listen().has_value());
  Status served;
  serve_ = std::thread([&] { served = server_->Start(); });
  base_ = "http://" + server_->Addr();
  client_ = std::make_unique<httpclient::Client>();
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  client_.reset();
  EXPECT_TRUE(server_->Shutdown(Context::Background()).has_value());
  serve_.join();
  ASSERT_FALSE(served.has_value());
  EXPECT_NE(log_->Text().find("\"msg\":\"gateway starting\""), std::string::npos);
  EXPECT_NE(log_->Text().find("\"msg\":\"gateway shutting down\""), std::string::npos);
}

}  // namespace
}  // namespace talven::gateway
