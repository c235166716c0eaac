// A gateway with the agent runtime, the model router and the workspace store,
// started in process for one chat test, in front of a scripted local model
// provider that answers each request by the stage its system prompt names;
// and a client that reads a chat stream frame by frame on a thread of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/runtime.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/model/router.h"
#include "internal/policy/config.h"
#include "internal/policy/engine.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/queue.h"

namespace talven::gateway::testing {

using namespace std::chrono_literals;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// The frames of a whole stream body, each decoded.
inline std::vector<json::Map> FramesIn(std::string_view body) {
  std::vector<json::Map> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    EXPECT_NE(end, std::string_view::npos) << "unterminated frame: " << body.substr(pos);
    if (end == std::string_view::npos) break;
    std::string_view frame = body.substr(pos, end - pos);
    EXPECT_TRUE(frame.starts_with("data: ")) << frame;
    auto j = json::Parse(frame.substr(6));
    EXPECT_TRUE(j.has_value()) << frame;
    if (j) out.push_back(*j);
    pos = end + 2;
  }
  return out;
}

inline std::vector<std::string> TypesOf(const std::vector<json::Map>& frames) {
  std::vector<std::string> out;
  for (const json::Map& f : frames) out.push_back(f.value("type", ""));
  return out;
}

// One request the model provider received (stage "other" is the direct path).
struct ModelCall : testutil::AgentCall {
  // The last message's content as sent: a string or an array of parts.
  json::Map LastContent() const { return body["messages"].back()["content"]; }
};

using testutil::StreamedAnswer;
using testutil::WholeAnswer;

// Reads one chat stream on a thread of its own; frames are handed over as
// they arrive. Leave() drops the connection as a departing client does.
class StreamReader {
 public:
  StreamReader(const std::string& url, const std::string& body) : frames_(4096) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, url, body] {
      httpclient::Client client;
      httpclient::Request req{.method = "POST", .url = url, .body = body};
      req.headers.Set("Content-Type", "application/json");
      req.direct = true;
      auto on_head = [this](const httpclient::Response& head) -> Status {
        std::lock_guard lock(mu_);
        status_ = head.status;
        run_id_ = std::string(head.headers.Get("X-Talven-Run-Id"));
        head_cv_.notify_all();
        return OK();
      };
      (void)client.StreamLines(ctx, req, on_head, [this](std::string_view line) -> Status {
        if (!line.starts_with("data: ")) return OK();
        auto j = json::Parse(line.substr(6));
        if (j) frames_.TryPush(*j);
        return OK();
      });
      frames_.Close();
      std::lock_guard lock(mu_);
      ended_ = true;
      head_cv_.notify_all();
    });
  }
  ~StreamReader() {
    Leave();
    thread_.join();
  }

  // The next frame; none once the stream ended (or after 10 s).
  std::optional<json::Map> Next() { return frames_.Pop(Context(), 10s); }
  // Every frame up to the end of the stream.
  std::vector<json::Map> Rest() {
    std::vector<json::Map> out;
    while (auto f = Next()) out.push_back(*f);
    return out;
  }
  void Leave() { cancel_(); }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Waits for the response head (10 s at most); false when the stream ended
  // without one.
  bool WaitHead() {
    std::unique_lock lock(mu_);
    return head_cv_.wait_for(lock, 10s, [this] { return status_ != 0 || ended_; }) && status_ != 0;
  }
  std::string run_id() {
    std::lock_guard lock(mu_);
    return run_id_;
  }

 private:
  BoundedQueue<json::Map> frames_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable head_cv_;
  int status_ = 0;
  bool ended_ = false;
  std::string run_id_;
  std::thread thread_;
};

class ChatFixture : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    cfg_.authenticator = nullptr;
    cfg_.auth_disabled = true;
    router_ = MakeRouter({model::ProviderConfig{.name = "main",
                                                .endpoint = peer_.URL(),
                                                .api_key = "sk-test",
                                                .model = "m-1",
                                                .is_default = true}});
    std::string policy_path = tmp_.Write("policy.json", R"({"version": 1})");
    std::string source;
    auto pc = policy::LoadWithSource(policy_path, &source);
    ASSERT_TRUE(pc) << pc.error().message();
    engine_ = std::make_unique<policy::Engine>(*pc);
    auto ws = workspace::Store::New(tmp_.Join("workspace"));
    ASSERT_TRUE(ws) << ws.error().message();
    store_ = std::move(*ws);
    rt_ =
        std::make_unique<agent::Runtime>(agent::RuntimeDeps{.router = router_.get(),
                                                            .policy = engine_.get(),
                                                            .bus = agent::BroadcasterOf(agent_bus_),
                                                            .workspace_root = store_->Root()});
    cfg_.agent_rt = rt_.get();
    cfg_.model_router = router_.get();
    cfg_.workspace = store_.get();
    peer_.SetHandler([this](const PeerRequest& r) { return Answer(r); });
  }

  void TearDown() override {
    peer_.Release();  // no held answer keeps a handler (and the shutdown) waiting
    GatewayFixture::TearDown();
    peer_.Stop();  // its handler writes into this fixture
  }

  std::unique_ptr<model::Router> MakeRouter(std::vector<model::ProviderConfig> providers) {
    model::RouterOptions o;
    o.max_retries = 0;
    o.stream_idle = 10s;
    o.body_idle = 10s;
    return model::NewRouter(std::move(providers), std::move(o));
  }

  // Answers a call instead of the defaults when it returns a response.
  void Script(std::function<std::optional<PeerResponse>(const ModelCall&)> fn) {
    std::lock_guard lock(mu_);
    script_ = std::move(fn);
  }
  void Plan(std::string plan_json) {
    std::lock_guard lock(mu_);
    plan_ = std::move(plan_json);
  }
  std::vector<ModelCall> Calls(std::string_view stage = "") {
    std::lock_guard lock(mu_);
    std::vector<ModelCall> out;
    for (const ModelCall& c : calls_) {
      if (stage.empty() || c.stage == stage) out.push_back(c);
    }
    return out;
  }

  httpclient::Response Stream(const json::Map& body) {
    return Do("POST", "/api/v1/chat/stream", json::Marshal(body));
  }
  std::unique_ptr<StreamReader> OpenStream(const json::Map& body) {
    return std::make_unique<StreamReader>(base_ + "/api/v1/chat/stream", json::Marshal(body));
  }

  HttpPeer peer_;  // first: outlives everything that calls it
  std::unique_ptr<model::Router> router_;
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<workspace::Store> store_;
  std::unique_ptr<agent::Runtime> rt_;
  kernel::EventBus* agent_bus_ = nullptr;  // where the runtime's task events go; set before SetUp

 private:
  PeerResponse Answer(const PeerRequest& req) {
    ModelCall call{testutil::ReadAgentCall(req)};
    std::function<std::optional<PeerResponse>(const ModelCall&)> fn;
    std::string plan_json;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      fn = script_;
      plan_json = plan_;
    }
    if (fn) {
      if (auto r = fn(call)) return *r;
    }
    return testutil::AnswerAgentCall(call, {.plan = plan_json});
  }

  std::mutex mu_;
  std::function<std::optional<PeerResponse>(const ModelCall&)> script_;
  std::string plan_ = R"({"goal":"greet","steps":[{"id":"1","description":"say hi"}]})";
  std::vector<ModelCall> calls_;
};

}  // namespace talven::gateway::testing
