#include "internal/channel/manager.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <thread>

#include "internal/agent/run/run_identity.h"
#include "internal/channel/channel_test_util.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/text.h"

namespace talven::channel {
namespace {

using testing::FailsWith;

using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Answers each input with `reply` (or fails with `fail`, or throws what
// `raise` throws); holds while `hold`
// is set until Release or the run's context ends. Records the inputs, the
// sessions and the time left on each run's deadline.
class StubRunner : public Runner {
 public:
  Result<std::string> Run(const Context& ctx, std::string_view input) override {
    std::unique_lock lk(mu_);
    inputs.emplace_back(input);
    sessions.push_back(agent::SessionFrom(ctx));
    remaining.push_back(ctx.Remaining().value_or(Duration(0)));
    ++running_;
    cv_.notify_all();
    bool released = !hold || ctx.Wait(lk, cv_, [&] { return released_; });
    --running_;
    if (!released) return Fail(ctx.Err());
    if (raise) raise();
    if (!fail.empty()) return Fail(fail);
    return reply;
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitRunning() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return running_ > 0; });
  }

  std::string reply = "hello back";
  std::string fail;
  std::function<void()> raise;  // called by each run, when set: a throw of its own
  bool hold = false;
  std::vector<std::string> inputs, sessions;
  std::vector<Duration> remaining;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int running_ = 0;
  bool released_ = false;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(204, ""); });
  }
  void TearDown() override {
    runner_.Release();
    if (mgr_) mgr_->Close();
  }

  WebhookConfig Ops() { return {.name = "ops", .url = peer_.URL() + "/hook", .secret = kSecret}; }
  void Build(std::vector<WebhookConfig> hooks, Runner* r) {
    mgr_ = Manager::New(Config{hooks}, r, {.log = cap_.log->Logger()});
  }

  // A correctly signed inbound call (a fresh timestamp each time, so no two
  // calls share a signature).
  struct Call {
    std::string body;
    httpserver::Headers headers;
  };
  Call Signed(const std::string& body) {
    int64_t ts = UnixSeconds(Now()) - 170 + (seq_++ % 200);
    std::string msg = std::to_string(ts) + "." + body;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                           reinterpret_cast<const unsigned char*>(kSecret.data()));
    Call c{.body = body};
    c.headers.Set("X-Talven-Timestamp", std::to_string(ts));
    c.headers.Set("X-Talven-Signature", hex::Encode(mac, sizeof mac));
    return c;
  }
  Result<std::string> Send(const Call& c, const std::string& name = "ops") {
    return mgr_->HandleInbound(name, c.body, c.headers);
  }
  Result<std::string> Inbound(const std::string& body, const std::string& name = "ops") {
    return Send(Signed(body), name);
  }
  static std::string Msg(const std::string& sender, const std::string& text) {
    json::Object o;
    o["sender"] = sender;
    o["text"] = text;
    return json::Marshal(o);
  }
  Status Row(const std::string& name = "ops") {
    for (const Status& s : mgr_->List().first) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << "no channel " << name;
    return {};
  }
  json::Map Posted(size_t i) { return *json::Parse(peer_.Requests().at(i).body); }

  testutil::ScopedLogCapture cap_;
  HttpPeer peer_;
  StubRunner runner_;
  Admission turns_{1};  // the daemon's turn places, when a test hands them over
  std::unique_ptr<Manager> mgr_;
  int seq_ = 0;
};

