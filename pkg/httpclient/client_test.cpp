#include "pkg/httpclient/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "internal/testutil/http_peer.h"
#include "pkg/httpclient/url.h"

namespace talven::httpclient {
namespace {

using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerResponse;
using namespace std::chrono_literals;

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

PeerResponse Redirect(int status, const std::string& location) {
  PeerResponse r = PeerResponse::Text(status, "moved");
  r.headers.emplace_back("Location", location);
  return r;
}

TEST(ClientTest, DoSendsOnlyWhatTheCallerSetAndReadsTheAnswer) {
  HttpPeer peer;
  PeerResponse answer = PeerResponse::JSON(201, R"({"ok":true})");
  answer.headers.emplace_back("X-Trace", "abc");
  peer.Push(answer);
  Client client;
  Request req;
  req.method = "POST";
  req.url = peer.URL() + "/v1/items?x=1";
  req.body = std::string(1 << 20, 'b') + "end";  // large enough for curl's 100-continue habit
  req.headers.Set("Authorization", "Bearer k");

  auto resp = client.Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->headers.Get("x-trace"), "abc");
  EXPECT_EQ(resp->url, req.url);

  auto got = peer.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/items");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].body, req.body);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer k");
  for (const char* absent : {"Content-Type", "Accept", "Expect", "User-Agent"}) {
    EXPECT_FALSE(got[0].HasHeader(absent)) << absent;
  }
}

// A URL holding a NUL byte (an address read from JSON as "\u0000") names
// no address: the library would read it only up to the NUL and call there.
TEST(ClientTest, AURLHoldingANulIsRefusedBeforeAnyCall) {
  HttpPeer peer;
  peer.SetHandler([](const auto&) { return PeerResponse::Text(200, "reached"); });
  Client client;
  const std::string nul(1, '\0');
  for (const std::string& url : {peer.URL() + nul + ".evil.example/v1",
                                 peer.URL() + "/v1" + nul + "/../admin", peer.URL() + nul}) {
    auto resp = client.Do(Context(), Request{.url = url, .direct = true});
    ASSERT_FALSE(resp.has_value()) << "status " << resp->status;
    EXPECT_NE(resp.error().message().find("NUL"), std::string::npos) << resp.error().message();
    auto parts = ParseURL(url);
    ASSERT_FALSE(parts.has_value()) << parts->host;
    EXPECT_NE(parts.error().message().find("holds a NUL byte"), std::string::npos);
  }
  EXPECT_EQ(peer.RequestCount(), 0u);
}

TEST(ClientTest, ConsecutiveCallsReuseOneConnection) {
  HttpPeer peer;
  peer.SetHandler([](const auto&) { return PeerResponse::Text(200, "hi"); });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context(), Get(peer.URL() + "/x"));
    ASSERT_TRUE(resp) << resp.error().message();
  }
  EXPECT_EQ(peer.Connections(), 1u);
  EXPECT_EQ(client.IdleConnections(), 1u);
}

TEST(ClientTest, ByteCapCountsChunkedBodies) {
  HttpPeer peer;
  PeerResponse chunked;
  chunked.pieces = {PeerPiece{.data = "0123456789"}, PeerPiece{.data = "abcdefghij"}};
  peer.SetHandler([&](const auto&) { return chunked; });
  Client client;

  Request req = Get(peer.URL());
  req.max_body_bytes = 15;
  auto over = client.Do(Context(), req);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrBodyTooLarge)) << over.error().message();

  req.truncate_body = true;
  auto cut = client.Do(Context(), req);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->body, "0123456789abcde");
  EXPECT_TRUE(cut->truncated);

  req.max_body_bytes = 20;  // exactly the body: no cut
  auto whole = client.Do(Context(), req);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 20u);
}

TEST(ClientTest, CancellingTheContextEndsAWaitingCall) {
  HttpPeer peer;
  PeerResponse held;
  held.hold_head = true;
  peer.Push(held);
  Client client;
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    peer.WaitRequests(1);
    cancel();
  });
  auto resp = client.Do(ctx, Get(peer.URL() + "/slow"));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().message();
  EXPECT_NE(resp.error().message().find("Get \"http://127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(peer.WaitClosedByClient(1));
}

TEST(ClientTest, ErrorTextsHideTheCredentialsOfTheURL) {
  HttpPeer peer;
  PeerResponse held;
  held.hold_head = true;
  peer.Push(held);
  Client client;
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(50));
  std::string url =
      "http://u:s3cretpw@127.0.0.1:" + std::to_string(peer.port()) + "/x?token=t0ken42&page=2";
  auto resp = client.Do(ctx, Get(url));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("Get \"http://127.0.0.1:" + std::to_string(peer.port()) +
                                        "/x?token=****&page=2\""),
            std::string::npos)
      << resp.error().message();
  EXPECT_EQ(resp.error().message().find("s3cretpw"), std::string::npos);
  cancel();
}

