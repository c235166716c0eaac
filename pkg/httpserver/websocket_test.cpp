#include "pkg/httpserver/websocket.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/base/queue.h"
#include "pkg/httpserver/errors.h"
#include "pkg/httpserver/response.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::httpserver {
namespace {

using testing::TestServer;
using testing::WsClient;

constexpr int kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10, kContinuation = 0;

std::string CloseFrame(int code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason);
  return p;
}

int CodeOf(const std::string& close_payload) {
  return (static_cast<unsigned char>(close_payload[0]) << 8) |
         static_cast<unsigned char>(close_payload[1]);
}

// What the server-side session saw, for the test to inspect, and a way to
// reach the session's connection from the test thread.
struct Seen {
  BoundedQueue<std::string> events{64};
  BoundedQueue<WebSocket*> conns{8};
  std::promise<void> may_end;  // a session ends only after this when hold_end
  bool hold_end = false;
};

// An echo session driven by the client's messages:
//   "ping-me"   the server pings with payload "p"
//   "close-me"  the server closes with 1001 "server shutting down"
//   "limit"     later messages may hold at most 10 bytes
//   "deadline"  the next read must end within 100 ms
//   "burst"     four threads send 50 messages each at once
// Every other message is echoed with its type. The session ends on the first
// failed Receive and reports "end <close code> <timeout?>".
Handler EchoSession(Seen& seen) {
  return [&seen](ResponseWriter& w, Request& r) {
    auto ws = w.UpgradeWebSocket(r, WebSocketOptions{});
    if (!ws) {
      seen.events.TryPush("upgrade failed: " + ws.error().message());
      return;
    }
    WebSocket& conn = **ws;
    seen.conns.TryPush(&conn);
    conn.SetPongHandler(
        [&seen](std::string_view p) { seen.events.TryPush("pong " + std::string(p)); });
    for (;;) {
      auto m = conn.Receive();
      if (!m) {
        seen.events.TryPush(fmt::format("end {} {}", conn.close_code(),
                                        Is(m.error(), ErrTimeout) ? "timeout" : "closed"));
        if (seen.hold_end) (void)seen.may_end.get_future().wait_for(testing::kWaitCeiling);
        return;
      }
      if (m->data == "ping-me") {
        EXPECT_TRUE(conn.Ping("p", SteadyClock::now() + seconds(5)));
      } else if (m->data == "close-me") {
        EXPECT_TRUE(
            conn.Close(kCloseGoingAway, "server shutting down", SteadyClock::now() + seconds(5)));
      } else if (m->data == "limit") {
        conn.SetReadLimit(10);
      } else if (m->data == "deadline") {
        conn.SetReadDeadline(SteadyClock::now() + milliseconds(100));
      } else if (m->data == "burst") {
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
          senders.emplace_back([&conn, t] {
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(conn.SendText(fmt::format("{}-{}", t, i)));
          });
        }
        for (auto& s : senders) s.join();
      } else {
        EXPECT_TRUE(conn.Send(m->type, m->data));
      }
    }
  };
}

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() : srv_(EchoSession(seen_)) {}

  std::unique_ptr<WsClient> Connect() {
    auto c = std::make_unique<WsClient>(srv_.port());
    auto r = c->Handshake("/ws");
    EXPECT_TRUE(r && r->status == 101);
    return c;
  }
  std::string NextEvent() { return seen_.events.Pop().value_or("<closed>"); }

  Seen seen_;
  TestServer srv_;
};

TEST_F(WebSocketTest, EchoesTextBinaryLargeAndFragmentedMessages) {
  auto c = Connect();
  std::string large(70000, 'z');
  ASSERT_TRUE(c->SendFrame(kText, "hello"));
  ASSERT_TRUE(c->SendFrame(kBinary, std::string("\x00\x01\x02", 3)));
  ASSERT_TRUE(c->SendFrame(kText, large));
  ASSERT_TRUE(c->SendFrame(kText, "frag", /*fin=*/false));
  ASSERT_TRUE(c->SendFrame(kContinuation, "mented"));
  struct Want {
    int opcode;
    std::string payload;
  };
  for (const Want& want : {Want{kText, "hello"}, Want{kBinary, std::string("\x00\x01\x02", 3)},
                           Want{kText, large}, Want{kText, "fragmented"}}) {
    auto f = c->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, want.opcode);
    EXPECT_EQ(f->payload, want.payload);
  }
}