TEST_F(ManagerTest, InvalidAndRepeatedEntriesBecomeProblemsByIndex) {
  Build({{.name = "-bad", .url = "http://x/"},
         Ops(),
         {.name = "ops", .url = "http://y/"},
         {.name = "ftp", .url = "ftp://host/"},
         {.name = "fmt", .url = "HTTP://host:8080/a", .format = "markdown"},
         {.name = std::string(65, 'a'), .url = "http://x/"}},
        nullptr);
  auto [rows, problems] = mgr_->List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                "runner 未接线：入站消息无法执行 Agent",
                "webhooks[0]: 渠道名 \"-bad\" 非法（字母数字开头，后跟字母数字 . _ -，≤64）",
                "webhooks[2]: 渠道名 \"ops\" 重复，已跳过",
                "webhooks[3]: 渠道 ftp 的 url 非法（仅 http/https 且需主机名）",
                "webhooks[4]: 渠道 fmt 的 format \"markdown\" 不支持（envelope/feishu_text）",
                "webhooks[5]: 渠道名 \"" + std::string(65, 'a') +
                    "\" 非法（字母数字开头，后跟字母数字 . _ -，≤64）"}));
  auto ready = cap_.log->With("[CHANNEL] manager ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["channels"], 1);
  EXPECT_EQ(ready[0]["problems"], 6);
  EXPECT_EQ(
      json::Marshal(rows[0].ToJSON()),
      R"({"name":"ops","type":"webhook","enabled":true,"inbound_enabled":true,"url_host":"127.0.0.1:)" +
          std::to_string(peer_.port()) +
          R"(","format":"envelope","received":0,"accepted":0,"rejected":0,"sent_ok":0,)"
          R"("sent_fail":0,"queue_depth":0,"last_error":"","last_activity_at":0})");
}

TEST_F(ManagerTest, AMessageRunsInTheSendersSessionAndTheReplyIsPostedSigned) {
  Build({Ops()}, &runner_);
  const SteadyTime before = SteadyClock::now();
  auto session = Inbound(Msg("  alice ", "hi"));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(*session, "channel:ops:alice");
  ASSERT_TRUE(peer_.WaitRequests(1));
  const Duration took = SteadyClock::now() - before;
  EXPECT_EQ(runner_.inputs, (std::vector<std::string>{"[渠道:ops|来自:alice] hi"}));
  EXPECT_EQ(runner_.sessions, (std::vector<std::string>{"channel:ops:alice"}));
  // The default run limit of 180 s, set and read between the test's two
  // looks at the clock, however far apart a loaded machine puts them.
  EXPECT_GE(runner_.remaining[0], std::chrono::seconds(180) - took);
  EXPECT_LE(runner_.remaining[0], std::chrono::seconds(180));
  json::Map env = Posted(0);
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(env["text"], "hello back");
  EXPECT_EQ(env["session_id"], "channel:ops:alice");
  EXPECT_EQ(env["sender"], "alice");
  // The worker counts the post after its answer and takes one message at a
  // time: once it runs the next (held) message, the reply has been counted.
  runner_.hold = true;
  ASSERT_TRUE(Inbound(Msg("bob", "next")).has_value());
  ASSERT_TRUE(runner_.WaitRunning());
  Status row = Row();
  EXPECT_EQ(row.received, 2);
  EXPECT_EQ(row.accepted, 2);
  EXPECT_EQ(row.sent_ok, 1);
  EXPECT_NEAR(row.last_activity_at, UnixSeconds(Now()), 5);
}

