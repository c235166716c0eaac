// The chat routes over real HTTP against an in-process gateway, a real agent
// runtime and router, and a scripted local model provider.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agent/context/identity.h"
#include "internal/gateway/chat.h"
#include "internal/gateway/chat_test_util.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::gateway {
namespace {

using testing::ChatFixture;
using testing::FramesIn;
using testing::ModelCall;
using testing::PeerResponse;
using testing::TypesOf;

// Adds nothing to the fixture; it gives the tests here their own suite name. Tests change the
// script or the config first and then call Start, which lets the gateway come up with them.
class ChatTest : public ChatFixture {};

// Holds the answers of one stage until the peer is released or the client leaves.
auto HoldStage(std::string stage) {
  // The stage is captured by value, because the returned function is called long after this one
  // has ended.
  return [stage](const ModelCall& c) -> std::optional<PeerResponse> {
    // Other stages get no scripted answer from here, so a run proceeds as usual until it reaches
    // the held one.
    if (c.stage != stage) return std::nullopt;
    PeerResponse r = testing::WholeAnswer("{}");
    // Even the head of the answer is kept back, so the caller waits for the response itself and
    // not for its body.
    r.hold_head = true;
    return r;
  };
}

// The type of a stream body's last frame; "" when it has none (a refusal's
// JSON body, say).
std::string LastType(std::string_view body) {
  std::vector<std::string> types = TypesOf(FramesIn(body));
  return types.empty() ? "" : types.back();
}

std::string ContentOf(const std::vector<json::Map>& frames) {
  std::string out;
  for (const json::Map& f : frames) {
    // Reasoning, plan, tool result and error frames have a "content" key as well, so the type
    // decides what belongs to the answer.
    if (f.value("type", "") == "content") out += f.value("content", "");
  }
  return out;
}

TEST_F(ChatTest, AnAgentRunStreamsItsEventsThenUsageFinishDone) {
  Start();
  auto resp = Stream({{"message", "hello"}});
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(resp.headers.Get("X-Accel-Buffering"), "no");
  std::vector<json::Map> frames = FramesIn(resp.body);
  // The checks below index from both ends. Five is the least that fits: the run and phase frames
  // in front, then usage, finish and done.
  ASSERT_GE(frames.size(), 5u) << resp.body;

  std::string run_id(resp.headers.Get("X-Talven-Run-Id"));
  EXPECT_EQ(run_id.size(), 16u);
  // The id in the head and the one in the first frame must agree, since a client may take either
  // to stop the run.
  EXPECT_EQ(frames.front(), (json::Map{{"type", "run"}, {"run_id", run_id}}));
  // A phase event has no frame type of its own; it travels as reasoning with the phase name in
  // brackets in front.
  EXPECT_EQ(frames[1]["content"], "【reflect】反思：识别意图与能力缺口");
  std::vector<std::string> types = TypesOf(frames);
  EXPECT_NE(std::find(types.begin(), types.end(), "plan"), types.end());
  EXPECT_EQ(ContentOf(frames), "Hello there");

  size_t n = frames.size();
  // The usage frame comes from the runtime's events. Finish and done are written by
  // StreamChatViaAgent once Run has returned without an error, which fixes this order at the end.
  EXPECT_EQ(frames[n - 3]["type"], "usage");
  EXPECT_FALSE(frames[n - 3]["model"].get<std::string>().empty());
  EXPECT_EQ(frames[n - 3]["usage"]["total_tokens"], 60);  // four calls of 15
  EXPECT_EQ(frames[n - 2], (json::Map{{"type", "finish"}, {"finishReason", "stop"}}));
  EXPECT_EQ(frames[n - 1], (json::Map{{"type", "done"}}));
  EXPECT_TRUE(resp.body.ends_with("data: {\"type\":\"done\"}\n\n"));
  // The run must have left the run table by the time its stream has ended.
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());
}

