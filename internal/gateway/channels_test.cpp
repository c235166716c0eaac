/*
 * Drives the channel routes over HTTP against a gateway whose manager posts its replies to a local
 * peer. A test that needs a manager calls Wire before Start, so the configuration holds the
 * manager by the time the server comes up. Inbound signs a body the way an outside platform would,
 * and the operator's calls carry a token from Login. The tests then compare three views of one
 * event: the HTTP answer, what the peer received, and the counters in the manager's list.
 */
#include <sodium.h>

#include "internal/channel/manager.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/http_peer.h"
#include "pkg/base/hex.h"
#include "pkg/base/text.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// Exactly 32 characters: crypto_auth_hmacsha256 takes no key length and reads 32 bytes from the
// pointer, so a shorter secret would be read past its end.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Returns its input behind "echo ", so the text that reaches the peer shows exactly what the
// manager handed to the agent, the channel and sender prefix included.
class EchoRunner : public channel::Runner {
 public:
  Result<std::string> Run(const Context&, std::string_view input) override {
    return "echo " + std::string(input);
  }
};

class ChannelsTest : public GatewayFixture {
 protected:
  // Posts are answered 204 unless a test sets or pushes something else, so a plain send counts as
  // delivered.
  void SetUp() override {
    GatewayFixture::SetUp();
    receiver_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(204, ""); });
  }
  // The gateway goes down first because its handlers use the manager through a raw pointer. mgr_
  // stays null in a test that never called Wire.
  void TearDown() override {
    GatewayFixture::TearDown();
    if (mgr_) mgr_->Close();
  }

  // mgr_ owns the manager and cfg_ only borrows it. A second call destroys the manager of the
  // first, so the server must be stopped before it.
  void Wire(std::vector<channel::WebhookConfig> hooks) {
    mgr_ = channel::Manager::New(channel::Config{std::move(hooks)}, &runner_);
    cfg_.channels = mgr_.get();
  }
  channel::WebhookConfig Ops(int64_t queue = 0) {
    return {.name = "ops", .url = receiver_.URL(), .secret = kSecret, .queue_size = queue};
  }

  // POST to the inbound route signed for ts (now when 0).
  httpclient::Response Inbound(const std::string& name, const std::string& body, int64_t ts = 0,
                               bool upper = false) {
    if (ts == 0) ts = UnixSeconds(Now());
    // The signature covers the timestamp and the body joined by a dot: for 1700000000 and {} the
    // signed text is "1700000000.{}". The header must carry the same timestamp, or the signature
    // no longer matches.
    std::string msg = std::to_string(ts) + "." + body;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                           reinterpret_cast<const unsigned char*>(kSecret.data()));
    std::string sig = hex::Encode(mac, sizeof mac);
    // The bytes of the MAC stay right and only the letter case of the hex changes, which the route
    // is expected to refuse.
    if (upper) sig = text::ToUpperASCII(sig);
    return Do("POST", "/api/v1/channels/" + name + "/inbound", body,
              {{"X-Talven-Timestamp", std::to_string(ts)}, {"X-Talven-Signature", sig}});
  }
  // The status is checked twice, on the response and inside the error body, since the two are
  // written separately and must agree.
  static void ExpectError(const httpclient::Response& r, int status, const std::string& code,
                          const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    json::Map b = Body(r);
    EXPECT_EQ(b["code"], code) << r.body;
    EXPECT_EQ(b["message"], message) << r.body;
    EXPECT_EQ(b["status"], status);
  }

  // Members are destroyed in reverse order, so the manager goes before the runner it points to and
  // the peer it posts to.
  HttpPeer receiver_;
  EchoRunner runner_;
  std::unique_ptr<channel::Manager> mgr_;
};

// The inbound call is unsigned and the send body has no text, yet each gets 503: the missing
// manager is noticed before the body is looked at.
TEST_F(ChannelsTest, WithoutTheManagerBothRoutesAnswerNotWired) {
  Start();
  std::string token = Login(Device());
  for (auto resp : {Do("POST", "/api/v1/channels/ops/inbound", "{}"),
                    WithToken("GET", "/api/v1/channels", token),
                    WithToken("POST", "/api/v1/channels/ops/send", token, "{}")}) {
    ExpectError(resp, 503, "unavailable", "渠道子系统未初始化");
  }
}

