// Chat turns through the running daemon: a signed-in client posts to the chat
// stream, the agent runs against a local OpenAI-compatible provider named in
// config.json, and the run lands in the usage ledger and the episodes; a stop
// signal during a run drains, refuses new work and still ends cleanly; under
// a low descriptor limit, turns and connections stay within their budgets.
#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/chat_test_util.h"
#include "internal/model/router.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::cmd {
namespace {

using gateway::testing::Device;
using gateway::testing::StreamReader;
using gateway::testing::TypesOf;
using testing::DaemonProcess;
using testutil::FreePort;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

class DaemonChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.SetHandler([this](const PeerRequest& r) { return Answer(r); });
    WriteConfig(true);
  }
  void TearDown() override {
    peer_.Release();
    peer_.Stop();  // its handler writes into this fixture
  }

  // config.json naming the local provider as the default model.
  void WriteConfig(bool auth) {
    json::Object cfg = testing::LocalModelConfig(peer_.URL());
    if (!auth) cfg["auth"] = json::Object{{"enabled", false}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
  }

  std::string Data() const { return tmp_.Join("data"); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<DaemonProcess> Start(std::vector<std::string> extra = {},
                                       const std::string& preamble = "") {
    std::vector<std::string> args = {"daemon", "-data", Data(), "-port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<DaemonProcess>(args, tmp_.path(), tmp_.Join("xdg"), preamble);
  }

  httpclient::Response Post(const std::string& path, const std::string& body,
                            const std::string& token = "") {
    httpclient::Client client;
    httpclient::Request req{.method = "POST", .url = Base() + path, .body = body};
    req.headers.Set("Content-Type", "application/json");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }

  // Signs a fresh device in through the challenge and its signed answer.
  std::string Login() { return gateway::testing::SignIn(Base()); }

  // What the provider's streams do besides answering.
  enum class Trouble {
    kNone,
    kSplitEmoji,
    kHugePlan,
    kHugeAnswer,      // the answer shown to the user passes the line limit after "Hi "
    kContextTooLong,  // the first model step is refused inside its stream
    kErrorObject
  };

  // Answers each agent stage by the system prompt that names it; the
  // execution stage is held while hold_llm_ is set. Streams go wrong as
  // trouble_ says.
  PeerResponse Answer(const PeerRequest& req) {
    testutil::AgentCall call = testutil::ReadAgentCall(req);
    if (call.stream) {
      switch (trouble_.load()) {
        case Trouble::kSplitEmoji:  // the two UTF-16 halves of U+1F600 in two chunks
          return PeerResponse::SSE({R"({"choices":[{"delta":{"content":"\ud83d"}}]})",
                                    R"({"choices":[{"delta":{"content":"\ude00"}}]})", "[DONE]"});
        case Trouble::kHugePlan:
          if (call.stage == "plan") {
            std::string big = testutil::DeltaChunk("content", std::string(huge_bytes_, 'x'));
            return PeerResponse::SSE({big, big, big, "[DONE]"});
          }
          break;
        case Trouble::kHugeAnswer:
          if (call.stage == "llm" || call.stage == "other") {
            std::string big = testutil::DeltaChunk("content", std::string(huge_bytes_, 'x'));
            return PeerResponse::SSE({testutil::DeltaChunk("content", "Hi "), big, big, "[DONE]"});
          }
          break;
        case Trouble::kContextTooLong:  // as OpenAI reports it within a stream
          if (call.stage == "llm" && llm_calls_++ == 0) {
            return PeerResponse::SSE(
                {R"({"error":{"message":"This model's maximum context length is 8192 tokens.",)"
                 R"("type":"invalid_request_error","param":"messages",)"
                 R"("code":"context_length_exceeded"}})"});
          }
          break;
        case Trouble::kErrorObject:  // as OpenAI reports a rate limit within a stream
          return PeerResponse::SSE(
              {testutil::DeltaChunk("content", "Hi "),
               R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})"});
        default:
          break;
      }
    }
    PeerResponse r = testutil::AnswerAgentCall(call, {.llm = "Hello from the daemon"});
    if (call.stage == "llm" && hold_llm_) r.hold_head = true;
    return r;
  }

  // The frames of one chat stream turn, through the agent or straight to the model.
  std::vector<json::Map> Turn(bool agent) {
    json::Map body{{"message", "how are you"}, {"use_agent", agent}};
    auto resp = Post("/api/v1/chat/stream", json::Marshal(body));
    EXPECT_EQ(resp.status, 200) << resp.body;
    return gateway::testing::FramesIn(resp.body);
  }

  testutil::TempDir tmp_;
  HttpPeer peer_;
  std::atomic<bool> hold_llm_ = false;
  std::atomic<Trouble> trouble_ = Trouble::kNone;
  std::atomic<size_t> huge_bytes_ = 0;
  std::atomic<int> llm_calls_ = 0;
  int port_ = FreePort();
};

// Everything under root, and root itself, that others than its owner may
// read, search or change, with its mode.
std::vector<std::string> OpenToOthers(const std::string& root) {
  std::vector<std::string> out;
  if (auto info = os::Lstat(root); info && (info->perm() & 077) != 0) {
    out.push_back(fmt::format("{} {:o}", root, info->perm()));
  }
  auto entries = os::ReadDir(root);
  if (!entries) return {root + ": " + entries.error().message()};
  for (const os::DirEntry& e : *entries) {
    if (e.is_symlink) continue;  // a link's own mode means nothing
    std::string p = path::Join(root, e.name);
    if (e.is_dir) {
      for (std::string& deeper : OpenToOthers(p)) out.push_back(std::move(deeper));
    } else if (auto info = os::Lstat(p); info && (info->perm() & 077) != 0) {
      out.push_back(fmt::format("{} {:o}", p, info->perm()));
    }
  }
  return out;
}

TEST_F(DaemonChatTest, ATurnStreamsThroughTheAgentAndLandsInUsageAndEpisodes) {
  // A data folder as a user made it by hand, open to all, with a log folder.
  json::Object cfg = testing::LocalModelConfig(peer_.URL());
  cfg["logging"] = json::Object{{"dir", "logs"}};
  tmp_.Write("data/config.json", json::Marshal(cfg));
  ASSERT_TRUE(os::Chmod(Data(), 0755));
  ASSERT_TRUE(os::Chmod(path::Join(Data(), "config.json"), 0644));
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  std::string body = R"({"message":"say hello to the daemon"})";
  EXPECT_EQ(Post("/api/v1/chat/stream", body).status, 401);
  std::string token = Login();
  ASSERT_FALSE(token.empty());

  auto resp = Post("/api/v1/chat/stream", body, token);
  ASSERT_EQ(resp.status, 200) << resp.body;
  std::vector<json::Map> frames = gateway::testing::FramesIn(resp.body);
  ASSERT_GE(frames.size(), 4u) << resp.body;
  std::string run_id(resp.headers.Get("X-Talven-Run-Id"));
  EXPECT_EQ(frames.front(), (json::Map{{"type", "run"}, {"run_id", run_id}}));
  std::string content;
  for (const json::Map& f : frames) {
    if (f.value("type", "") == "content") content += f.value("content", "");
  }
  EXPECT_EQ(content, "Hello from the daemon");
  std::vector<std::string> types = TypesOf(frames);
  size_t n = types.size();
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"usage", "finish", "done"}));
  EXPECT_EQ(frames[n - 3]["usage"]["total_tokens"], 60);  // four calls of 15
  // The four calls of the turn, streamed or whole, share one kept-alive connection.
  EXPECT_EQ(peer_.Connections(), 1u);
  // The data folder and all it holds are its owner's alone, the databases'
  // journals and the lock file of the running daemon included.
  EXPECT_EQ(OpenToOthers(Data()), std::vector<std::string>{});

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
  EXPECT_EQ(OpenToOthers(Data()), std::vector<std::string>{});

  auto usage = json::Parse(*os::ReadFile(path::Join(Data(), "stats", "usage.json")));
  ASSERT_TRUE(usage.has_value());
  EXPECT_NE(usage->dump().find("\"runs\":1"), std::string::npos) << usage->dump();
  auto days = os::ReadDir(path::Join(Data(), "episodes"));
  ASSERT_TRUE(days.has_value());
  std::string episodes;
  for (const auto& e : *days) episodes += *os::ReadFile(path::Join(Data(), "episodes", e.name));
  EXPECT_NE(episodes.find("say hello to the daemon"), std::string::npos) << episodes;
}