TEST_F(ChatTest, TheDirectPathStreamsOnePlainCompletion) {
  Script([](const ModelCall& c) -> std::optional<PeerResponse> {
    return testing::StreamedAnswer("plain text", "thinking");
  });
  Start();
  // The history has a system entry that must not reach the model, and "main" names a configured
  // provider, not a model: the provider is sent "m-1" below.
  json::Map body{
      {"message", "hi"},
      {"use_agent", false},
      {"temperature", 0.5},
      {"max_tokens", 99},
      {"model", "main"},
      {"history", json::Map::array({json::Map{{"role", "user"}, {"content", "u0"}},
                                    json::Map{{"role", "system"}, {"content", "s"}},
                                    json::Map{{"role", "assistant"}, {"content", "a0"}}})}};
  auto resp = Stream(body);
  ASSERT_EQ(resp.status, 200);
  // No run is made on this path, so there is no id to give out.
  EXPECT_EQ(resp.headers.Get("X-Talven-Run-Id"), "");
  std::vector<json::Map> frames = FramesIn(resp.body);
  // The provider sends its text in two deltas, and each is relayed as its own frame instead of
  // being gathered first.
  ASSERT_EQ(TypesOf(frames),
            (std::vector<std::string>{"reasoning", "content", "content", "finish", "done"}));
  EXPECT_EQ(frames[0]["content"], "thinking");
  EXPECT_EQ(ContentOf(frames), "plain text");
  EXPECT_EQ(frames[3]["finishReason"], "stop");

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  json::Map sent = calls[0].body;
  EXPECT_EQ(sent["model"], "m-1");
  EXPECT_EQ(sent["temperature"], 0.5);
  EXPECT_EQ(sent["max_tokens"], 99);
  // System prompt, u0, a0 and the new turn: the history's own system entry is left out.
  ASSERT_EQ(sent["messages"].size(), 4u);
  std::string system = sent["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with(agent::kIdentityPrompt));
  EXPECT_NE(system.find("【系统时钟】现在是 "), std::string::npos);
  EXPECT_EQ(sent["messages"][1]["content"], "u0");
  EXPECT_EQ(sent["messages"][2]["content"], "a0");
  // Without attachments the content goes out as a plain string and not as a list of parts.
  EXPECT_EQ(sent["messages"][3], (json::Map{{"role", "user"}, {"content", "hi"}}));
}

TEST_F(ChatTest, AModelFailureEndsTheStreamWithOneErrorFrame) {
  Script([](const ModelCall&) -> std::optional<PeerResponse> {
    return PeerResponse::Text(500, "provider down");
  });
  Start();
  for (bool agent_path : {true, false}) {
    auto resp = Stream({{"message", "hi"}, {"use_agent", agent_path}});
    // The failure arrives as a frame in a stream with status 200. On the agent path the head has
    // already left when the run is registered, so a status could no longer tell of it.
    ASSERT_EQ(resp.status, 200);
    std::vector<json::Map> frames = FramesIn(resp.body);
    ASSERT_FALSE(frames.empty());
    std::vector<std::string> types = TypesOf(frames);
    // An agent's ErrorEvent is relayed as a reasoning frame, so it does not count here; the one
    // "error" frame is the final one of the handler.
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 1) << resp.body;
    json::Map last = frames.back();
    EXPECT_EQ(last["type"], "error");
    EXPECT_EQ(last["content"], "");
    EXPECT_NE(last["error"].get<std::string>().find("500"), std::string::npos) << last;
    EXPECT_FALSE(last.contains("stopped"));
    // The direct path has written nothing before the provider fails. An agent run has sent its run
    // frame and more by then, so its count is left open.
    if (!agent_path) {
      EXPECT_EQ(frames.size(), 1u) << resp.body;
    }
  }
}