TEST_F(ChannelsTest, ASignedMessageIsAcceptedAndTheReplyPostedToTheChannel) {
  Wire({Ops()});
  Start();
  // The spaces around the name are deliberate: the session id and the echoed prefix must both show
  // the trimmed "alice".
  const std::string body = R"({"sender":" alice ","text":"hi"})";
  auto resp = Inbound("ops", body);
  ASSERT_EQ(resp.status, 202) << resp.body;
  EXPECT_EQ(resp.body, "{\"accepted\":true,\"session_id\":\"channel:ops:alice\"}\n");
  // The 202 does not wait for the agent's reply to be posted, so the test has to wait for the peer
  // to see it.
  ASSERT_TRUE(receiver_.WaitRequests(1));
  auto env = json::Parse(receiver_.Requests()[0].body);
  EXPECT_EQ((*env)["text"], "echo [渠道:ops|来自:alice] hi");

  // One timestamp is shared by the next two calls. With the same body it yields the same
  // signature, which makes the second call a replay.
  int64_t ts = UnixSeconds(Now());
  ASSERT_EQ(Inbound("ops", R"({"sender":"b","text":"x"})", ts).status, 202);
  ExpectError(Inbound("ops", R"({"sender":"b","text":"x"})", ts), 409, "conflict",
              "replayed request");
  ExpectError(Inbound("ops", R"({"sender":"b","text":"y"})", 0, true), 403, "forbidden",
              "bad signature");
  // ts was read a little earlier, so the message is at least 301 seconds old when it is checked.
  ExpectError(Inbound("ops", R"({"sender":"b","text":"z"})", ts - 301), 403, "forbidden",
              "timestamp outside tolerance window");
  ExpectError(Inbound("nope", body), 404, "not_found", "channel not found");
  ExpectError(Inbound("ops", R"({"sender":"a\tb","text":"x"})"), 400, "bad_request",
              "bad sender: 含控制字符");
  ExpectError(Inbound("ops", R"(["alice","hi"])"), 400, "bad_request",
              "bad request body: json: cannot unmarshal array into the message object");
  ExpectError(Inbound("ops", "{\"sender\":\"b\",\"text\":\"" + std::string(4001, 'x') + "\"}"), 400,
              "bad_request", "text too long: 超过 4000 字符");

  std::string token = Login(Device());
  auto list = WithToken("GET", "/api/v1/channels", token);
  ASSERT_EQ(list.status, 200);
  json::Map l = Body(list);
  EXPECT_EQ(l["problems"], json::Map::array());
  ASSERT_EQ(l["channels"].size(), 1u);
  json::Map row = l["channels"][0];
  // Accepted are alice's message and the first "x". Rejected are the replay, the upper-case
  // signature, the old timestamp, the tab in the sender, the array and the long text: 2 + 6 = 8.
  // The call to "nope" belongs to no channel and is not counted here.
  EXPECT_EQ(row["received"], 8);
  EXPECT_EQ(row["accepted"], 2);
  EXPECT_EQ(row["rejected"], 6);
  EXPECT_EQ(row["last_error"], "inbound rejected: text too long: 超过 4000 字符");
  EXPECT_EQ(Do("GET", "/api/v1/channels").status, 401);
}

TEST_F(ChannelsTest, TheBodyIsCappedAt64KiBBeforeAnySignatureCheck) {
  Wire({Ops()});
  Start();
  std::string fits = R"({"sender":"a","text":"b"})";
  // Trailing spaces keep the JSON valid, so this body of exactly 64 KiB is accepted and one more
  // byte is not.
  fits.resize(65536, ' ');
  EXPECT_EQ(Inbound("ops", fits).status, 202);
  // Sent without signature headers on purpose: a 400 about the body, not a 403, shows that the
  // size is checked first.
  auto over = Do("POST", "/api/v1/channels/ops/inbound", fits + " ");
  EXPECT_EQ(over.status, 400);
  json::Map b = Body(over);
  EXPECT_EQ(b["code"], "bad_request");
  EXPECT_TRUE(b["message"].get<std::string>().starts_with("读取请求体失败（是否超过 64 KiB）: "))
      << over.body;
  EXPECT_EQ(mgr_->List().first[0].received, 1);  // the refused body never reached the manager
}