TEST_F(ManagerTest, RefusedInboundCallsAreCountedAndNoted) {
  WebhookConfig off = Ops();
  off.name = "off";
  off.enabled = false;
  Build({Ops(), off}, &runner_);
  struct Case {
    std::string body;
    Error want;
    std::string message;
  } cases[] = {
      {Msg("   ", "hi"), ErrBadSender, "bad sender: 不能为空"},
      {Msg(std::string(129, 'b'), "hi"), ErrBadSender, "bad sender: 超过 128 字符"},
      {Msg("a\tb", "hi"), ErrBadSender, "bad sender: 含控制字符"},
      {Msg("a\x7f", "hi"), ErrBadSender, "bad sender: 含控制字符"},
      {Msg("alice", " \n"), ErrBadSender, "bad sender: 正文不能为空"},
      {Msg("alice", std::string(4001, 'x')), ErrTextTooLong, "text too long: 超过 4000 字符"},
      // A body that is not the message object is its own fault, not its sender's.
      {"[1]", ErrBadBody, "bad request body: json: cannot unmarshal array into the message object"},
      {R"({"sender":5,"text":"x"})", ErrBadBody,
       "bad request body: json: cannot unmarshal number into field sender of type string"},
      {R"({"sender":"a","text":"x"} {})", ErrBadBody, ""},
      {"{not json", ErrBadBody,
       "bad request body: json: parse error at line 1, column 3: syntax error while parsing "
       "object key - invalid literal; last read: '{no'; expected string literal"},
      {R"({"sender":"a","text":"x","Sent_At":1})", ErrBadSender,
       "bad sender: 含出站信封字段 sent_at（本服务自己的回帖不能作为入站消息）"},
  };
  for (const auto& tc : cases) {
    // A refused call leaves no trace: the same signed bytes sent again are
    // refused for what they are, not as a replay.
    const Call call = Signed(tc.body);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = Send(call);
      ASSERT_FALSE(r.has_value()) << tc.body;
      EXPECT_TRUE(Is(r.error(), tc.want)) << tc.body << ": " << r.error().message();
      if (!tc.message.empty()) {
        EXPECT_EQ(r.error().message(), tc.message);
      }
      EXPECT_EQ(Row().last_error, "inbound rejected: " + r.error().message());
    }
  }
  EXPECT_EQ(Row().received, 22);
  EXPECT_EQ(Row().rejected, 22);
  // Not counted: unknown and disabled channels.
  EXPECT_TRUE(FailsWith(Inbound(Msg("a", "b"), "nope"), ErrNotFound));
  EXPECT_TRUE(FailsWith(Inbound(Msg("a", "b"), "off"), ErrDisabled));
  EXPECT_TRUE(FailsWith(mgr_->Send(Context::Background(), "off", "", "x"), ErrDisabled));
  EXPECT_EQ(Row("off").received, 0);
  EXPECT_FALSE(Row("off").inbound_enabled);
  EXPECT_FALSE(Row("off").enabled);
  EXPECT_EQ(runner_.inputs.size(), 0u);
  mgr_->Close();
  EXPECT_TRUE(FailsWith(Inbound(Msg("a", "b")), ErrUnavailable));
  EXPECT_TRUE(FailsWith(mgr_->Send(Context::Background(), "ops", "", "x"), ErrUnavailable));
}

TEST_F(ManagerTest, OneQueuePlaceHoldsTheSecondMessageAndRefusesTheThird) {
  WebhookConfig ch = Ops();
  ch.queue_size = -5;
  ch.run_timeout_seconds = 5;
  Build({ch}, &runner_);
  runner_.hold = true;
  const SteadyTime before = SteadyClock::now();
  ASSERT_TRUE(Inbound(Msg("a", "one")).has_value());
  ASSERT_TRUE(runner_.WaitRunning());
  const Duration took = SteadyClock::now() - before;
  ASSERT_TRUE(Inbound(Msg("a", "two")).has_value());
  EXPECT_EQ(Row().queue_depth, 1);
  auto third = Inbound(Msg("a", "three"));
  EXPECT_TRUE(FailsWith(third, ErrQueueFull));
  EXPECT_EQ(Row().last_error, "inbound rejected: channel queue full");
  // 5 s raised to 15 s (set and read between the test's two looks at the clock).
  EXPECT_GE(runner_.remaining[0], std::chrono::seconds(15) - took);
  EXPECT_LE(runner_.remaining[0], std::chrono::seconds(15));
  runner_.Release();
  ASSERT_TRUE(peer_.WaitRequests(2));
  EXPECT_EQ(Row().accepted, 2);
  EXPECT_EQ(Row().rejected, 1);
}