TEST_F(ChatTest, StoppingAStalledRunEndsItsStreamWithStoppedAndError) {
  // Holding the first stage keeps the run alive until the stop arrives; otherwise it could finish
  // before it.
  Script(HoldStage("reflect"));
  Start();
  auto reader = OpenStream({{"message", "wait"}});
  auto first = reader->Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["type"], "run");  // flushed while the model still holds its answer
  std::string id = (*first)["run_id"];
  EXPECT_EQ(reader->run_id(), id);

  // The id is sent with a blank on either side, and the answer shows it trimmed: the route must
  // strip it before the lookup.
  auto stop = Do("POST", "/api/v1/chat/stop", json::Marshal(json::Map{{"run_id", " " + id + " "}}));
  ASSERT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"stopped\":true,\"run_id\":\"" + id + "\",\"stopped_ids\":[\"" + id +
                           "\"],\"count\":1}\n");

  std::vector<json::Map> rest = reader->Rest();
  ASSERT_GE(rest.size(), 2u);
  // Two frames close a stopped run: "stopped" comes from the runtime through the event sink, and
  // the error frame after it from the handler when Run returns.
  const json::Map& stopped = rest[rest.size() - 2];
  EXPECT_EQ(
      stopped,
      (json::Map{
          {"type", "stopped"}, {"run_id", id}, {"reason", "user"}, {"error", "运行已被用户停止"}}));
  // Compared as text, which also fixes the order of the keys that ErrorFrame writes.
  EXPECT_EQ(json::Marshal(rest.back()),
            "{\"content\":\"\",\"error\":\"运行已被用户停止\",\"reason\":\"user\",\"run_id\":\"" +
                id + "\",\"stopped\":true,\"type\":\"error\"}");

  // Once the run is gone its id is unknown. A stop that names an id then gets 404, whereas a stop
  // without one answers 200 even when it finds nothing.
  auto again = Do("POST", "/api/v1/chat/stop", json::Marshal(json::Map{{"run_id", id}}));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again)["error"], "no active run with this id (unknown or already finished)");
}

// The run id goes out in the response head; a stop that names it must find
// the run even when it comes before the run's first frame.
TEST_F(ChatTest, AStopRightAfterTheHeadStopsTheRun) {
  Script(HoldStage("reflect"));
  Start();
  auto reader = OpenStream({{"message", "early"}});
  // Waits for the head alone and reads no frame, so the id below can come only from the header.
  // The handler sends that head from on_registered, after the run has entered the run table.
  ASSERT_TRUE(reader->WaitHead());
  ASSERT_EQ(reader->status(), 200);
  std::string id = reader->run_id();
  ASSERT_FALSE(id.empty());

  auto stop = Do("POST", "/api/v1/chat/stop", json::Marshal(json::Map{{"run_id", id}}));
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.body, "{\"stopped\":true,\"run_id\":\"" + id + "\",\"stopped_ids\":[\"" + id +
                           "\"],\"count\":1}\n");

  std::vector<json::Map> frames = reader->Rest();
  // No frame was read earlier, so the list starts with the run frame; with stopped and error that
  // makes three at least.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front(), (json::Map{{"type", "run"}, {"run_id", id}}));
  EXPECT_EQ(
      frames[frames.size() - 2],
      (json::Map{
          {"type", "stopped"}, {"run_id", id}, {"reason", "user"}, {"error", "运行已被用户停止"}}));
  EXPECT_EQ(frames.back()["stopped"], true);
  EXPECT_EQ(frames.back()["run_id"], id);
  // The run was held in "reflect", so a call of the later "plan" stage would mean that it went on
  // after the stop.
  EXPECT_TRUE(Calls("plan").empty());
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());
}