TEST_F(WebSocketTest, AnswersPingsAndReportsPongs) {
  auto c = Connect();
  ASSERT_TRUE(c->SendFrame(kPing, "are you there"));
  auto pong = c->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "are you there");

  ASSERT_TRUE(c->SendFrame(kText, "ping-me"));
  auto ping = c->ReadFrame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, kPing);
  EXPECT_EQ(ping->payload, "p");
  ASSERT_TRUE(c->SendFrame(kPong, "p"));
  EXPECT_EQ(NextEvent(), "pong p");
}

TEST_F(WebSocketTest, ServerCloseSendsCodeAndReason) {
  auto c = Connect();
  ASSERT_TRUE(c->SendFrame(kText, "close-me"));
  auto f = c->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(CodeOf(f->payload), 1001);
  EXPECT_EQ(f->payload.substr(2), "server shutting down");
  ASSERT_TRUE(c->SendFrame(kClose, CloseFrame(1001, "")));
  EXPECT_TRUE(c->raw().WaitClosed());
  EXPECT_EQ(NextEvent(), "end 1001 closed");
}

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsAPendingReceive) {
  seen_.hold_end = true;
  auto c = Connect();
  WebSocket* conn = *seen_.conns.Pop();
  std::promise<Status> closed;
  std::thread closer([&] {
    closed.set_value(
        conn->Close(kCloseGoingAway, "server shutting down", SteadyClock::now() + seconds(10)));
  });
  auto f = c->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(CodeOf(f->payload), 1001);
  ASSERT_TRUE(c->SendFrame(kClose, CloseFrame(1001, "")));
  auto closed_status = testing::WithinCeiling(closed.get_future());
  ASSERT_TRUE(closed_status);
  EXPECT_TRUE(*closed_status);
  closer.join();
  EXPECT_EQ(NextEvent(), "end 1001 closed");
  seen_.may_end.set_value();
  EXPECT_TRUE(c->raw().WaitClosed());
}

TEST_F(WebSocketTest, ClientCloseEndsReceiveWithItsCode) {
  auto c = Connect();
  ASSERT_TRUE(c->SendFrame(kClose, CloseFrame(4000, "bye")));
  auto f = c->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(CodeOf(f->payload), 4000);
  EXPECT_EQ(NextEvent(), "end 4000 closed");
}

TEST_F(WebSocketTest, OversizedMessageClosesWith1009) {
  auto c = Connect();
  ASSERT_TRUE(c->SendFrame(kText, "limit"));
  ASSERT_TRUE(c->SendFrame(kText, std::string(20, 'x')));
  auto f = c->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(CodeOf(f->payload), 1009);
  EXPECT_EQ(NextEvent(), "end 0 closed");
}

TEST_F(WebSocketTest, ReadDeadlineEndsTheSession) {
  auto c = Connect();
  ASSERT_TRUE(c->SendFrame(kText, "deadline"));
  EXPECT_EQ(NextEvent(), "end 0 timeout");
  EXPECT_TRUE(c->raw().WaitClosed());
}

TEST_F(WebSocketTest, SendIsSafeFromManyThreads) {
  auto c = Connect();
  ASSERT_TRUE(c->SendFrame(kText, "burst"));
  std::map<int, int> next;  // per sender, messages arrive in its own order
  for (int i = 0; i < 200; ++i) {
    auto f = c->ReadFrame();
    ASSERT_TRUE(f);
    int t = 0, k = 0;
    ASSERT_EQ(std::sscanf(f->payload.c_str(), "%d-%d", &t, &k), 2) << f->payload;
    EXPECT_EQ(k, next[t]++);
  }
}

