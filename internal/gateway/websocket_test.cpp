#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/gateway/chat_test_util.h"
#include "internal/kernel/event_bus.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::gateway::testing {
namespace {

using httpserver::testing::WsClient;

constexpr int kText = 1;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;

class WebSocketTest : public ChatFixture {
 protected:
  void SetUp() override {
    agent_bus_ = &bus_;
    ChatFixture::SetUp();
    cfg_.event_bus = &bus_;
  }

  int Port() const { return std::stoi(base_.substr(base_.rfind(':') + 1)); }

  std::unique_ptr<WsClient> Connect() {
    auto c = std::make_unique<WsClient>(Port());
    auto resp = c->Handshake("/ws");
    EXPECT_TRUE(resp && resp->status == 101);
    return c;
  }

  static void Send(WsClient& c, const std::string& text) { ASSERT_TRUE(c.SendFrame(kText, text)); }

  // The next data message, answering pings on the way; nothing once the
  // connection ended, or once `give_up` has passed (checked at each frame: a
  // session that pings but never answers does not hold the test for good).
  // `pings` counts the pings seen.
  static std::optional<json::Map> Next(WsClient& c, int* pings = nullptr,
                                       SteadyTime give_up = SteadyTime::max()) {
    for (;;) {
      if (SteadyClock::now() > give_up) return std::nullopt;
      auto f = c.ReadFrame();
      if (!f || f->opcode == kClose) return std::nullopt;
      if (f->opcode == kPing) {
        if (pings != nullptr) ++*pings;
        c.SendFrame(kPong, f->payload);
        continue;
      }
      auto j = json::Parse(f->payload);
      EXPECT_TRUE(j.has_value()) << f->payload;
      EXPECT_TRUE(f->payload.ends_with("\n"));
      return j ? std::optional(*j) : std::nullopt;
    }
  }

  // The next message that is not a bus event.
  static std::optional<json::Map> NextReply(WsClient& c, std::vector<json::Map>* events = nullptr,
                                            int* pings = nullptr,
                                            SteadyTime give_up = SteadyTime::max()) {
    for (;;) {
      auto m = Next(c, pings, give_up);
      if (!m || (*m)["type"] != "event") return m;
      if (events != nullptr) events->push_back((*m)["event"]);
    }
  }

  kernel::EventBus bus_;
};

TEST_F(WebSocketTest, AnswersPingsRecentEventsAndChatTurns) {
  for (int i = 0; i < 150; ++i) bus_.Broadcast(kernel::MakeEvent("test.event", "t"));
  Start();
  auto c = Connect();
  struct Case {
    std::string sent;
    std::string reply;  // the whole reply
  };
  for (const Case& tc : {
           Case{R"({"type":"ping"})", R"({"type":"pong"})"},
           Case{R"({"type":"Ping"})", R"({"message":"unknown type","type":"error"})"},
           Case{"not json", R"({"message":"invalid json","type":"error"})"},
           Case{R"({"type":"recent_events","limit":"5"})",
                R"({"message":"invalid json","type":"error"})"},
       }) {
    Send(*c, tc.sent);
    auto m = NextReply(*c);
    ASSERT_TRUE(m) << tc.sent;
    EXPECT_EQ(json::Marshal(*m), tc.reply) << tc.sent;
  }
  for (auto [limit, want] : {std::pair{5000, 100}, {0, 100}, {-5, 100}, {1000, 150}, {7, 7}}) {
    Send(*c, fmt::format(R"({{"type":"recent_events","limit":{}}})", limit));
    auto m = NextReply(*c);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["type"], "recent_events");
    EXPECT_EQ((*m)["events"].size(), static_cast<size_t>(want)) << limit;
  }

  Send(*c, R"({"type":"chat","message":"hi"})");
  std::vector<json::Map> events;
  auto reply = NextReply(*c, &events);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::Marshal(*reply), R"({"message":"Hello there","type":"response"})");
  // The completion event is broadcast before the run returns its answer; it
  // travels on the push task, so it may still follow the reply.
  auto completed = [&] {
    for (const json::Map& e : events) {
      if (e["type"] == "task.completed") return true;
    }
    return false;
  };
  while (!completed()) {
    auto m = Next(*c);
    ASSERT_TRUE(m) << "no task.completed event";
    if ((*m)["type"] == "event") events.push_back((*m)["event"]);
  }

  // Shutdown closes the socket with 1001 and its reason.
  std::thread stopper([this] { Stop(); });
  std::optional<WsClient::Frame> close;
  while (auto f = c->ReadFrame()) {
    if (f->opcode == kClose) {
      close = f;
      c->SendFrame(kClose, f->payload.substr(0, 2));
      break;
    }
  }
  stopper.join();
  ASSERT_TRUE(close);
  ASSERT_GE(close->payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(close->payload[0]) << 8) |
                static_cast<unsigned char>(close->payload[1]),
            1001);
  EXPECT_EQ(close->payload.substr(2), "server shutting down");
}

// Each session holds threads (reader and writer); past the cap an upgrade is
// refused with 503 rather than spending the task limit, and a place freed
// by a closed session is taken again.
TEST_F(WebSocketTest, UpgradesPastTheCapAreRefusedWith503) {
  cfg_.max_websockets = 2;
  Start();
  auto a = Connect();
  auto b = Connect();
  Send(*a, R"({"type":"ping"})");  // both sessions run
  Send(*b, R"({"type":"ping"})");
  ASSERT_TRUE(NextReply(*a));
  ASSERT_TRUE(NextReply(*b));
  WsClient refused(Port());
  auto resp = refused.Handshake("/ws");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->headers.Get("Retry-After"), "10");
  EXPECT_EQ(json::Parse(resp->body)->at("error"), "too many websocket connections");
  // Closing one session gives its place back once its handler has ended.
  ASSERT_TRUE(a->SendFrame(kClose, std::string("\x03\xe8", 2)));
  EXPECT_FALSE(Next(*a));
  const SteadyTime give_up = SteadyClock::now() + seconds(60);
  std::optional<httpserver::testing::Response> again;
  do {
    WsClient c(Port());
    again = c.Handshake("/ws");
    if (again && again->status == 101) break;
    std::this_thread::sleep_for(10ms);  // polls the handler's end, bounded
  } while (SteadyClock::now() < give_up);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 101);
}