TEST_F(ChatTest, AnEmptyStopBodyStopsEveryRun) {
  Start();
  // With no run active this is a success with a count of 0, not an error.
  auto none = Do("POST", "/api/v1/chat/stop");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"stopped\":false,\"count\":0}\n");

  Script(HoldStage("reflect"));
  auto a = OpenStream({{"message", "one"}});
  auto b = OpenStream({{"message", "two"}});
  // A set, because the order in which the stopped ids are listed is not part of what is checked.
  std::set<std::string> ids;
  for (auto* r : {a.get(), b.get()}) {
    // Reading the run frame of each stream proves that both runs are registered. Without this wait
    // the stop could come too early and count fewer than two.
    auto f = r->Next();
    ASSERT_TRUE(f.has_value());
    ids.insert((*f)["run_id"].get<std::string>());
  }
  auto all = Do("POST", "/api/v1/chat/stop");
  ASSERT_EQ(all.status, 200);
  json::Map got = Body(all);
  EXPECT_EQ(got["stopped"], true);
  EXPECT_EQ(got["count"], 2);
  EXPECT_EQ(got["stopped_ids"].get<std::set<std::string>>(), ids);
  for (auto* r : {a.get(), b.get()}) {
    std::vector<json::Map> rest = r->Rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back()["stopped"], true);
    // A stop of all runs gives another text than a stop by id, though both mark the frame as
    // stopped.
    EXPECT_EQ(rest.back()["error"], "运行已被中止（服务端关闭）");
  }
}

TEST_F(ChatTest, AClientThatLeavesCancelsItsRun) {
  Script(HoldStage("reflect"));
  Start();
  auto reader = OpenStream({{"message", "leaving"}});
  auto first = reader->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(rt_->ActiveRunIDs().size(), 1u);
  // The run must be waiting on the provider before the client goes, so that it is the pending call
  // which has to be cancelled.
  ASSERT_TRUE(peer_.WaitRequests(1));
  reader->Leave();
  // The model holds its answer, so the handler can only end through the
  // run's context; a graceful shutdown waits for it.
  client_.reset();
  // The time limit turns a handler that never ends into a failed Shutdown instead of a hanging
  // test.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(10));
  EXPECT_TRUE(server_->Shutdown(ctx).has_value()) << log_->Text();
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());
  // The logged error shows that the run ended through its cancelled context and not by an answer
  // from the model.
  EXPECT_NE(log_->Text().find("context canceled"), std::string::npos) << log_->Text();
}

TEST_F(ChatTest, AttachmentsReachTheModelInTheirParts) {
  Start();
  // One kind of attachment each, plus a blank file id that must vanish on the way to the model.
  json::Map body{{"message", "describe"},
                 {"files", json::Map::array({"file-1", ""})},
                 {"images", json::Map::array({"http://img/1"})},
                 {"workspace_files", json::Map::array({"docs/a.txt"})}};
  auto resp = Stream(body);
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(LastType(resp.body), "done") << resp.body;
  auto reflect = Calls("reflect");
  ASSERT_EQ(reflect.size(), 1u);
  json::Map parts = reflect[0].LastContent();
  ASSERT_TRUE(parts.is_array()) << parts;
  // Text, file and image. On the agent path the workspace block sits inside the first text part,
  // so it adds no fourth.
  ASSERT_EQ(parts.size(), 3u) << parts;
  std::string text = parts[0]["text"];
  EXPECT_TRUE(text.starts_with("describe\n\n【附件】")) << text;
  EXPECT_NE(text.find("\n- docs/a.txt\n处理要求（按序执行）："), std::string::npos);
  EXPECT_EQ(parts[1], (json::Map{{"type", "file"}, {"file_id", "file-1"}}));
  EXPECT_EQ(parts[2], (json::Map{{"type", "image_url"}, {"image_url", {{"url", "http://img/1"}}}}));

  // The direct path sends the turn's own parts, the block last.
  body["use_agent"] = false;
  ASSERT_EQ(Stream(body).status, 200);
  // Calls of the direct path belong to none of the agent's stages and are recorded as "other".
  auto direct = Calls("other");
  ASSERT_EQ(direct.size(), 1u);
  json::Map turn = direct[0].LastContent();
  ASSERT_EQ(turn.size(), 4u) << turn;
  EXPECT_EQ(turn[0], (json::Map{{"type", "text"}, {"text", "describe"}}));
  EXPECT_EQ(turn[1]["type"], "file");
  EXPECT_EQ(turn[2]["type"], "image_url");
  EXPECT_TRUE(turn[3]["text"].get<std::string>().starts_with("\n\n【附件】"));
}