// The daemon's turn places are shared with its other entries: with none
// free, a message waits in its queue (a full queue refuses more) and runs
// once one is given back; one still waiting at shutdown is dropped, and its
// sender told.
TEST_F(ManagerTest, AMessageWaitsForAFreeTurnPlace) {
  Admission::Place chat = turns_.TryTake();
  WebhookConfig ch = Ops();
  ch.queue_size = 1;
  mgr_ = Manager::New(Config{{ch}}, &runner_, {.log = cap_.log->Logger(), .turns = &turns_});
  const std::string waits = "[CHANNEL] agent busy: message waits for a free turn";
  ASSERT_TRUE(Inbound(Msg("a", "one")).has_value());
  ASSERT_TRUE(cap_.log->WaitCount(waits, 1));
  ASSERT_TRUE(Inbound(Msg("a", "two")).has_value());
  EXPECT_TRUE(FailsWith(Inbound(Msg("a", "three")), ErrQueueFull));
  chat.Release();
  ASSERT_TRUE(peer_.WaitRequests(2));
  EXPECT_EQ(Posted(0)["ok"], true);
  EXPECT_EQ(Posted(1)["ok"], true);
  EXPECT_EQ(runner_.inputs.size(), 2u);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  chat = turns_.Take(ctx);  // once the last reply is posted
  cancel();
  ASSERT_TRUE(chat);
  ASSERT_TRUE(Inbound(Msg("b", "four")).has_value());
  ASSERT_TRUE(cap_.log->WaitCount(waits, 2));
  mgr_->Close();
  ASSERT_EQ(peer_.RequestCount(), 3u);
  EXPECT_EQ(Posted(2)["sender"], "b");
  EXPECT_EQ(Posted(2)["ok"], false);
  EXPECT_EQ(runner_.inputs.size(), 2u);
}

// The same signed bytes delivered at once several times are taken once:
// the first reserves the signature while its message is checked and queued.
TEST_F(ManagerTest, TheSameMessageDeliveredConcurrentlyIsTakenOnce) {
  Build({Ops()}, &runner_);
  const Call call = Signed(Msg("alice", "hi"));
  std::atomic<int> taken{0}, replays{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = Send(call);
      ++(r ? taken : replays);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrReplay)) << r.error().message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(replays.load(), 7);
}

// Each channel's accepted messages, the daemon's posts to it and the
// operator's posts have rooms of their own in the replay memory: one channel
// filling its room leaves the others' messages and the operator's sends
// their places.
TEST_F(ManagerTest, OneChannelsMessagesTakeOnlyTheirOwnRoom) {
  WebhookConfig fs = Ops();
  fs.name = "fs";
  mgr_ = Manager::New(Config{{Ops(), fs}}, &runner_,
                      {.log = cap_.log->Logger(), .signatures_per_room = 2});
  // Two messages and their replies (to two senders: two posts) fill the
  // channel's rooms.
  ASSERT_TRUE(Inbound(Msg("a", "one")).has_value());
  ASSERT_TRUE(Inbound(Msg("b", "two")).has_value());
  ASSERT_TRUE(peer_.WaitRequests(2));
  EXPECT_TRUE(FailsWith(Inbound(Msg("c", "three")), ErrQueueFull));

  EXPECT_TRUE(Inbound(Msg("b", "hi"), "fs").has_value());
  EXPECT_TRUE(mgr_->Send(Context::Background(), "ops", "", "one").has_value());
  EXPECT_TRUE(mgr_->Send(Context::Background(), "fs", "", "two").has_value());
  EXPECT_TRUE(FailsWith(mgr_->Send(Context::Background(), "ops", "", "three"), ErrQueueFull));
  ASSERT_TRUE(peer_.WaitRequests(5));
  // The worker counts a post once it has read the answer, after the peer
  // has seen the request.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Row("ops").sent_ok < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Row("ops").sent_ok, 3);
}

// The signature file of two channels at their fullest (each one's inbound
// and post rooms, and the operator's) is read whole at the next start: a
// message it holds is a replay.
TEST_F(ManagerTest, AFullSignatureFileOfTwoChannelsIsReadWhole) {
  const Call replayed = Signed(Msg("alice", "hi"));
  const int64_t now = UnixSeconds(Now());
  std::vector<std::pair<std::string, std::vector<std::string>>> rooms = {
      {InboundRoom("ops"), {std::string(replayed.headers.Get("X-Talven-Signature"))}},
      {PostRoom("ops"), {}},
      {InboundRoom("fs"), {}},
      {PostRoom("fs"), {}},
      {std::string(kOperatorRoom), {}}};
  int n = 0;
  for (auto& [room, sigs] : rooms) {
    while (sigs.size() < kMaxSignatures) sigs.push_back(fmt::format("{:064x}", ++n));
  }
  testutil::TempDir tmp;
  tmp.Write(std::string(kSignatureFile), testing::SignatureFile(rooms, now));
  WebhookConfig fs = Ops();
  fs.name = "fs";
  mgr_ = Manager::New(
      Config{{Ops(), fs}}, &runner_,
      {.log = cap_.log->Logger(), .signature_file = tmp.Join(std::string(kSignatureFile))});
  EXPECT_EQ(cap_.log->Count("[CHANNEL] signature file unusable, its signatures forgotten"), 0)
      << cap_.log->Text();
  EXPECT_TRUE(FailsWith(Send(replayed), ErrReplay));
}