TEST(ClientTest, TimeLimitsEachEndTheCallWithTheirOwnError) {
  PeerResponse no_head;
  no_head.hold_head = true;
  PeerResponse stalled_body;
  stalled_body.pieces = {PeerPiece{.data = "first"}, PeerPiece{.data = "never", .hold = true}};
  Client client;

  struct Case {
    const char* name;
    PeerResponse answer;
    Duration header, idle, total;
    Error want;
  } cases[] = {
      {"header", no_head, 50ms, 0ms, 0ms, ErrHeaderTimeout},
      {"idle", stalled_body, 0ms, 50ms, 0ms, ErrIdleTimeout},
      {"total", stalled_body, 0ms, 0ms, 50ms, ErrTimeout},
  };
  for (auto& c : cases) {
    // A peer per case: an abandoned request of the case before, read late on
    // a loaded machine, would otherwise take this case's answer.
    HttpPeer peer;
    peer.Push(c.answer);
    Request req = Get(peer.URL());
    req.header_timeout = c.header;
    req.idle_timeout = c.idle;
    req.timeout = c.total;
    auto resp = client.Do(Context(), req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(Is(resp.error(), c.want)) << c.name << ": " << resp.error().message();
  }
}

// The deadline has to pass while the stream stalls, after its first line. A
// busy machine may bring that line later than a short deadline: such a call
// shows only the deadline ending the wait for the answer, and is made again
// with a deadline twice as long.
TEST(ClientTest, ContextDeadlineEndsAStalledStream) {
  HttpPeer peer;
  Client client;
  for (Duration deadline = 50ms;; deadline *= 2) {
    ASSERT_LE(deadline, 5s) << "the first line never came before the deadline";
    PeerResponse stalled;
    stalled.pieces = {PeerPiece{.data = "a\n"}, PeerPiece{.data = "b\n", .hold = true}};
    peer.Push(stalled);
    auto [ctx, cancel] = Context::WithTimeout(Context(), deadline);
    std::vector<std::string> lines;
    auto resp = client.StreamLines(ctx, Get(peer.URL()), nullptr, [&](std::string_view l) {
      lines.emplace_back(l);
      return OK();
    });
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().message();
    if (lines.empty()) continue;
    EXPECT_EQ(lines, std::vector<std::string>{"a"});
    break;
  }
}

TEST(ClientTest, RedirectsAreFollowedAndMethodsRewrittenAsBrowsersDo) {
  HttpPeer peer;
  Client client;
  struct Case {
    int status;
    const char* method;
    const char* want_method;
    bool want_body;
  } cases[] = {
      {302, "GET", "GET", false},  {303, "POST", "GET", false}, {301, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  for (const auto& c : cases) {
    peer.Push(Redirect(c.status, "/next?q=1"));
    peer.Push(PeerResponse::Text(200, "landed"));
    size_t before = peer.RequestCount();
    Request req = Get(peer.URL() + "/start");
    req.method = c.method;
    if (std::string(c.method) != "GET") {
      req.body = "payload";
      req.headers.Set("Content-Type", "text/plain");
    }
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "landed");
    EXPECT_EQ(resp->url, peer.URL() + "/next?q=1");
    auto got = peer.Requests();
    ASSERT_EQ(got.size(), before + 2);
    const auto& second = got.back();
    EXPECT_EQ(second.method, c.want_method) << c.status;
    EXPECT_EQ(second.body, c.want_body ? "payload" : "") << c.status;
    EXPECT_EQ(second.HasHeader("Content-Type"), c.want_body) << c.status;
  }
}

TEST(ClientTest, BearerKeyNeverFollowsARedirectToAnotherOrigin) {
  HttpPeer first, other;
  Client client;
  // Same origin: the key goes along.
  first.Push(Redirect(302, "/same"));
  first.Push(PeerResponse::Text(200, "ok"));
  Request req = Get(first.URL() + "/a");
  req.headers.Set("Authorization", "Bearer secret");
  req.headers.Set("Cookie", "c=1");
  ASSERT_TRUE(client.Do(Context(), req));
  EXPECT_EQ(first.Requests().back().Header("Authorization"), "Bearer secret");

  // Another origin (another port), and then back again: dropped from there on.
  first.Push(Redirect(302, other.URL() + "/elsewhere"));
  other.Push(Redirect(302, first.URL() + "/back"));
  first.Push(PeerResponse::Text(200, "ok"));
  auto resp = client.Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].HasHeader("Authorization"));
  EXPECT_FALSE(there[0].HasHeader("Cookie"));
  EXPECT_FALSE(first.Requests().back().HasHeader("Authorization"));
}