TEST_F(DaemonChatTest, AStopSignalDrainsRefusesNewWorkAndStopsTheRunAtTheTimeout) {
  WriteConfig(false);
  hold_llm_ = true;
  // The refusal below must come within the drain: a loaded machine can take
  // a good part of a second between the log line and the request.
  auto d = Start({"-drain-timeout", "2s"});
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  StreamReader stream(Base() + "/api/v1/chat/stream", R"({"message":"wait for me"})");
  ASSERT_TRUE(peer_.WaitRequests(3));  // reflection, plan, then the held execution call
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->WaitFor("[KERNEL] draining active runs before shutdown")) << d->Stderr();

  auto refused = Post("/api/v1/chat/stream", R"({"message":"one more"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("\"draining\":true"), std::string::npos) << refused.body;

  std::vector<json::Map> frames = stream.Rest();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front()["type"], "run");
  std::vector<std::string> types = TypesOf(frames);
  EXPECT_NE(std::find(types.begin(), types.end(), "stopped"), types.end());
  EXPECT_EQ(frames.back()["type"], "error");
  EXPECT_EQ(frames.back()["stopped"], true);

  process::ExitStatus st = d->Wait();
  EXPECT_EQ(st.code, 0) << st.String() << "\n" << d->Stderr();
  EXPECT_TRUE(d->HasRecord("[KERNEL] drain timeout, forcing stop"));
  EXPECT_GT(d->IndexOf("[KERNEL] talven stopped"),
            d->IndexOf("[KERNEL] drain timeout, forcing stop"));
  EXPECT_FALSE(os::Exists(path::Join(Data(), "talven.lock")));
}

