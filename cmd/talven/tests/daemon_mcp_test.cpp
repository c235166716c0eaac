// Local MCP servers through the running daemon: a server of the registry
// starts contained (the default policy) or plainly (sandbox "off"), shakes
// hands, has its tool bridged to the agent and called from a plan step, and
// goes with its whole process tree when the daemon stops; refused entries and
// unresolved secrets are reported and never started; tools the agent is not
// given are named, with the reason, where the user looks.
#include <algorithm>
#include <map>
#include <set>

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

// The content of the last tool result a chat stream's frames carry; "" when
// none.
std::string ToolResultIn(const std::string& body) {
  std::string result;
  for (const json::Map& f : FramesIn(body)) {
    if (f.value("type", "") == "tool_result") result = f.value("content", "");
  }
  return result;
}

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
    return testutil::AnswerAgentCall(call, {.plan = plan_, .llm = "done"});
  }

  std::string Data() const { return tmp_.Join("data"); }

  httpclient::Response Post(const std::string& path, const std::string& body,
                            const std::string& method = "POST") {
    httpclient::Client client;
    httpclient::Request req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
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
  std::string plan_ = R"({"goal":"echo","steps":[{"id":"1","description":"echo it",
                  "tool":"mcp__fake__echo","args":{"text":"hello from mcp"}}]})";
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
  EXPECT_EQ(ToolResultIn(resp.body), "hello from mcp") << resp.body;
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

using DaemonMCPRefusalTest = DaemonMCPTest;

// Names earlier versions loaded: one holding a mark that reorders text (as a
// right-to-left keyboard may add) or a line separator is refused now, and
// listed with the reason in the daemon's words at every start; the entry
// stays in the file. A name in people's words with quotes still loads.
TEST_F(DaemonMCPRefusalTest, RefusedRegistryNamesAreListedWithTheirReasonAcrossRestarts) {
  struct Case {
    std::string name;
    std::string fault;  // empty: loads
  } cases[] = {
      {"天气\u200f", "holds a mark that reorders text"},
      {"a\u2028b", "holds a line break"},
      {"引号\"名\"", ""},
  };
  json::Object registry = json::Object::array();
  json::Map want_rejected = json::Map::array();
  std::set<std::string> want_servers;
  for (const Case& c : cases) {
    registry.push_back({{"name", c.name}, {"command", TALVEN_MCP_FAKE}});
    if (c.fault.empty()) {
      want_servers.insert(c.name);
      continue;
    }
    want_rejected.push_back({{"name", c.name},
                             {"command", TALVEN_MCP_FAKE},
                             {"reason", "mcp: invalid name " + text::Quote(c.name) +
                                            " (invalid mcp server config): " + c.fault}});
  }
  tmp_.Write("data/mcp_registry.json", json::Marshal(registry));
  const std::string file = tmp_.Read("data/mcp_registry.json");
  for (int start = 0; start < 2; ++start) {
    DaemonProcess d({"daemon", "-data", Data(), "-port", std::to_string(port_)}, tmp_.path(),
                    tmp_.Join("xdg"));
    ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
    auto listed = Post("/api/v1/mcp/servers", "", "GET");
    ASSERT_EQ(listed.status, 200) << listed.body;
    json::Map list = json::Parse(listed.body).value_or(json::Map());
    std::set<std::string> servers;
    for (const json::Map& row : list.value("servers", json::Map::array())) {
      servers.insert(row.value("name", ""));
    }
    EXPECT_EQ(servers, want_servers) << start;
    EXPECT_EQ(list.value("rejected", json::Map()), want_rejected) << start;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
    EXPECT_EQ(tmp_.Read("data/mcp_registry.json"), file);
  }
}