TEST(ClientTest, RedirectLimitsAndSchemes) {
  HttpPeer peer;
  Client client;
  peer.SetHandler([](const auto& r) { return Redirect(302, r.path + "x"); });

  Request req = Get(peer.URL() + "/");
  req.max_redirects = 3;
  auto loop = client.Do(Context(), req);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(Is(loop.error(), ErrTooManyRedirects)) << loop.error().message();
  EXPECT_EQ(peer.RequestCount(), 4u);

  req.max_redirects = 0;
  auto raw = client.Do(Context(), req);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);

  peer.SetHandler([](const auto&) { return Redirect(302, "file:///etc/passwd"); });
  req.max_redirects = 5;
  EXPECT_FALSE(client.Do(Context(), req));

  for (const char* bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "/relative", ""}) {
    auto r = client.Do(Context(), Get(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrBadRequest)) << bad << ": " << r.error().message();
  }
}

TEST(ClientTest, VettingHookRefusesAddressesAndKeepsItsReason) {
  HttpPeer peer;
  Client client;
  const Error no_loopback = Error::New("loopback is not allowed");
  std::vector<DialTarget> seen;
  Request req = Get(peer.URL() + "/x");
  req.vet = [&](const DialTarget& t) -> Status {
    seen.push_back(t);
    return Fail(no_loopback);
  };
  auto resp = client.Do(Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrAddressRefused)) << resp.error().message();
  EXPECT_TRUE(Is(resp.error(), no_loopback));
  EXPECT_NE(resp.error().message().find("loopback is not allowed"), std::string::npos);
  EXPECT_EQ(peer.RequestCount(), 0u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].ip, "127.0.0.1");
  EXPECT_EQ(seen[0].port, peer.port());

  // An accepting hook lets the call through, on a fresh connection each time.
  req.vet = [](const DialTarget&) { return OK(); };
  peer.SetHandler([](const auto&) { return PeerResponse::Text(200, "ok"); });
  ASSERT_TRUE(client.Do(Context(), req));
  ASSERT_TRUE(client.Do(Context(), req));
  EXPECT_EQ(peer.Connections(), 2u);
}

TEST(ClientTest, DirectRequestsIgnoreTheProxyOfTheEnvironment) {
  HttpPeer target, proxy;
  target.SetHandler([](const auto&) { return PeerResponse::Text(200, "target"); });
  proxy.SetHandler([](const auto&) { return PeerResponse::Text(200, "proxy"); });
  const char* saved_no_proxy = std::getenv("no_proxy");
  std::string saved = saved_no_proxy ? saved_no_proxy : "";
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  setenv("http_proxy", proxy.URL().c_str(), 1);
  Client client;
  Request req = Get(target.URL() + "/p");
  auto via_env = client.Do(Context(), req);
  req.direct = true;
  auto direct = client.Do(Context(), req);
  unsetenv("http_proxy");
  if (saved_no_proxy) setenv("no_proxy", saved.c_str(), 1);

  ASSERT_TRUE(via_env && direct);
  EXPECT_EQ(via_env->body, "proxy");
  EXPECT_EQ(direct->body, "target");
}

TEST(ClientTest, StreamLinesDeliversLinesAcrossPieces) {
  HttpPeer peer;
  PeerResponse r;
  r.pieces = {PeerPiece{.data = "data: one\r\n\r"}, PeerPiece{.data = "\ndata: tw"},
              PeerPiece{.data = "o\n: comment\nlast"}};
  peer.Push(r);
  Client client;
  int status = 0;
  std::vector<std::string> lines;
  auto resp = client.StreamLines(
      Context(), Get(peer.URL()),
      [&](const Response& head) {
        status = head.status;
        return OK();
      },
      [&](std::string_view l) {
        lines.emplace_back(l);
        return OK();
      });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "", "data: two", ": comment", "last"}));
}