TEST_F(ChannelsTest, AFullQueueIs429AndAnEmptyListIsTwoEmptyArrays) {
  Wire({});
  Start();
  std::string token = Login(Device());
  EXPECT_EQ(WithToken("GET", "/api/v1/channels", token).body,
            "{\"channels\":[],\"problems\":[]}\n");
  // The server stops before the manager closes, and both happen before Wire replaces the manager
  // that the server was using.
  Stop();
  mgr_->Close();
  // One place, and no worker to take from it once the manager is closed:
  // a fresh manager whose worker is kept busy by a held receiver.
  receiver_.SetHandler([](const PeerRequest&) {
    PeerResponse r = PeerResponse::Text(204, "");
    r.hold_head = true;
    return r;
  });
  Wire({Ops(1)});
  Start();
  // The first message occupies the worker, the second takes the single queue place and the third
  // finds it full. Without the wait in between, the first might still sit in the queue and the
  // second would be refused.
  ASSERT_EQ(Inbound("ops", R"({"sender":"a","text":"1"})").status, 202);
  ASSERT_TRUE(receiver_.WaitRequests(1));  // the worker is busy posting the first reply
  ASSERT_EQ(Inbound("ops", R"({"sender":"a","text":"2"})").status, 202);
  ExpectError(Inbound("ops", R"({"sender":"a","text":"3"})"), 429, "rate_limited",
              "channel queue full");
  // Lets the held post finish, so the worker is not left waiting on the peer when the fixture
  // closes the manager.
  receiver_.Release();
}

TEST_F(ChannelsTest, TheOperatorsSendPostsWithoutTheAgentAndMapsFailures) {
  Wire({Ops()});
  Start();
  std::string token = Login(Device());
  const std::string path = "/api/v1/channels/ops/send";
  EXPECT_EQ(Do("POST", path, R"({"text":"ping"})").status, 401);

  // An empty sender is posted as "system", and the text arrives without the echo prefix, which
  // shows that the runner was not involved.
  auto ok = WithToken("POST", path, token, R"({"sender":"","text":"ping"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"status\":\"ok\",\"message\":\"已投递\"}\n");
  ASSERT_EQ(receiver_.RequestCount(), 1u);
  auto env = json::Parse(receiver_.Requests()[0].body);
  EXPECT_EQ((*env)["sender"], "system");
  EXPECT_EQ((*env)["text"], "ping");

  // The peer's 500 comes back to the operator as 502. The capital S in "Sender" also exercises the
  // case-blind key lookup.
  receiver_.Push(PeerResponse::Text(500, "down"));
  ExpectError(WithToken("POST", path, token, R"({"Sender":"op","text":"ping"})"), 502,
              "internal_error", "channel ops returned HTTP 500");
  ExpectError(WithToken("POST", "/api/v1/channels/nope/send", token, R"({"text":"x"})"), 404,
              "not_found", "channel not found");
  ExpectError(WithToken("POST", path, token, R"({"text":" "})"), 400, "bad_request",
              "bad sender: 正文不能为空");
  auto bad = WithToken("POST", path, token, R"({"text":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Body(bad)["message"].get<std::string>().starts_with("请求体不是合法 JSON: "))
      << bad.body;
  std::string huge = R"({"text":"x"})";
  // 65537 bytes is one over the limit, and the padding is valid JSON, so only the size can be the
  // reason for the refusal.
  huge.resize(65537, ' ');
  auto over = WithToken("POST", path, token, huge);
  EXPECT_EQ(over.status, 400);
  EXPECT_TRUE(
      Body(over)["message"].get<std::string>().starts_with("读取请求体失败（是否超过 64 KiB）: "))
      << over.body;
  EXPECT_EQ(receiver_.RequestCount(), 2u);  // the good send and the refused one only

  channel::Status row = mgr_->List().first[0];
  // Only sends that reached the peer move these counters; the unknown channel, the blank text, the
  // mistyped text and the oversized body leave them alone.
  EXPECT_EQ(row.sent_ok, 1);
  EXPECT_EQ(row.sent_fail, 1);
  EXPECT_EQ(row.last_error, "send failed: channel ops returned HTTP 500");
}

}  // namespace
}  // namespace talven::gateway