// Server "x" with tool "y__z" and server "x__y" with tool "z" would both be
// mcp__x__y__z: the name goes to neither, also once "x" stops; a tool that
// needs task-augmented calls fails every plain call; a server may list only
// names the planner must not see; a server listing 300 tools adds 256. None
// of the refused reaches the planner, and the bridge answer and the server
// rows say which tools were left out and why, and with a start's answer how
// many went past the cap; one log line names them.
TEST_F(DaemonMCPRefusalTest, RefusedToolsAreNamedWithTheirReasons) {
  auto server = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"--log", tmp_.Join(name + ".log")});
    if (std::find(args.begin(), args.end(), "--tools") == args.end()) {
      args.insert(args.end(), {"--tools", "0"});
    }
    return json::Object{{"name", name}, {"command", TALVEN_MCP_FAKE}, {"args", args}};
  };
  json::Object registry = json::Object::array(
      {server("x", {"--tool", "y__z", "--task-tool", "simulate-research-query"}),
       server("x__y", {"--tool", "z"}), server("bad", {"--tool", "bad name"}),
       server("big", {"--tools", "300"})});
  tmp_.Write("data/mcp_registry.json", json::Marshal(registry));
  plan_ = R"({"goal":"call","steps":[{"id":"1","description":"call it",
              "tool":"mcp__big__t3","args":{"text":"which server"}}]})";

  DaemonProcess d({"daemon", "-data", Data(), "-port", std::to_string(port_)}, tmp_.path(),
                  tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  EXPECT_EQ(d.Record("[KERNEL] mcp tools bridged to agent")["tools"], 256);
  auto claimed_reason = [](const std::string& other) {
    return R"(bridged name "mcp__x__y__z" is claimed by server ")" + other + R"(" too)";
  };
  const std::string task_reason =
      R"(it requires task-augmented calls (execution.taskSupport "required"))";
  const std::string bad_name_reason = R"(mcp: invalid tool name "bad name": holds a blank)";
  std::vector<std::string> claimed;
  for (const json::Map& r : DaemonProcess::Parse(d.Stderr())) {
    if (r.value("msg", "") == "[MCP] tool refused" && r.value("claimed_by", "") != "") {
      claimed.push_back(r.value("server", "") + " " + r.value("claimed_by", "") + " " +
                        r.value("error", ""));
    }
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{"x x__y " + claimed_reason("x__y"),
                                               "x__y x " + claimed_reason("x")}));
  json::Map task = d.Record("[MCP] tool not bridged: it requires task-augmented calls");
  ASSERT_FALSE(task.is_null()) << d.Stderr();
  EXPECT_EQ(task.value("server", ""), "x");
  EXPECT_EQ(task.value("tool", ""), "simulate-research-query");
  json::Map capped = d.Record("[MCP] tools left out: past the caps on what MCP servers may add");
  EXPECT_EQ(capped.is_object() ? capped.value("left_out", "") : "", R"(big: 44 from "t256")")
      << d.Stderr();

  auto bridged = Post("/api/v1/mcp/bridge", "");
  ASSERT_EQ(bridged.status, 200) << bridged.body;
  EXPECT_EQ(*json::Parse(bridged.body),
            (json::Map{
                {"status", "partial"},
                {"tools", 256},
                {"refused",
                 {{{"server", "bad"}, {"name", "bad name"}, {"reason", bad_name_reason}},
                  {{"server", "x"}, {"name", "y__z"}, {"reason", claimed_reason("x__y")}},
                  {{"server", "x"}, {"name", "simulate-research-query"}, {"reason", task_reason}},
                  {{"server", "x__y"}, {"name", "z"}, {"reason", claimed_reason("x")}}}},
                {"left_out", 44},
            }))
      << bridged.body;

  auto list = [&] {
    auto listed = Post("/api/v1/mcp/servers", "", "GET");
    EXPECT_EQ(listed.status, 200) << listed.body;
    return json::Parse(listed.body).value_or(json::Map()).value("servers", json::Map::array());
  };
  auto rows = [&] {
    std::map<std::string, json::Map> out;
    for (const json::Map& row : list())
      out[row.value("name", "")] = row.value("refused", json::Map());
    return out;
  };
  auto left_out_of = [&](const std::string& server) {
    for (const json::Map& row : list()) {
      if (row.value("name", "") == server) return row.value("left_out", 0);
    }
    return -1;
  };
  std::map<std::string, json::Map> refused = rows();
  EXPECT_EQ(refused["bad"], (json::Map{{{"name", "bad name"}, {"reason", bad_name_reason}}}));
  EXPECT_EQ(left_out_of("big"), 44);
  EXPECT_EQ(left_out_of("bad"), 0);
  EXPECT_EQ(refused["x"],
            (json::Map{{{"name", "y__z"}, {"reason", claimed_reason("x__y")}},
                       {{"name", "simulate-research-query"}, {"reason", task_reason}}}));
  EXPECT_EQ(refused["x__y"], (json::Map{{{"name", "z"}, {"reason", claimed_reason("x")}}}));

  // A start answers with what its server may not offer.
  ASSERT_EQ(Post("/api/v1/mcp/servers/bad/stop", "").status, 200);
  auto started = Post("/api/v1/mcp/servers/bad/start", "");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(*json::Parse(started.body),
            (json::Map{{"name", "bad"},
                       {"status", "running"},
                       {"refused", {{{"name", "bad name"}, {"reason", bad_name_reason}}}}}));

  // A start of the big server says how many of its tools were left out.
  ASSERT_EQ(Post("/api/v1/mcp/servers/big/stop", "").status, 200);
  started = Post("/api/v1/mcp/servers/big/start", "");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(*json::Parse(started.body),
            (json::Map{{"name", "big"}, {"status", "running"}, {"left_out", 44}}));

  // With "x" stopped, the contested name still goes to neither server.
  ASSERT_EQ(Post("/api/v1/mcp/servers/x/stop", "").status, 200);
  bridged = Post("/api/v1/mcp/bridge", "");
  ASSERT_EQ(bridged.status, 200) << bridged.body;
  EXPECT_EQ(json::Parse(bridged.body)->value("tools", 0), 256) << bridged.body;
  EXPECT_EQ(rows()["x__y"], (json::Map{{{"name", "z"}, {"reason", claimed_reason("x")}}}));

  // The planner sees 256 tools of "big" and nothing else of the servers, and
  // the call reaches "big".
  auto resp = Post("/api/v1/chat/stream", R"({"message":"call it"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(ToolResultIn(resp.body), "which server") << resp.body;
  {
    std::lock_guard g(mu_);
    std::vector<std::string> lines;
    auto body = json::Parse(plan_request_);
    ASSERT_TRUE(body.has_value());
    for (const json::Map& m : (*body)["messages"]) {
      for (const std::string& line : text::Split(m.value("content", ""), "\n")) {
        if (line.starts_with("- mcp__")) lines.push_back(line.substr(0, line.find('(')));
      }
    }
    EXPECT_EQ(lines.size(), 256u) << plan_request_;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("- mcp__big__"); }),
              256);
  }
  EXPECT_NE(tmp_.Read("big.log").find("tools/call"), std::string::npos);
  EXPECT_EQ(tmp_.Read("x.log").find("tools/call"), std::string::npos);
  EXPECT_EQ(tmp_.Read("x__y.log").find("tools/call"), std::string::npos);
}

}  // namespace
}  // namespace talven::cmd