// The turn runs on a thread of its own, one at a time: while the model holds
// its answer the read loop still reads, the heartbeat's pongs and the
// client's own ping alike. Shown by what the test waits for, never by how
// long: the read limit is seconds, far above any pause a loaded machine
// puts between two pongs.
TEST_F(WebSocketTest, AChatTurnRunsBesideTheReadLoopOneAtATime) {
  cfg_.ws_ping_interval = 100ms;
  cfg_.ws_read_timeout = 10s;
  std::atomic<bool> held{false};
  Script([&](const ModelCall& call) -> std::optional<PeerResponse> {
    if (held.exchange(true)) return std::nullopt;
    PeerResponse r = testutil::AnswerAgentCall(call);
    r.hold_head = true;
    return r;
  });
  Start();
  auto c = Connect();
  // A turn run on the read loop would never read again: bounded, so that
  // it fails rather than hangs.
  const SteadyTime give_up = SteadyClock::now() + seconds(60);
  // The turn counts as running from the moment its message is read.
  Send(*c, R"({"type":"chat","message":"hi"})");
  Send(*c, R"({"type":"chat","message":"again"})");
  auto busy = NextReply(*c, nullptr, nullptr, give_up);
  ASSERT_TRUE(busy) << "no answer to the second chat";
  EXPECT_EQ(json::Marshal(*busy), R"({"message":"chat turn already running","type":"error"})");

  // The client answers pings all along, also while the turn is on its way
  // to the model (a client waiting without reading would leave the pings
  // unanswered).
  auto ping = [&](int* pings) {
    Send(*c, R"({"type":"ping"})");
    auto m = NextReply(*c, nullptr, pings, give_up);
    ASSERT_TRUE(m) << "the session ended or stopped answering";
    ASSERT_EQ((*m)["type"], "pong");
  };
  while (peer_.RequestCount() < 1) {
    ASSERT_TRUE(SteadyClock::now() < give_up) << "the turn never reached the model";
    ASSERT_NO_FATAL_FAILURE(ping(nullptr));
  }
  // The model holds the turn's answer from here on. A heartbeat ping
  // answered now, then a pong to the client's own ping: the server read
  // the heartbeat's pong (it came first) while the turn ran.
  int pings = 0;
  while (pings < 1) ASSERT_NO_FATAL_FAILURE(ping(&pings));
  ASSERT_NO_FATAL_FAILURE(ping(nullptr));
  EXPECT_EQ(peer_.RequestCount(), 1u);  // still the held one
  peer_.Release();
  auto reply = NextReply(*c, nullptr, nullptr, give_up);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::Marshal(*reply), R"({"message":"Hello there","type":"response"})");
}

// A client that answers pings keeps its session past the read limit (each
// pong renews it); once it stops answering, the server closes the session.
// The limit is seconds from the upgrade to the first pong and between two
// pongs: a loaded machine's late writer or client cannot eat it.
TEST_F(WebSocketTest, AClientThatStopsAnsweringPingsIsClosed) {
  cfg_.ws_ping_interval = 20ms;
  cfg_.ws_read_timeout = 2s;
  // The writer waits an interval before each ping, so the last answered one
  // comes 2.5 s after the upgrade at the earliest: past the limit, which a
  // session that did not renew its deadline would not have outlived.
  constexpr int kAnswered = 125;
  Start();
  auto c = Connect();
  const SteadyTime give_up = SteadyClock::now() + seconds(60);
  int pings = 0;
  while (auto f = c->ReadFrame()) {
    ASSERT_TRUE(SteadyClock::now() < give_up) << "the silent client was never closed";
    if (f->opcode != kPing) continue;
    if (++pings <= kAnswered) {
      ASSERT_TRUE(c->SendFrame(kPong, f->payload));
    }
  }
  EXPECT_GE(pings, kAnswered);
  EXPECT_TRUE(c->raw().WaitClosed()) << "the client gave up, the server never closed";
}

TEST_F(WebSocketTest, AnOversizeMessageEndsTheSession) {
  Start();
  auto c = Connect();
  Send(*c, std::string(65536, ' '));  // the limit itself is read (blank is not JSON)
  auto m = NextReply(*c);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["message"], "invalid json");
  Send(*c, std::string(65537, ' '));
  std::optional<WsClient::Frame> close;
  while (auto f = c->ReadFrame()) {
    if (f->opcode == kClose) close = f;
  }
  ASSERT_TRUE(close);
  ASSERT_GE(close->payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(close->payload[0]) << 8) |
                static_cast<unsigned char>(close->payload[1]),
            1009);
}

TEST_F(WebSocketTest, WithoutServicesTheSocketAnswersNotWired) {
  cfg_.agent_rt = nullptr;
  cfg_.event_bus = nullptr;
  Start();
  auto c = Connect();
  for (auto [sent, reply] : {
           std::pair{R"({"type":"chat","message":"hi"})", "agent not initialized"},
           {R"({"type":"recent_events"})", "event bus not available"},
       }) {
    Send(*c, sent);
    auto m = NextReply(*c);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["type"], "error");
    EXPECT_EQ((*m)["message"], reply);
  }
}

}  // namespace
}  // namespace talven::gateway::testing