std::string ContentOf(const std::vector<json::Map>& frames) {
  std::string out;
  for (const json::Map& f : frames) {
    if (f.value("type", "") == "content") out += f.value("content", "");
  }
  return out;
}

TEST_F(DaemonChatTest, StreamsThatGoWrongAtTheProviderReachTheUserAsTheyAre) {
  HttpPeer backup;
  backup.SetHandler([](const PeerRequest& r) {
    return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), {.other = "backup here"});
  });
  json::Object cfg = testing::LocalModelConfig(peer_.URL());
  cfg["auth"] = json::Object{{"enabled", false}};
  cfg["models"].push_back(json::Object{
      {"name", "backup"}, {"endpoint", backup.URL()}, {"api_key", "sk-test"}, {"model", "m-2"}});
  tmp_.Write("data/config.json", json::Marshal(cfg));
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();

  // An emoji split into its UTF-16 halves across two chunks arrives whole.
  trouble_ = Trouble::kSplitEmoji;
  std::vector<json::Map> frames = Turn(false);
  EXPECT_EQ(ContentOf(frames), "\U0001F600");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["type"], "done");

  // A plan whose lines pass the router's line limit is cut as one past the
  // stage's own limit is: the turn goes on and ends normally, and the
  // provider is not blamed.
  trouble_ = Trouble::kHugePlan;
  for (size_t bytes : {300'000u, 2'700'000u}) {
    huge_bytes_ = bytes;
    frames = Turn(true);
    std::vector<std::string> types = TypesOf(frames);
    EXPECT_EQ(std::find(types.begin(), types.end(), "error"), types.end()) << bytes;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()["type"], "done");
    EXPECT_EQ(ContentOf(frames), "Hello from the daemon");
  }
  // An answer shown to the user that passes the line limit is shown cut:
  // its text so far, then the notice of the cut, straight from the model or
  // through the agent.
  trouble_ = Trouble::kHugeAnswer;
  huge_bytes_ = 300'000;
  const std::string cut = "Hi " + std::string(model::kStreamCutNotice);
  for (bool agent : {false, true}) {
    frames = Turn(agent);
    std::vector<std::string> types = TypesOf(frames);
    EXPECT_EQ(std::find(types.begin(), types.end(), "error"), types.end()) << agent;
    EXPECT_EQ(ContentOf(frames), cut) << agent;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()["type"], "done");
    if (!agent) {  // the model's own finish frame, of a cut answer
      EXPECT_NE(std::find(frames.begin(), frames.end(),
                          json::Map{{"finishReason", "length"}, {"type", "finish"}}),
                frames.end());
    }
  }
  // The log reaches the test on a pipe of its own: waited for, not sampled.
  EXPECT_TRUE(d->WaitFor("stream cut at an over-long line"));
  EXPECT_FALSE(d->HasRecord("stream failed"));

  // A model step the provider refuses inside its stream as too long for the
  // model's context is tried again with less, as such an answer over HTTP is.
  trouble_ = Trouble::kContextTooLong;
  frames = Turn(true);
  std::vector<std::string> types = TypesOf(frames);
  EXPECT_EQ(std::find(types.begin(), types.end(), "error"), types.end());
  EXPECT_EQ(ContentOf(frames), "Hello from the daemon");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["type"], "done");
  EXPECT_EQ(llm_calls_, 2);
  EXPECT_TRUE(d->WaitFor("[AGENT] step context too long, retrying with reduced ledger"));

  // An error the provider sends inside a stream reaches the user with its
  // message, through either road, and is logged as the provider's failure.
  trouble_ = Trouble::kErrorObject;
  const std::string said =
      "all model providers failed: provider sent an error in the stream: Rate limit reached "
      "(rate_limit_exceeded)";
  frames = Turn(false);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(ContentOf(frames), "Hi ");
  EXPECT_EQ(frames.back()["type"], "error");
  EXPECT_EQ(frames.back().value("error", ""), said);
  frames = Turn(true);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["type"], "error");
  EXPECT_NE(frames.back().value("error", "").find(said), std::string::npos) << frames.back().dump();
  EXPECT_TRUE(d->WaitFor("stream failed"));

  // Those failures count toward the provider's breaker: once it opens, the
  // other provider answers.
  bool backup_answered = false;
  for (int i = 0; i < 10 && !backup_answered; ++i) {
    frames = Turn(false);
    ASSERT_FALSE(frames.empty());
    backup_answered = ContentOf(frames) == "backup here";
    if (!backup_answered) {
      EXPECT_EQ(frames.back().value("error", ""), said);
    }
  }
  EXPECT_TRUE(backup_answered) << d->Stderr();
  EXPECT_EQ(frames.back()["type"], "done");
}