TEST_F(ManagerTest, ALargeQueueIsCappedAt1024Places) {
  WebhookConfig ch = Ops();
  ch.queue_size = 5000;
  Build({ch}, &runner_);
  runner_.hold = true;
  ASSERT_TRUE(Inbound(Msg("a", "first")).has_value());
  ASSERT_TRUE(runner_.WaitRunning());
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(Inbound(Msg("a", std::to_string(i))).has_value()) << i;
  EXPECT_TRUE(FailsWith(Inbound(Msg("a", "over")), ErrQueueFull));
}

TEST_F(ManagerTest, FailuresAndLongRepliesArePostedAsNotices) {
  Build({Ops()}, &runner_);
  runner_.reply = std::string(9000, 'r');
  ASSERT_TRUE(Inbound(Msg("a", "long")).has_value());
  ASSERT_TRUE(peer_.WaitRequests(1));
  EXPECT_EQ(Posted(0)["text"], std::string(8000, 'r') + "\n…（超出 8000 字符已截断）");

  runner_.reply = " \n";
  ASSERT_TRUE(Inbound(Msg("a", "empty")).has_value());
  ASSERT_TRUE(peer_.WaitRequests(2));
  EXPECT_EQ(Posted(1)["text"], "⚠️ Agent 本轮未产出内容（详见 daemon 日志）");
  EXPECT_EQ(Posted(1)["ok"], false);

  runner_.fail = "model down";
  ASSERT_TRUE(Inbound(Msg("a", "fail")).has_value());
  ASSERT_TRUE(peer_.WaitRequests(3));
  EXPECT_EQ(Posted(2)["text"], "⚠️ Agent 执行失败：model down");
  EXPECT_EQ(Posted(2)["ok"], false);
  EXPECT_EQ(Row().last_error, "agent run: model down");
}

// A run that throws, whatever it throws, fails that message alone: its
// sender is told why, and the channel answers the next one.
TEST_F(ManagerTest, ARunThatThrowsFailsItsMessageOnly) {
  Build({Ops()}, &runner_);
  struct Case {
    std::function<void()> raise;
    std::string notice;
  } cases[] = {
      {[] { throw std::length_error("field value too large"); },
       "⚠️ Agent 执行失败：field value too large"},
      {[] { throw 7; }, "⚠️ Agent 执行失败：unknown exception (int)"},
  };
  size_t posted = 0;
  for (const Case& c : cases) {
    runner_.raise = c.raise;
    ASSERT_TRUE(Inbound(Msg("a", "hi")).has_value());
    ASSERT_TRUE(peer_.WaitRequests(++posted)) << c.notice;
    EXPECT_EQ(Posted(posted - 1)["text"], c.notice);
    EXPECT_EQ(Posted(posted - 1)["ok"], false);
  }
  runner_.raise = nullptr;
  ASSERT_TRUE(Inbound(Msg("a", "again")).has_value());
  ASSERT_TRUE(peer_.WaitRequests(++posted));
  EXPECT_EQ(Posted(posted - 1)["text"], "hello back");
}

TEST_F(ManagerTest, WithoutARunnerTheChannelPostsANotice) {
  Build({Ops()}, nullptr);
  ASSERT_TRUE(Inbound(Msg("a", "hi")).has_value());
  ASSERT_TRUE(peer_.WaitRequests(1));
  EXPECT_EQ(Posted(0)["text"],
            "⚠️ 渠道消息未能执行：Agent Runtime 未接线（见 /api/v1/channels "
            "problems）");
}