TEST_F(ChatTest, WorkspaceFilesAreReadInsideTheWorkspaceOnly) {
  tmp_.Write("workspace/docs/a.txt", "inside text");
  tmp_.Write("secret.txt", "outside text");
  // The link lies inside the workspace but leads to the file next to it. Its name has no ".."
  // segment, so a check of the path's text alone would let it through.
  ASSERT_EQ(symlink(tmp_.Join("secret.txt").c_str(), tmp_.Join("workspace/link.txt").c_str()), 0);
  Plan(R"({"goal":"read","steps":[
    {"id":"1","description":"read a","tool":"read_file","args":{"path":"docs/a.txt"}},
    {"id":"2","description":"climb","tool":"read_file","args":{"path":"../secret.txt"}},
    {"id":"3","description":"link","tool":"read_file","args":{"path":"link.txt"}}]})");
  Start();
  // Here workspace_files only lists names for the prompt. The reads come from the planned steps,
  // and each of the three meets a different outcome.
  auto resp = Stream({{"message", "read them"},
                      {"workspace_files", json::Map::array({"docs/a.txt", "../secret.txt"})}});
  ASSERT_EQ(resp.status, 200);
  // The allowed read has to succeed in the same run, otherwise the missing outside text would
  // prove nothing.
  EXPECT_NE(resp.body.find("inside text"), std::string::npos);
  EXPECT_EQ(resp.body.find("outside text"), std::string::npos) << resp.body;
  // The backslashes belong to the raw string: they are the JSON escapes of the quotes as they
  // stand in the frame.
  EXPECT_NE(resp.body.find(R"(路径 \"../secret.txt\" 含上级段 \"..\"，拒绝（路径穿越防御）)"),
            std::string::npos)
      << resp.body;
  EXPECT_NE(resp.body.find(R"(路径 \"link.txt\" 越出工作文件区，拒绝)"), std::string::npos);
}

TEST_F(ChatTest, RequestsAreCheckedBeforeAnythingStreams) {
  Start();
  // A body that is no JSON and one with a wrong type get the same short text; the decoder's
  // detailed message is not sent. The last body is kChatBodyLimit characters plus 14 bytes of JSON
  // around them, just past the cap.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid request body"},
      {"{\"message\":", 400, "invalid request body"},
      {R"({"message":7})", 400, "invalid request body"},
      {R"({"message":"","files":[],"images":null})", 400, "message or attachment is required"},
      {"{\"message\":\"" + std::string(kChatBodyLimit, 'x') + "\"}", 400,
       "request body too large (limit 4 MiB)"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, since the oversized body would otherwise be printed whole with a
    // failure.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto resp = Do("POST", "/api/v1/chat/stream", c.body);
    ASSERT_EQ(resp.status, c.status) << resp.body.substr(0, 200);
    // A refusal at this point is an ordinary JSON answer, because no stream head has been sent
    // yet.
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(Body(resp)["error"], c.error);
  }
  // A long history well inside the cap is taken.
  json::Map history = json::Map::array();
  // 1000 entries of 2000 characters make 2,000,000 bytes of text, a little under half of the 4 MiB
  // limit.
  for (int i = 0; i < 1000; ++i) {
    history.push_back({{"role", "user"}, {"content", std::string(2000, 'h')}});
  }
  auto long_one = Stream({{"message", "hi"}, {"use_agent", false}, {"history", history}});
  ASSERT_EQ(long_one.status, 200) << long_one.body.substr(0, 200);
  EXPECT_EQ(LastType(long_one.body), "done");

  // Blank text starts no run: the one frame is the runtime's refusal.
  auto blank = Stream({{"message", "  "}});
  // Two spaces are not empty, so the request check lets them pass and the runtime is the one to
  // refuse. No run is registered, so no run frame precedes the error.
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body,
            "data: {\"content\":\"\",\"error\":\"empty input\",\"type\":\"error\"}\n\n");
}