TEST(ClientTest, CallbacksEndTheStreamAndReleaseTheConnection) {
  HttpPeer peer;
  PeerResponse open;
  open.pieces = {PeerPiece{.data = "a\nb\n"}, PeerPiece{.data = "c\n", .hold = true}};
  Client client;
  const Error mine = Error::New("caller gave up");

  peer.Push(open);
  int calls = 0;
  auto failed = client.StreamLines(Context(), Get(peer.URL()), nullptr, [&](std::string_view) {
    ++calls;
    return Status(Fail(mine));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(mine)) << failed.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(peer.WaitClosedByClient(1));

  peer.Push(open);
  std::vector<std::string> lines;
  auto stopped = client.StreamLines(Context(), Get(peer.URL()), nullptr, [&](std::string_view l) {
    lines.emplace_back(l);
    return l == "b" ? Status(Fail(ErrStop)) : OK();
  });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(peer.WaitClosedByClient(2));
}

// The caller's handlers run inside libcurl: what one throws (a library
// reading the peer's bytes) ends that call with the reason, never unwinds
// through libcurl, and the client goes on serving.
TEST(ClientTest, AThrowingHandlerEndsItsCallWithTheReason) {
  HttpPeer peer;
  peer.SetHandler([](const auto&) { return PeerResponse::Text(200, "a\nb\n"); });
  Client client;
  const auto boom = []() -> Status { throw std::length_error("field value too large"); };
  struct Case {
    std::string name;
    std::function<Status(const DialTarget&)> vet;
    std::function<Status(const Response&)> on_head;
    std::function<Status(std::string_view)> on_line;
  } cases[] = {
      {"vet", [&](const DialTarget&) { return boom(); }, nullptr, nullptr},
      {"head", nullptr, [&](const Response&) { return boom(); }, nullptr},
      {"body", nullptr, nullptr, [&](std::string_view) { return boom(); }},
  };
  for (const Case& c : cases) {
    Request req = Get(peer.URL() + "/x");
    req.vet = c.vet;
    auto line = c.on_line ? c.on_line : [](std::string_view) { return OK(); };
    Result<Response> resp = Fail(Error::New("not called"));
    EXPECT_NO_THROW(resp = client.StreamLines(Context(), req, c.on_head, line)) << c.name;
    ASSERT_FALSE(resp) << c.name;
    EXPECT_NE(resp.error().message().find("failed: field value too large"), std::string::npos)
        << c.name << ": " << resp.error().message();
    auto after = client.Do(Context(), Get(peer.URL() + "/y"));
    ASSERT_TRUE(after) << c.name << ": " << after.error().message();
    EXPECT_EQ(after->body, "a\nb\n") << c.name;
  }
}

TEST(ClientTest, DrainedStreamsKeepTheirConnectionWhenTheBodyEndsSoon) {
  HttpPeer peer;
  Client client;
  std::vector<std::string> lines;
  auto upto_end = [&](std::string_view l) {
    lines.emplace_back(l);
    return l == "end" ? Status(Fail(ErrDrain)) : OK();
  };
  PeerResponse soon;
  soon.pieces = {PeerPiece{.data = "a\nend\nignored\n"}, PeerPiece{.data = "tail\n"}};
  for (int i = 0; i < 3; ++i) {
    peer.Push(soon);
    lines.clear();
    auto resp = client.StreamLines(Context(), Get(peer.URL()), nullptr, upto_end);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "end"}));
  }
  EXPECT_EQ(peer.Connections(), 1u);
  EXPECT_EQ(client.IdleConnections(), 1u);

  // A body that stays open, or runs on too long, costs only its connection;
  // the call still succeeds, whatever the request's idle limit says.
  PeerResponse held = soon;
  held.pieces.back().hold = true;
  PeerResponse endless;
  endless.pieces = {PeerPiece{.data = "end\n" + std::string(200 * 1024, 'x')}};
  Request req = Get(peer.URL());
  req.idle_timeout = 150ms;  // shorter than the drain wait, long enough for a loaded machine
  size_t closed = 0;
  for (const PeerResponse& r : {held, endless}) {
    peer.Push(r);
    lines.clear();
    auto resp = client.StreamLines(Context(), req, nullptr, upto_end);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(lines.back(), "end");
    EXPECT_TRUE(peer.WaitClosedByClient(++closed));
  }
}

}  // namespace
}  // namespace talven::httpclient