TEST_F(ManagerTest, ARunCutByShutdownIsCountedAndItsSenderTold) {
  Build({Ops()}, &runner_);
  runner_.hold = true;
  ASSERT_TRUE(Inbound(Msg("alice", "hi")).has_value());
  ASSERT_TRUE(runner_.WaitRunning());
  mgr_->Close();  // joins the worker
  EXPECT_EQ(Row().last_error, "agent run aborted by shutdown");
  ASSERT_EQ(peer_.RequestCount(), 1u);
  EXPECT_EQ(Posted(0)["sender"], "alice");
  EXPECT_EQ(Posted(0)["text"],
            "⚠️ 渠道消息未能执行：daemon 正在关闭，请稍后重新发送");
  EXPECT_EQ(Posted(0)["ok"], false);
  auto dropped = cap_.log->With("[CHANNEL] queued messages dropped at shutdown");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["count"], 1);
}

TEST_F(ManagerTest, SendPostsAsSystemWithoutTheAgentAndCountsFailures) {
  Build({Ops()}, &runner_);
  ASSERT_TRUE(mgr_->Send(Context::Background(), "ops", " ", "ping").has_value());
  json::Map env = Posted(0);
  EXPECT_EQ(env["sender"], "system");
  EXPECT_EQ(env["session_id"], "channel:ops:system");
  EXPECT_EQ(env["ok"], true);
  EXPECT_TRUE(runner_.inputs.empty());
  EXPECT_TRUE(FailsWith(mgr_->Send(Context::Background(), "nope", "", "x"), ErrNotFound));
  EXPECT_TRUE(FailsWith(mgr_->Send(Context::Background(), "ops", "", ""), ErrBadSender));

  peer_.Push(PeerResponse::Text(500, ""));
  auto st = mgr_->Send(Context::Background(), "ops", "op", "ping");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "channel ops returned HTTP 500");
  Status row = Row();
  EXPECT_EQ(row.sent_ok, 1);
  EXPECT_EQ(row.sent_fail, 1);
  EXPECT_EQ(row.last_error, "send failed: channel ops returned HTTP 500");
  auto warn = cap_.log->With("[CHANNEL] send failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["channel"], "ops");
  EXPECT_EQ(cap_.log->Text().find(kSecret), std::string::npos);
}

// Messages queued when the manager closes are run and answered within the
// drain time; Close returns once they are.
TEST_F(ManagerTest, CloseWorksOffQueuedMessagesWithinTheDrainTime) {
  runner_.hold = true;
  Build({Ops()}, &runner_);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(Inbound(Msg("alice", text)).has_value()) << text;
  }
  ASSERT_TRUE(runner_.WaitRunning());
  std::thread closer([&] { mgr_->Close(std::chrono::minutes(5)); });
  // Once closing, the manager takes nothing new (a body it would refuse
  // anyway queues nothing before that).
  for (;;) {
    auto r = Inbound("{}");
    if (!r && Is(r.error(), ErrUnavailable)) break;
    std::this_thread::yield();
  }
  runner_.Release();
  closer.join();
  EXPECT_EQ(runner_.inputs.size(), 3u);
  EXPECT_EQ(peer_.RequestCount(), 3u);
  EXPECT_EQ(Posted(2)["text"], "hello back");
  EXPECT_EQ(cap_.log->Count("[CHANNEL] queued messages dropped at shutdown"), 0);
}

TEST_F(ManagerTest, MessagesLeftAfterTheDrainTimeAreLoggedWithTheirCount) {
  runner_.hold = true;  // the first run never ends by itself
  Build({Ops()}, &runner_);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(Inbound(Msg("alice", text)).has_value()) << text;
  }
  ASSERT_TRUE(runner_.WaitRunning());
  mgr_->Close(std::chrono::milliseconds(100));
  EXPECT_EQ(runner_.inputs.size(), 1u);
  // The run cut and the two never started: each sender is told.
  ASSERT_EQ(peer_.RequestCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Posted(i)["ok"], false) << i;
    EXPECT_EQ(Posted(i)["sender"], "alice") << i;
  }
  int found = 0;
  for (const json::Map& r : cap_.log->Records()) {
    if (r.value("msg", "") != "[CHANNEL] queued messages dropped at shutdown") continue;
    ++found;
    EXPECT_EQ(r["channel"], "ops");
    EXPECT_EQ(r["count"], 3);
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace talven::channel