TEST_F(ChatTest, WithoutServicesTheRoutesSayWhatIsMissing) {
  // Both services are missing here. The stream route then names the router, while the plain and
  // the stop route, which need the runtime, name the agent.
  cfg_.model_router = nullptr;
  cfg_.agent_rt = nullptr;
  Start();
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/chat/stream", 503, "model router not available"},
      {"/api/v1/chat", 503, "agent not initialized"},
      {"/api/v1/chat/stop", 503, "agent not initialized"},
  };
  for (const auto& c : cases) {
    auto resp = Do("POST", c.path, R"({"message":"hi"})");
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(Body(resp)["error"], c.error) << c.path;
  }
}

TEST_F(ChatTest, TheRouterAloneServesTheDirectPath) {
  cfg_.agent_rt = nullptr;
  Start();
  // use_agent is not set, which would normally choose the agent; HandleChatStream falls back to
  // the direct path because there is no runtime.
  auto resp = Stream({{"message", "hi"}});
  EXPECT_EQ(resp.headers.Get("X-Talven-Run-Id"), "");
  EXPECT_EQ(LastType(resp.body), "done");
  EXPECT_EQ(Calls("other").size(), 1u);
}

TEST_F(ChatTest, ImagesForAModelThatCannotReadThemAreRefusedInAFrame) {
  // The default provider's model cannot read images, the one named "fast" can. Its model and
  // provider are spelled in other letter cases, so the check must not depend on case.
  auto deepseek = MakeRouter({model::ProviderConfig{.name = "ds",
                                                    .provider = "DeepSeek",
                                                    .endpoint = peer_.URL(),
                                                    .model = "deepseek-chat",
                                                    .is_default = true},
                              model::ProviderConfig{.name = "fast",
                                                    .provider = "deepseek",
                                                    .endpoint = peer_.URL(),
                                                    .model = "DeepSeek-FLASH"}});
  cfg_.model_router = deepseek.get();
  cfg_.agent_rt = nullptr;
  Start();
  auto refused = Stream({{"message", "see"}, {"images", json::Map::array({"http://i/1"})}});
  ASSERT_EQ(refused.status, 200);
  std::vector<json::Map> frames = FramesIn(refused.body);
  ASSERT_EQ(frames.size(), 1u);
  // This frame has no "content" key, unlike the error frames of a failed turn.
  EXPECT_EQ(frames[0],
            (json::Map{{"type", "error"}, {"error", ImageRefusalText("deepseek-chat")}}));
  // The refusal comes before any provider call, so an image never costs a request that is bound to
  // fail.
  EXPECT_TRUE(Calls().empty());

  auto flash =
      Stream({{"message", "see"}, {"model", "fast"}, {"files", json::Map::array({"file-1"})}});
  EXPECT_EQ(LastType(flash.body), "done");
  // Without attachments the model is not asked about.
  auto text_only = Stream({{"message", "plain"}});
  EXPECT_EQ(LastType(text_only.body), "done");
  // The gateway holds a plain pointer to the local router, so the server has to stop before the
  // router is destroyed at the end of the test.
  Stop();
}