TEST_F(WebSocketTest, RefusesForeignOriginsAndBadHandshakes) {
  struct Case {
    std::string extra;
    int status;
  };
  for (const Case& tc :
       {Case{"Origin: http://evil.example\r\n", 403}, Case{"Origin: http://127.0.0.1\r\n", 101}}) {
    WsClient c(srv_.port());
    auto r = c.Handshake("/ws", tc.extra);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.extra;
  }
  testing::Client raw(srv_.port());
  ASSERT_TRUE(
      raw.Send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n"));
  auto r = raw.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(WebSocketTest, ShutdownDoesNotWaitForWebSocketsAndCloseEndsThem) {
  auto c = Connect();
  ASSERT_TRUE(c->SendFrame(kText, "hi"));
  ASSERT_TRUE(c->ReadFrame());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(30));
  EXPECT_TRUE(srv_.server().Shutdown(ctx));
  srv_.server().Close();
  EXPECT_TRUE(c->raw().WaitClosed());
  EXPECT_EQ(NextEvent(), "end 0 closed");
}

// A WebSocket holds a connection place for its life, as the connection it
// was did: at max_connections a new client makes room by closing an idle
// connection, never a WebSocket, and with only WebSockets open a plain
// request waits until one closes, and is served then.
TEST(WebSocketPlaces, AtTheConnectionLimitAPlainRequestWaitsForAWebSocketToClose) {
  Options o;
  o.max_connections = 2;
  std::atomic<bool> closing{false};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() != "/ws") return (void)w.Write(closing.load() ? "after" : "before");
        auto ws = w.UpgradeWebSocket(r, WebSocketOptions{});
        if (!ws) return;
        while ((*ws)->Receive()) {
        }
      },
      o);
  auto get = [](testing::Client& c) {
    EXPECT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadResponse();
    return r ? r->body : "";
  };
  std::vector<std::unique_ptr<WsClient>> sockets;
  auto open_socket = [&] {
    sockets.push_back(std::make_unique<WsClient>(srv.port()));
    auto up = sockets.back()->Handshake("/ws");
    return up && up->status == 101;
  };
  ASSERT_TRUE(open_socket());
  auto idle = std::make_unique<testing::Client>(srv.port());
  EXPECT_EQ(get(*idle), "before");
  // The socket and the idle connection fill the places.
  auto first = std::make_unique<testing::Client>(srv.port());
  EXPECT_EQ(get(*first), "before");
  EXPECT_TRUE(idle->WaitClosed());
  first.reset();
  ASSERT_TRUE(open_socket());

  testing::Client waiting(srv.port());
  ASSERT_TRUE(waiting.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  closing.store(true);
  sockets.front().reset();
  auto r = waiting.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "after");
}

// A handler may hand its WebSocket to another owner and return: the socket
// keeps its connection place until it closes, not until the handler ends.
// At max_connections, with the handed-off socket and an idle connection
// open, a new client makes room by closing the idle one. (One worker: the
// next request runs only once the upgrading handler's task is gone, with
// its connection.)
TEST(WebSocketPlaces, ASocketHandedOffByAReturningHandlerKeepsItsPlace) {
  Options o;
  o.max_connections = 2;
  o.max_requests = 1;
  std::mutex mu;
  std::vector<std::unique_ptr<WebSocket>> handed;
  BoundedQueue<Context> contexts{4};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() != "/ws") return (void)w.Write("ok");
        auto ws = w.UpgradeWebSocket(r, WebSocketOptions{});
        if (!ws) return;
        std::lock_guard g(mu);
        handed.push_back(std::move(*ws));
        contexts.TryPush(r.context());  // ends once the handler has returned
      },
      o);
  WsClient socket(srv.port());
  auto up = socket.Handshake("/ws");
  ASSERT_TRUE(up && up->status == 101);
  auto ctx = contexts.Pop();
  ASSERT_TRUE(ctx);
  {
    std::mutex wait_mu;
    std::condition_variable_any cv;
    std::unique_lock lk(wait_mu);
    EXPECT_FALSE(ctx->Wait(lk, cv, [] { return false; }));
  }

  auto get = [](testing::Client& c) {
    EXPECT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadResponse();
    return r ? r->body : "";
  };
  testing::Client idle(srv.port());
  EXPECT_EQ(get(idle), "ok");
  testing::Client next(srv.port());
  EXPECT_EQ(get(next), "ok");
  EXPECT_TRUE(idle.WaitClosed());
  std::lock_guard g(mu);
  handed.clear();  // the sockets end before their server
}

}  // namespace
}  // namespace talven::httpserver
