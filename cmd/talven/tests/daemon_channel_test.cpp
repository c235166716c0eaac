// Chat channels through the running daemon: signed webhook messages run the
// agent against a local model peer in the sender's own session, and replies
// reach a local receiver signed, as envelopes or Feishu text messages;
// refused calls show in the channel list.
#include <sodium.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/chat_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpserver/testclient_test_util.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

const std::string kSecret = "0123456789abcdef0123456789abcdef";

std::string HMACHex(const std::string& msg) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         reinterpret_cast<const unsigned char*>(kSecret.data()));
  return hex::Encode(mac, sizeof mac);
}

class DaemonChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.SetHandler([this](const PeerRequest& r) {
      if (r.body.find("hold me") != std::string::npos) {
        PeerResponse held = PeerResponse::JSON(401, "{}");
        held.hold_head = true;
        return held;
      }
      if (model_fails_) return PeerResponse::JSON(401, R"({"error":{"message":"bad key"}})");
      return testutil::AnswerAgentCall(testutil::ReadAgentCall(r),
                                       {.llm = "Hello from the channel"});
    });
    receiver_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(204, ""); });
    WriteConfig();
  }
  void TearDown() override {
    model_.Release();
    receiver_.Stop();  // its handler may call back into the fixture
  }

  // Two channels, "ops" (envelopes, with `ops_queue_size` places when not
  // 0) and "fs" (Feishu text), posting to the receiver.
  void WriteConfig(int64_t ops_queue_size = 0) {
    json::Object provider;
    provider["name"] = "local";
    provider["endpoint"] = model_.URL();
    provider["api_key"] = "sk-test";
    provider["model"] = "m-1";
    provider["default"] = true;
    json::Object ops{{"name", "ops"}, {"url", receiver_.URL() + "/ops"}, {"secret", kSecret}};
    if (ops_queue_size != 0) ops["queue_size"] = ops_queue_size;
    json::Object fs{{"name", "fs"},
                    {"url", receiver_.URL() + "/fs"},
                    {"secret", kSecret},
                    {"format", "feishu_text"}};
    json::Object cfg;
    cfg["models"] = json::Object::array({provider});
    cfg["channels"] = json::Object{{"webhooks", json::Object::array({ops, fs})}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httpclient::Response Do(const std::string& method, const std::string& path,
                          const std::string& body, httpclient::Headers headers = {}) {
    httpclient::Request req{.method = method, .url = Base() + path, .headers = headers};
    req.body = body;
    req.direct = true;
    auto resp = client_.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }
  httpclient::Response Inbound(const std::string& name, const std::string& body, int64_t ts,
                               std::string sig = "") {
    if (sig.empty()) sig = HMACHex(std::to_string(ts) + "." + body);
    return Do("POST", "/api/v1/channels/" + name + "/inbound", body,
              {{"X-Talven-Timestamp", std::to_string(ts)}, {"X-Talven-Signature", sig}});
  }
  std::string Login() { return gateway::testing::SignIn(Base()); }
  // "<status> <message>" of an error answer.
  static std::string Answer(const httpclient::Response& r) {
    auto b = json::Parse(r.body);
    return std::to_string(r.status) + " " + (b ? b->value("message", "") : r.body);
  }

  // Makes the receiver send each post straight back to the daemon's inbound
  // route of channel `name`, byte for byte with its signature headers, as a
  // bridge does that delivers a bot's own posts to the same webhook. Each
  // answer is kept as "<status> <message>"; at most `limit` posts go back.
  void EchoPostsTo(const std::string& name, size_t limit) {
    receiver_.SetHandler([this, name, limit](const PeerRequest& r) {
      if (EchoCount() < limit) {
        httpclient::Request req{.method = "POST",
                                .url = Base() + "/api/v1/channels/" + name + "/inbound"};
        req.body = r.body;
        req.direct = true;
        for (const char* h : {"Content-Type", "X-Talven-Timestamp", "X-Talven-Signature"}) {
          req.headers.Set(h, r.Header(h));
        }
        httpclient::Client client;
        auto resp = client.Do(Context::Background(), req);
        std::lock_guard g(echo_mu_);
        echoes_.push_back(resp ? Answer(*resp) : "no answer: " + resp.error().message());
        echo_cv_.notify_all();
      }
      return PeerResponse::Text(204, "");
    });
  }
  size_t EchoCount() {
    std::lock_guard g(echo_mu_);
    return echoes_.size();
  }
  // The answers to the first n echoes, once they all came.
  std::vector<std::string> WaitEchoes(size_t n) {
    std::unique_lock lk(echo_mu_);
    echo_cv_.wait_for(lk, DaemonProcess::kWaitBound, [&] { return echoes_.size() >= n; });
    return echoes_;
  }

  testutil::TempDir tmp_;
  std::mutex echo_mu_;
  std::condition_variable echo_cv_;
  std::vector<std::string> echoes_;
  HttpPeer model_;
  HttpPeer receiver_;
  std::atomic<bool> model_fails_ = false;
  int port_ = testutil::FreePort();
  httpclient::Client client_;
};

TEST_F(DaemonChannelTest, SignedMessagesRunInTheirOwnSessionAndRepliesArePostedSigned) {
  DaemonProcess d({"daemon", "-data", tmp_.Join("data"), "-port", std::to_string(port_),
                   "-drain-timeout", "300ms"},
                  tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  EXPECT_EQ(d.Record("[CHANNEL] channels ready")["channels"], 2);

  const std::string body = R"({"sender":"alice","text":"hi"})";
  const int64_t ts = UnixSeconds(Now());
  auto ok = Inbound("ops", body, ts);
  ASSERT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(ok.body, "{\"accepted\":true,\"session_id\":\"channel:ops:alice\"}\n");
  ASSERT_TRUE(receiver_.WaitRequests(1));
  PeerRequest post = receiver_.Requests()[0];
  EXPECT_EQ(post.path, "/ops");
  std::string sent_ts = post.Header("X-Talven-Timestamp");
  EXPECT_EQ(post.Header("X-Talven-Signature"), "sha256=" + HMACHex(sent_ts + "." + post.body));
  EXPECT_EQ(post.body, R"({"channel":"ops","sender":"alice","session_id":"channel:ops:alice",)"
                       R"("text":"Hello from the channel","ok":true,"sent_at":)" +
                           sent_ts + "}");

  EXPECT_EQ(Answer(Inbound("ops", body, ts)), "409 replayed request");
  std::string upper = text::ToUpperASCII(HMACHex(std::to_string(ts) + ".{}"));
  EXPECT_EQ(Answer(Inbound("ops", "{}", ts, upper)), "403 bad signature");
  EXPECT_EQ(Answer(Inbound("ops", body, ts - 301)), "403 timestamp outside tolerance window");
  EXPECT_EQ(Do("POST", "/api/v1/channels/ops/inbound", std::string(65537, ' ')).status, 400);
  EXPECT_EQ(Answer(Inbound("nope", body, ts)), "404 channel not found");

  auto fs = Inbound("fs", R"({"sender":"carol","text":"hi"})", ts);
  ASSERT_EQ(fs.status, 202) << fs.body;
  ASSERT_TRUE(receiver_.WaitRequests(2));
  PeerRequest feishu = receiver_.Requests()[1];
  std::string key = feishu.Header("X-Talven-Timestamp") + "\n" + kSecret;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_final(&st, mac);
  char sign[64];
  sodium_bin2base64(sign, sizeof sign, mac, sizeof mac, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(feishu.body, R"({"msg_type":"text","content":{"text":"Hello from the channel"},)"
                         R"("timestamp":")" +
                             feishu.Header("X-Talven-Timestamp") + R"(","sign":")" + sign + "\"}");

  model_fails_ = true;
  ASSERT_EQ(Inbound("ops", R"({"sender":"bob","text":"fail please"})", ts).status, 202);
  ASSERT_TRUE(receiver_.WaitRequests(3));
  auto failed = json::Parse(receiver_.Requests()[2].body);
  EXPECT_EQ((*failed)["ok"], false);
  EXPECT_TRUE((*failed)["text"].get<std::string>().starts_with("⚠️ Agent 执行失败："))
      << failed->dump();

  // The channel's worker takes one message at a time: once the model sees
  // the next message's (held) call, the failure notice has been counted.
  size_t calls = model_.RequestCount();
  ASSERT_EQ(Inbound("ops", R"({"sender":"dave","text":"hold me"})", ts).status, 202);
  ASSERT_TRUE(model_.WaitRequests(calls + 1));
  std::string token = Login();
  auto list = Do("GET", "/api/v1/channels", "", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(list.status, 200) << list.body;
  json::Map row = (*json::Parse(list.body))["channels"][0];
  EXPECT_EQ(row["name"], "ops");
  EXPECT_EQ(row["received"], 6);
  EXPECT_EQ(row["accepted"], 3);
  EXPECT_EQ(row["rejected"], 3);
  EXPECT_EQ(row["sent_ok"], 2);  // the reply and the failure notice
  EXPECT_EQ(row["queue_depth"], 0);
  EXPECT_TRUE(row["last_error"].get<std::string>().starts_with("agent run: ")) << row.dump();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0) << d.Stderr();

  std::string episodes;
  auto days = os::ReadDir(tmp_.Join("data/episodes"));
  ASSERT_TRUE(days.has_value()) << days.error().message();
  for (const auto& e : *days) {
    episodes += *os::ReadFile(path::Join(tmp_.Join("data/episodes"), e.name));
  }
  EXPECT_NE(episodes.find("session:channel:ops:alice"), std::string::npos) << episodes;
  EXPECT_EQ(episodes.find("session:default"), std::string::npos);
  auto db = sqlite::SqliteDB::Open(tmp_.Join("data/memory/sessions.db"));
  ASSERT_TRUE(db.has_value());
  auto stmt = (*db)->Prepare("SELECT id FROM working_sessions");
  ASSERT_TRUE(stmt.has_value());
  std::set<std::string> ids;
  while (*stmt->Step()) ids.insert(stmt->Text(0));
  EXPECT_TRUE(ids.contains("channel:ops:alice"));
  EXPECT_TRUE(ids.contains("channel:fs:carol"));
  EXPECT_FALSE(ids.contains("default"));
}

// The daemon's own posts (replies and operator messages) are signed like
// inbound messages; echoed back they are refused and start no agent run.
TEST_F(DaemonChannelTest, PostsEchoedBackToTheInboundRouteAreRefused) {
  EchoPostsTo("ops", 3);
  DaemonProcess d({"daemon", "-data", tmp_.Join("data"), "-port", std::to_string(port_)},
                  tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  const int64_t ts = UnixSeconds(Now());

  ASSERT_EQ(Inbound("ops", R"({"sender":"alice","text":"hi"})", ts).status, 202);
  EXPECT_EQ(WaitEchoes(1), std::vector<std::string>{"409 replayed request"});

  std::string token = Login();
  auto sent = Do("POST", "/api/v1/channels/ops/send", R"({"text":"maintenance at noon"})",
                 {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string refused = "409 replayed request";
  EXPECT_EQ(WaitEchoes(2), std::vector<std::string>(2, refused));

  // The worker takes messages in order: once the reply to a later message
  // is posted, an echo that had been queued would have run first.
  ASSERT_EQ(Inbound("ops", R"({"sender":"bob","text":"hi"})", ts).status, 202);
  EXPECT_EQ(WaitEchoes(3), std::vector<std::string>(3, refused));
  std::vector<std::string> senders;
  for (const PeerRequest& r : receiver_.Requests()) {
    senders.push_back((*json::Parse(r.body))["sender"].get<std::string>());
  }
  EXPECT_EQ(senders, (std::vector<std::string>{"alice", "system", "bob"}));
  auto list = Do("GET", "/api/v1/channels", "", {{"Authorization", "Bearer " + token}});
  json::Map row = (*json::Parse(list.body))["channels"][0];
  EXPECT_EQ(row["accepted"], 2) << row.dump();
  EXPECT_EQ(row["rejected"], 3) << row.dump();
}

// A body that carries the members of the daemon's outbound envelope is one
// of its own posts, whoever signed it again.
TEST_F(DaemonChannelTest, InboundBodiesWithOutboundEnvelopeMembersAreRefused) {
  DaemonProcess d({"daemon", "-data", tmp_.Join("data"), "-port", std::to_string(port_)},
                  tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  const int64_t ts = UnixSeconds(Now());
  struct Case {
    std::string body;
    int want;
  } cases[] = {
      {R"({"sender":"a","text":"hi","session_id":"channel:ops:a"})", 400},
      {R"({"sender":"a","text":"hi","sent_at":1700000000})", 400},
      {R"({"sender":"a","text":"hi","ok":true})", 400},
      {R"({"Sender":"a","Text":"hi","OK":null})", 400},
      {R"({"channel":"ops","sender":"a","session_id":"channel:ops:a","text":"hi","ok":true,)"
       R"("sent_at":1700000000})",
       400},
      {R"({"sender":"a","text":"hi","thread":"t-1"})", 202},  // other members are ignored
  };
  for (const Case& c : cases) {
    auto r = Inbound("ops", c.body, ts);
    EXPECT_EQ(r.status, c.want) << c.body << ": " << r.body;
    if (c.want == 400) {
      EXPECT_TRUE(Answer(r).starts_with("400 bad sender: ")) << Answer(r);
    }
  }
}

// Accepted signatures outlive the process: the same signed bytes sent again
// after the daemon was killed and started anew are a replay.
TEST_F(DaemonChannelTest, ASignedMessageIsAReplayAfterARestart) {
  const std::vector<std::string> args = {"daemon", "-data", tmp_.Join("data"), "-port",
                                         std::to_string(port_)};
  const std::string body = R"({"sender":"alice","text":"hi"})";
  const int64_t ts = UnixSeconds(Now());
  {
    DaemonProcess d(args, tmp_.path(), tmp_.Join("xdg"));
    ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
    ASSERT_EQ(Inbound("ops", body, ts).status, 202);
    ASSERT_TRUE(receiver_.WaitRequests(1));
    d.Signal(SIGKILL);
    d.Wait();
  }
  DaemonProcess d(args, tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  EXPECT_EQ(Answer(Inbound("ops", body, ts)), "409 replayed request");
  // Once bob's reply is posted, a second run for alice would have been too.
  ASSERT_EQ(Inbound("ops", R"({"sender":"bob","text":"hi"})", ts).status, 202);
  ASSERT_TRUE(receiver_.WaitRequests(2));
  std::vector<std::string> senders;
  for (const PeerRequest& r : receiver_.Requests()) {
    senders.push_back((*json::Parse(r.body))["sender"].get<std::string>());
  }
  EXPECT_EQ(senders, (std::vector<std::string>{"alice", "bob"}));
}

// A message refused because the channel's queue was full leaves no trace:
// the sender's retry of the same signed bytes is taken once the queue has
// room, and only then is it a replay.
TEST_F(DaemonChannelTest, AMessageRefusedByAFullQueueIsTakenWhenSentAgain) {
  WriteConfig(1);
  DaemonProcess d({"daemon", "-data", tmp_.Join("data"), "-port", std::to_string(port_)},
                  tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  const int64_t ts = UnixSeconds(Now());
  ASSERT_EQ(Inbound("ops", R"({"sender":"alice","text":"hold me"})", ts).status, 202);
  ASSERT_TRUE(model_.WaitRequests(1));  // the worker runs alice's message
  ASSERT_EQ(Inbound("ops", R"({"sender":"bob","text":"hold me"})", ts).status, 202);
  const std::string third = R"({"sender":"carol","text":"third"})";
  EXPECT_EQ(Answer(Inbound("ops", third, ts)), "429 channel queue full");
  EXPECT_EQ(Answer(Inbound("ops", third, ts)), "429 channel queue full");

  // Once alice's and bob's answers are posted, the queue is empty.
  model_.Release();
  ASSERT_TRUE(receiver_.WaitRequests(2));
  auto again = Inbound("ops", third, ts);
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(Answer(Inbound("ops", third, ts)), "409 replayed request");
  ASSERT_TRUE(receiver_.WaitRequests(3));
  EXPECT_EQ((*json::Parse(receiver_.Requests()[2].body))["sender"], "carol");
}

// Signed requests that are refused (here, blank texts) are not remembered:
// more of them than the replay memory holds leave room for another channel's
// messages and the operator's sends, also after a restart.
TEST_F(DaemonChannelTest, OneChannelsRefusedRequestsLeaveRoomForTheOthers) {
  const std::vector<std::string> args = {"daemon", "-data", tmp_.Join("data"), "-port",
                                         std::to_string(port_)};
  const int64_t ts = UnixSeconds(Now());
  int seq = 0;
  auto others_pass = [&](const std::string& when) {
    auto msg = Inbound("fs", fmt::format(R"({{"sender":"carol","text":"hi {}"}})", seq++), ts);
    EXPECT_EQ(msg.status, 202) << when << ": " << msg.body;
    auto sent = Do("POST", "/api/v1/channels/ops/send", R"({"text":"maintenance at noon"})",
                   {{"Authorization", "Bearer " + Login()}});
    EXPECT_EQ(sent.status, 200) << when << ": " << sent.body;
  };
  {
    DaemonProcess d(args, tmp_.path(), tmp_.Join("xdg"));
    ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
    // 4,200 signed requests (past the 4,096 signatures the memory holds),
    // sent from 60 addresses so the per-client rate limit stays out of it.
    constexpr int kAddresses = 60, kEach = 70;
    std::vector<std::thread> senders;
    std::atomic<int> refused{0}, other{0};
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int a = t; a < kAddresses; a += 4) {
          std::string from = fmt::format("127.0.1.{}", 1 + a);
          httpserver::testing::Client c(port_, from.c_str());
          for (int i = 0; i < kEach; ++i) {
            std::string body = fmt::format(R"({{"sender":"s{}-{}","text":" "}})", a, i);
            c.Send(
                fmt::format("POST /api/v1/channels/ops/inbound HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "X-Talven-Timestamp: {}\r\nX-Talven-Signature: {}\r\n"
                            "Content-Length: {}\r\n\r\n{}",
                            ts, HMACHex(std::to_string(ts) + "." + body), body.size(), body));
            auto r = c.ReadResponse();
            ++(r && r->status == 400 ? refused : other);
          }
        }
      });
    }
    for (std::thread& th : senders) th.join();
    EXPECT_EQ(refused.load(), kAddresses * kEach);
    EXPECT_EQ(other.load(), 0);
    others_pass("before the restart");
    d.Signal(SIGKILL);
    d.Wait();
  }
  DaemonProcess d(args, tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  others_pass("after the restart");
}

// A channel's URL that answers with a redirect has failed the post; the
// address it points to is never called.
TEST_F(DaemonChannelTest, ARedirectFromTheChannelsURLIsAFailedPost) {
  HttpPeer elsewhere;
  receiver_.SetHandler([to = elsewhere.URL() + "/collect"](const PeerRequest&) {
    PeerResponse moved = PeerResponse::Text(302, "");
    moved.headers.emplace_back("Location", to);
    return moved;
  });
  DaemonProcess d({"daemon", "-data", tmp_.Join("data"), "-port", std::to_string(port_)},
                  tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  auto sent = Do("POST", "/api/v1/channels/ops/send", R"({"text":"maintenance at noon"})",
                 {{"Authorization", "Bearer " + Login()}});
  EXPECT_EQ(Answer(sent), "502 channel ops returned HTTP 302");
  EXPECT_EQ(receiver_.RequestCount(), 1u);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

// Every way a turn starts shares the daemon's one set of turn places: with
// each place held by a chat stream, a channel message waits in its queue,
// and runs once a stream ends.
TEST_F(DaemonChannelTest, AMessageWaitsWhileChatStreamsHoldEveryTurnPlace) {
  json::Map cfg = *json::Parse(*os::ReadFile(tmp_.Join("data/config.json")));
  cfg["auth"] = json::Map{{"enabled", false}};
  tmp_.Write("data/config.json", json::Marshal(cfg));
  DaemonProcess d({"daemon", "-data", tmp_.Join("data"), "-port", std::to_string(port_)},
                  tmp_.path(), tmp_.Join("xdg"), "ulimit -n 256");
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  const int turns = d.Record("gateway descriptor budget").value("turns", 0);
  ASSERT_GT(turns, 0) << d.Stderr();

  std::vector<std::unique_ptr<gateway::testing::StreamReader>> streams;
  for (int i = 0; i < turns; ++i) {
    streams.push_back(std::make_unique<gateway::testing::StreamReader>(
        Base() + "/api/v1/chat/stream", R"({"message":"hold me"})"));
    ASSERT_TRUE(streams.back()->WaitHead()) << i;
    ASSERT_EQ(streams.back()->status(), 200) << i;
  }
  const int64_t ts = UnixSeconds(Now());
  ASSERT_EQ(Inbound("ops", R"({"sender":"alice","text":"hi"})", ts).status, 202);
  EXPECT_TRUE(d.WaitFor("[CHANNEL] agent busy: message waits for a free turn")) << d.Stderr();

  ASSERT_EQ(Do("POST", "/api/v1/chat/stop", "{}").status, 200);
  ASSERT_TRUE(receiver_.WaitRequests(1));
  auto reply = json::Parse(receiver_.Requests()[0].body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["text"], "Hello from the channel");
  EXPECT_EQ((*reply)["ok"], true);
  streams.clear();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
}

}  // namespace
}  // namespace talven::cmd