// The next WebSocket message that is not a bus event; none once the
// connection ended.
std::optional<json::Map> NextReply(httpserver::testing::WsClient& ws) {
  for (;;) {
    auto f = ws.ReadFrame();
    if (!f || f->opcode == 8) return std::nullopt;
    if (f->opcode == 9) {
      ws.SendFrame(10, f->payload);
      continue;
    }
    auto j = json::Parse(f->payload);
    if (!j) return std::nullopt;
    if (j->value("type", "") != "event") return *j;
  }
}

// Every way a turn starts shares one budget of places derived from the
// open-file limit, and client connections have theirs. Under a limit of 256
// descriptors, a crowd of kept-alive connections, WebSocket turns and chat
// streams: the oldest idle connections are closed to make room, turns past
// the budget are refused with their entry's "busy", and every turn admitted
// runs to its end and lands in the episodes; nothing runs out of descriptors.
TEST_F(DaemonChatTest, TurnsAndConnectionsStayWithinTheDescriptorLimit) {
  using httpserver::testing::Client;
  using httpserver::testing::WsClient;
  WriteConfig(false);
  hold_llm_ = true;
  auto d = Start({}, "ulimit -n 256");
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  json::Map plan = d->Record("gateway descriptor budget");
  ASSERT_EQ(plan.value("open_files", 0), 256) << d->Stderr();
  const int turns = plan.value("turns", 0);
  const int connections = plan.value("connections", 0);
  constexpr int kWebSocketTurns = 12;
  constexpr int kIdle = 150;
  ASSERT_GT(turns, kWebSocketTurns);
  ASSERT_GT(plan.value("websockets", 0), kWebSocketTurns);

  // Connections kept alive after one request, from several addresses (each
  // has its own rate limit).
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    std::string from = fmt::format("127.0.1.{}", 1 + i / 50);
    idle.push_back(std::make_unique<Client>(port_, from.c_str()));
    ASSERT_TRUE(idle.back()->Send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto resp = idle.back()->ReadResponse();
    ASSERT_TRUE(resp.has_value()) << i;
    ASSERT_EQ(resp->status, 200) << i;
  }

  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < kWebSocketTurns; ++i) {
    sockets.push_back(std::make_unique<WsClient>(port_));
    auto up = sockets.back()->Handshake("/ws");
    ASSERT_TRUE(up && up->status == 101) << i;
    ASSERT_TRUE(sockets.back()->SendFrame(
        1, fmt::format(R"({{"type":"chat","message":"ws turn {} of the crowd"}})", i)));
  }
  // Each turn asks for a reflection and a plan, then its held execution call.
  ASSERT_TRUE(peer_.WaitRequests(3 * kWebSocketTurns));

  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = kWebSocketTurns; i < turns + 3; ++i) {
    streams.push_back(std::make_unique<StreamReader>(
        Base() + "/api/v1/chat/stream",
        fmt::format(R"({{"message":"stream turn {} of the crowd"}})", i)));
    ASSERT_TRUE(streams.back()->WaitHead()) << i;
    EXPECT_EQ(streams.back()->status(), i < turns ? 200 : 503) << i;
  }
  ASSERT_TRUE(peer_.WaitRequests(3 * turns));
  sockets.push_back(std::make_unique<WsClient>(port_));
  WsClient& late = *sockets.back();
  auto up = late.Handshake("/ws");
  ASSERT_TRUE(up && up->status == 101);
  ASSERT_TRUE(late.SendFrame(1, R"({"type":"chat","message":"one too many"})"));
  auto busy = NextReply(late);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(
      *busy,
      (json::Map{{"message", fmt::format("同时进行的对话已满（上限 {} 个），请稍后重试", turns)},
                 {"type", "error"}}));
  EXPECT_EQ(peer_.RequestCount(), static_cast<size_t>(3 * turns));

  // The idle connections made room for the rest, the oldest first.
  for (int i = 0; i < kIdle + turns - connections; ++i) EXPECT_TRUE(idle[i]->WaitClosed()) << i;

  peer_.Release();
  for (int i = 0; i < kWebSocketTurns; ++i) {
    auto reply = NextReply(*sockets[i]);
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(*reply, (json::Map{{"message", "Hello from the daemon"}, {"type", "response"}})) << i;
  }
  for (size_t i = 0; i + kWebSocketTurns < static_cast<size_t>(turns); ++i) {
    std::vector<json::Map> frames = streams[i]->Rest();
    ASSERT_FALSE(frames.empty()) << i;
    EXPECT_EQ(frames.back()["type"], "done") << i;
  }

  sockets.clear();  // a socket that does not answer the close frame costs a second at the stop
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
  EXPECT_EQ(d->Stderr().find("too many open files"), std::string::npos) << d->Stderr();
  auto days = os::ReadDir(path::Join(Data(), "episodes"));
  ASSERT_TRUE(days.has_value());
  std::string episodes;
  for (const auto& e : *days) episodes += *os::ReadFile(path::Join(Data(), "episodes", e.name));
  for (int i = 0; i < turns; ++i) {
    std::string msg =
        fmt::format("{} turn {} of the crowd", i < kWebSocketTurns ? "ws" : "stream", i);
    EXPECT_NE(episodes.find(msg), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace talven::cmd