TEST_F(ChatTest, PlainChatAnswersOnce) {
  Start();
  // "files" is a string here, which the stream route would reject as a wrong type; the plain route
  // takes the message and passes over the rest.
  auto ok = Do("POST", "/api/v1/chat", R"({"message":"hello","files":"ignored"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.Get("X-Talven-Run-Id").size(), 16u);
  json::Map b = Body(ok);
  EXPECT_EQ(b["response"], "Hello there");
  // The timestamp is in seconds of Unix time; five seconds of slack cover the time between the
  // answer and the check.
  EXPECT_NEAR(b["timestamp"].get<double>(), UnixSeconds(Now()), 5);

  EXPECT_EQ(Body(Do("POST", "/api/v1/chat", R"({"message":""})"))["error"], "message is required");

  // A run whose one step reads a file of blanks answers with blanks.
  tmp_.Write("workspace/blank.txt", "   ");
  Plan(
      R"({"goal":"g","steps":[{"id":"1","description":"read","tool":"read_file","args":{"path":"blank.txt"}}]})");
  auto blank = Do("POST", "/api/v1/chat", R"({"message":"hello"})");
  // An answer made only of blanks counts as no output, and the plain route can still say so with a
  // status, having sent nothing before.
  EXPECT_EQ(blank.status, 500);
  EXPECT_EQ(Body(blank)["error"],
            "agent produced no output (all steps failed or model returned empty content)");
}

TEST_F(ChatTest, AStoppedPlainChatIsAConflict) {
  Script(HoldStage("reflect"));
  Start();
  // Do blocks until the answer is there, so the stop has to come from a second thread. That thread
  // waits for the model's request first, or it might find no run to stop.
  std::thread stopper([this] {
    ASSERT_TRUE(peer_.WaitRequests(1));
    EXPECT_EQ(rt_->StopAllRuns().size(), 1u);
  });
  auto resp = Do("POST", "/api/v1/chat", R"({"message":"hold"})");
  // Joined before any ASSERT: one that fails returns from the test, and destroying a thread that
  // is still joinable ends the process.
  stopper.join();
  ASSERT_EQ(resp.status, 409);
  json::Map b = Body(resp);
  EXPECT_EQ(b["error"], "运行已被中止（服务端关闭）");
  EXPECT_EQ(b["status"], 409);
  // The reason is "user" even for this stop of all runs; only the error text tells it from a stop
  // by id.
  EXPECT_EQ(b["reason"], "user");
  EXPECT_EQ(b["run_id"], std::string(resp.headers.Get("X-Talven-Run-Id")));
  EXPECT_EQ(b["response"], "");
}

// The open-file limit is shared out among turns and client connections.
TEST(PlanDescriptors, SharesTheOpenFileLimitAmongTurnsAndConnections) {
  struct Case {
    uint64_t open_files;
    int max_websockets;
    // For 256 files, 96 are kept and 160 remain: 160 / 10 is 16 turns, their 8 each take 128, and
    // the 32 left are connections, half of them for WebSockets.
    DescriptorPlan want;
  };
  // 96 descriptors or an eighth of the limit are kept for the daemon's own
  // files; each turn is planned 8 and two client connections.
  for (const Case& c : std::vector<Case>{
           {256, 256, {256, 16, 32, 16}},
           {1024, 256, {1024, 89, 184, 92}},
           {1024, 10, {1024, 89, 184, 10}},
           {uint64_t{1} << 20, 256, {uint64_t{1} << 20, 4096, 884736, 256}},
           {16, 256, {16, 1, 2, 1}},
       }) {
    // With 1024 files an eighth, 128, is kept: 896 / 10 gives 89 turns, and 896 - 712 leaves 184
    // connections. At 2^20 files the turns stop at 4096. A limit of 16 is less than the reserve,
    // yet one turn, two connections and one WebSocket remain. max_websockets caps the last figure.
    DescriptorPlan got = PlanDescriptors(c.open_files, c.max_websockets);
    EXPECT_EQ(got.open_files, c.want.open_files);
    EXPECT_EQ(got.turns, c.want.turns) << c.open_files;
    EXPECT_EQ(got.connections, c.want.connections) << c.open_files;
    EXPECT_EQ(got.websockets, c.want.websockets) << c.open_files;
  }
}

// Sets this process's soft limit of open files for a scope.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // Starts from the saved values so that the hard limit stays as it is. A process without
    // privileges could not raise a lowered hard limit again, and the destructor's restore would
    // fail.
    rlimit low = saved_;
    low.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~ScopedFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit when it goes, possibly while the original scope still counts on
  // the lower one.
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Each chat turn holds descriptors (its client's connection, its provider's,
// a tool's child): the server derives its turn places from the soft limit of
// open files, and a chat turn past them, streamed, plain or over the
// WebSocket, is refused as busy before it reads or runs anything; a turn that
// ends gives its place back.
TEST_F(ChatTest, ChatTurnsPastTheBudgetAreRefusedWith503) {
  // A soft limit of 512 plans (512 - 96) / 10 turns.
  constexpr int kTurns = 41;
  // Has to precede Start, since the server works out its turn places from the limit in force then.
  // An eighth of 512 is 64, so the larger reserve of 96 applies and 416 / 10 gives 41.
  ScopedFileLimit limit(512);
  Script(HoldStage("reflect"));
  Start();
  std::vector<std::unique_ptr<testing::StreamReader>> held;
  for (int i = 0; i < kTurns; ++i) held.push_back(OpenStream({{"message", fmt::format("{}", i)}}));
  // All 41 turns must have reached the provider, and so hold their places, before one more is
  // tried.
  ASSERT_TRUE(peer_.WaitRequests(kTurns));
  auto refused = OpenStream({{"message", "over"}});
  ASSERT_TRUE(refused->WaitHead());
  ASSERT_EQ(refused->status(), 503);
  // One text in the console's language, whichever way the turn came.
  const std::string busy = fmt::format("同时进行的对话已满（上限 {} 个），请稍后重试", kTurns);
  auto plain = Do("POST", "/api/v1/chat", R"({"message":"four"})");
  EXPECT_EQ(plain.status, 503) << plain.body;
  EXPECT_EQ(plain.headers.Get("Retry-After"), "10");
  EXPECT_EQ(Body(plain)["error"], busy);
  auto stream = Do("POST", "/api/v1/chat/stream", R"({"message":"five"})");
  EXPECT_EQ(stream.status, 503);
  EXPECT_EQ(stream.headers.Get("Retry-After"), "10");
  EXPECT_EQ(Body(stream)["error"], busy);
  // The WebSocket client wants the bare port, which is what follows the last colon of the base
  // address.
  httpserver::testing::WsClient ws(std::stoi(base_.substr(base_.rfind(':') + 1)));
  auto up = ws.Handshake("/ws");
  ASSERT_TRUE(up && up->status == 101);
  // Capturing starts after the two plain HTTP refusals and covers only the WebSocket messages. The
  // second of them must be refused without a second log line.
  testutil::ScopedLogCapture cap;
  std::optional<httpserver::testing::WsClient::Frame> frame;
  for (int i = 0; i < 2; ++i) {  // each refused, logged once
    ASSERT_TRUE(ws.SendFrame(1, R"({"type":"chat","message":"over"})"));
    frame = ws.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload,
              json::Marshal(json::Map{{"message", busy}, {"type", "error"}}) + "\n");
  }
  EXPECT_EQ(cap.log->Count("websocket chat refused: too many chat turns at once"), 1);
  // Still 41 requests: none of the refused turns got as far as the model.
  EXPECT_EQ(peer_.RequestCount(), static_cast<size_t>(kTurns));

  ASSERT_EQ(Do("POST", "/api/v1/chat/stop").status, 200);
  // Reading each stream to its end waits for the stopped turns to finish, so that their places can
  // be taken again.
  for (auto& h : held) EXPECT_FALSE(h->Rest().empty());
  ASSERT_TRUE(ws.SendFrame(1, R"({"type":"chat","message":"now"})"));
  // The 42nd request shows that the turn was admitted, over the same connection that was refused
  // twice: a refusal does not close it.
  ASSERT_TRUE(peer_.WaitRequests(kTurns + 1));
  // The new turn is held in "reflect" like the others, so it takes another stop to end it and
  // bring the error frame.
  ASSERT_EQ(Do("POST", "/api/v1/chat/stop").status, 200);
  frame = ws.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_NE(frame->payload.find("\"type\":\"error\""), std::string::npos) << frame->payload;
}

TEST_F(ChatTest, DrainingRefusesNewStreamsButStopStillWorks) {
  Start();
  server_->SetDraining(true);
  auto resp = Stream({{"message", "hi"}});
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.headers.Get("Retry-After"), "10");
  // A stop must get through while draining, as it is the way to end the runs that the server would
  // otherwise wait for.
  EXPECT_EQ(Do("POST", "/api/v1/chat/stop").status, 200);
}

}  // namespace
}  // namespace talven::gateway
