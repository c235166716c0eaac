// Local MCP servers through the running daemon: a server of the registry
// starts contained (the default policy) or plainly (sandbox "off"), shakes
// hands, has its tool bridged to the agent and called from a plan step, and
// goes with its whole process tree when the daemon stops; refused entries and
// unresolved secrets are reported and never started.
#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/chat_test_util.h"
#include "internal/testutil/net.h"
#include "internal/testutil/proc.h"
#include "internal/testutil/tempdir.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using gateway::testing::FramesIn;
using testing::DaemonProcess;
using testutil::FreePort;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

class DaemonMCPTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    peer_.SetHandler([this](const PeerRequest& r) { return Answer(r); });
    json::Object provider{{"name", "local"},
                          {"endpoint", peer_.URL()},
                          {"api_key", "sk-test"},
                          {"model", "m-1"},
                          {"default", true}};
    json::Object cfg{{"models", json::Object::array({provider})},
                     {"auth", json::Object{{"enabled", false}}}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
  }
  void TearDown() override { peer_.Release(); }

  PeerResponse Answer(const PeerRequest& req) {
    testutil::AgentCall call = testutil::ReadAgentCall(req);
    if (call.stage == "plan") {
      std::lock_guard g(mu_);
      plan_request_ = req.body;
    }
    return testutil::AnswerAgentCall(
        call, {.plan = R"({"goal":"echo","steps":[{"id":"1","description":"echo it",
                  "tool":"mcp__fake__echo","args":{"text":"hello from mcp"}}]})",
               .llm = "done"});
  }

  std::string Data() const { return tmp_.Join("data"); }

  httpclient::Response Post(const std::string& path, const std::string& body) {
    httpclient::Client client;
    httpclient::Request req{
        .method = "POST", .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
    req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }

  testutil::TempDir tmp_;
  HttpPeer peer_;
  std::mutex mu_;
  std::string plan_request_;
  int port_ = FreePort();
};

TEST_P(DaemonMCPTest, ARegisteredServerIsBridgedCalledAndStoppedWithItsTree) {
  const bool off = GetParam() == "off";
  const std::string word = "mcp-tree-" + GetParam() + "-" + std::to_string(getpid());
  json::Object fake{
      {"name", "fake"},
      {"command", TALVEN_MCP_FAKE},
      {"args", {"--mode", "echo", "--log", tmp_.Join("fake.log"), "--grandchild", word}}};
  json::Object registry = json::Object::array({fake});
  if (off) {
    tmp_.Write("data/policy.json", R"({"version":1,"exec":{"sandbox":{"mode":"off"}}})");
    registry.push_back({{"name", "w"}, {"transport", "websocket"}, {"url", "ws://127.0.0.1:1/x"}});
    registry.push_back(
        {{"name", "sec"}, {"command", TALVEN_MCP_FAKE}, {"env", {{"K", "secret:nope"}}}});
  }
  tmp_.Write("data/mcp_registry.json", json::Marshal(registry));

  DaemonProcess d({"daemon", "-data", Data(), "-port", std::to_string(port_)}, tmp_.path(),
                  tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  json::Map loaded = d.Record("[MCP] loaded registry");
  EXPECT_EQ(loaded["servers"], off ? 2 : 1);
  EXPECT_EQ(loaded["rejected"], off ? 1 : 0);
  EXPECT_EQ(d.Record("[KERNEL] MCP process manager ready")["servers"], 1);
  EXPECT_EQ(d.Record("[KERNEL] mcp tools bridged to agent")["tools"], 1);
  EXPECT_EQ(d.Record("[KERNEL] talven daemon ready")["mcp_servers"], 1);
  if (off) {
    EXPECT_NE(
        d.Record("[MCP] registry entry rejected by validation")["error"].get<std::string>().find(
            R"(未知 transport "websocket"（可用: stdio / http）)"),
        std::string::npos);
    json::Map failed = d.Record("[MCP] failed to start server");
    EXPECT_EQ(failed["name"], "sec");
    EXPECT_NE(failed["error"].get<std::string>().find("引用的密钥未配置：K→nope"),
              std::string::npos);
  }

  std::vector<std::string> input = text::Split(tmp_.Read("fake.log"), "\n");
  ASSERT_GE(input.size(), 3u);
  EXPECT_EQ(json::Parse(input[0])->value("method", ""), "initialize");
  EXPECT_EQ(json::Parse(input[1])->value("method", ""), "notifications/initialized");
  EXPECT_EQ(*json::Parse(input[2]), (json::Map::parse(R"({"jsonrpc":"2.0","id":2,
    "method":"tools/list","params":{}})")));

  auto resp = Post("/api/v1/chat/stream", R"({"message":"echo something"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  std::string result;
  for (const json::Map& f : FramesIn(resp.body)) {
    if (f.value("type", "") == "tool_result") result = f.value("content", "");
  }
  EXPECT_EQ(result, "hello from mcp") << resp.body;
  {
    std::lock_guard g(mu_);
    EXPECT_NE(plan_request_.find("- mcp__fake__echo("), std::string::npos) << plan_request_;
  }

  std::vector<pid_t> tree = testutil::PidsWithArg(word);
  EXPECT_EQ(tree.size(), 2u);  // the server and its grandchild
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
  for (pid_t pid : tree) EXPECT_TRUE(testutil::WaitEnded(pid)) << pid;
  EXPECT_TRUE(testutil::PidsWithArg(word).empty());
}

INSTANTIATE_TEST_SUITE_P(Sandbox, DaemonMCPTest, ::testing::Values("required", "off"));

}  // namespace
}  // namespace talven::cmd
