// The MCP server routes over a real manager and bridge worker, with the stdio
// test server: add (both forms and each refusal), start with its synchronous
// bridge pass, stop and remove with their queued pass, and a server that
// crashes until it is blacklisted.
#include <sys/stat.h>

#include <condition_variable>
#include <set>

#include <gtest/gtest.h>

#include "internal/gateway/gateway_test_util.h"
#include "internal/mcp/manager.h"
#include "internal/mcpbridge/bridge.h"
#include "internal/policy/config.h"
#include "internal/policy/engine.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

// The agent's tool table as the bridge sees it.
class Tools : public mcpbridge::ToolRegistrar {
 public:
  void RegisterToolWithHint(std::string name, std::string, agent::ToolFunc) override {
    std::lock_guard g(mu_);
    names_.insert(std::move(name));
    cv_.notify_all();
  }
  std::vector<std::string> ToolNames() override {
    std::lock_guard g(mu_);
    return {names_.begin(), names_.end()};
  }
  void UnregisterTool(std::string_view name) override {
    std::lock_guard g(mu_);
    names_.erase(std::string(name));
    cv_.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return names_.size() == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> names_;
};

class MCPServersRouteTest : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    auto pc = policy::ParseConfig(R"({"version":1,"exec":{"sandbox":{"mode":"off"}}})");
    ASSERT_TRUE(pc.has_value());
    engine_ = std::make_unique<policy::Engine>(*pc);
    mgr_ = mcp::NewManager(log_->Logger(), engine_.get());
    ASSERT_TRUE(mgr_->LoadRegistry(tmp_.path()).has_value());
    provider_ = mcpbridge::ProviderOf(mgr_.get());
    worker_ = std::make_unique<mcpbridge::Worker>(
        [this](const Context& c) { return mcpbridge::Bridge(c, &tools_, provider_.get()); });
    cfg_.mcp_mgr = mgr_.get();
    cfg_.bridge_mcp_tools = [this](const Context& c) { return worker_->Run(c); };
    cfg_.queue_bridge_mcp_tools = [this](Duration d, std::function<void(mcpbridge::Outcome)> done) {
      worker_->Post(d, std::move(done));
    };
  }
  void TearDown() override {
    Stop();
    worker_->Close();
    mgr_->StopAll();
    GatewayFixture::TearDown();
  }
  httpclient::Response Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    if (token_.empty()) token_ = Login(Device());
    return WithToken(method, path, token_, body);
  }
  std::string Fake(const std::string& name, const std::string& mode,
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--mode", mode, "--log", tmp_.Join(name + ".log")};
    args.insert(args.end(), extra.begin(), extra.end());
    json::Object o{{"name", name}, {"command", TALVEN_MCP_FAKE}, {"args", args}};
    return json::Marshal(o);
  }

  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<mcp::Manager> mgr_;
  std::unique_ptr<mcpbridge::MCPProvider> provider_;
  Tools tools_;
  std::unique_ptr<mcpbridge::Worker> worker_;
  std::string token_;
};

TEST_F(MCPServersRouteTest, AddTakesEitherFormAndRefusesClearly) {
  Start();
  auto bad = Call("POST", "/api/v1/mcp/servers", R"({"name":"bad name","command":"cat"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["code"], "bad_request");
  EXPECT_NE(Body(bad)["message"].get<std::string>().find("invalid mcp server config"),
            std::string::npos)
      << bad.body;

  auto added = Call("POST", "/api/v1/mcp/servers", R"({"name":"c","command":"cat"})");
  EXPECT_EQ(added.body, "{\"added\":[\"c\"],\"total\":1}\n");
  std::string file = tmp_.Join("mcp_registry.json");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp_.Read("mcp_registry.json"),
            "[\n  {\n    \"name\": \"c\",\n    \"command\": \"cat\"\n  }\n]");

  auto two = Call("POST", "/api/v1/mcp/servers",
                  R"({"mcpServers":{"b":{"command":"cat"},"a":{"command":"cat"}},"name":"z"})");
  EXPECT_EQ(two.body, "{\"added\":[\"a\",\"b\"],\"total\":3}\n");
  auto batch = Call("POST", "/api/v1/mcp/servers",
                    R"({"mcpServers":{"d":{"command":"cat"},"c":{"command":"cat"},
                        "b0":{"command":"cat"}}})");
  EXPECT_EQ(batch.status, 409);
  EXPECT_EQ(Body(batch)["code"], "conflict");
  // A name taken is refused in the words of the one who chose it.
  EXPECT_EQ(
      Body(batch)["message"],
      "已有同名服务器 \"c\"：换一个名称，或先移除已有的那个（本次请求中排在它前面的 1 个已添加）");
  auto again = Call("POST", "/api/v1/mcp/servers", R"({"name":" c ","command":"cat"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Body(again)["message"], "已有同名服务器 \"c\"：换一个名称，或先移除已有的那个");

  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"mcpServers":{}})", "请求体需提供 mcpServers 对象或单个 name/command/url"},
      {"{}", "请求体需提供 mcpServers 对象或单个 name/command/url"},
      {"nope", "invalid request body: "},
      {R"({"name":"x","command":"cat","args":"a"})", "invalid request body: "},
      {R"({"name":"x","command":")" + std::string(70000, 'c') + "\"}", "invalid request body: "},
  };
  for (const Case& tc : cases) {
    auto resp = Call("POST", "/api/v1/mcp/servers", tc.body);
    EXPECT_EQ(resp.status, 400) << tc.body.substr(0, 40);
    EXPECT_TRUE(Body(resp)["message"].get<std::string>().starts_with(tc.message)) << resp.body;
  }
  json::Map list = Body(Call("GET", "/api/v1/mcp/servers"));
  EXPECT_EQ(list["total"], 4);  // a, b, b0 and c; d was never tried
  EXPECT_EQ(list["running"], 0);
  json::Map a = list["servers"][0];
  EXPECT_TRUE(a["command"].get<std::string>().ends_with("/cat")) << a;  // the path in force
  a.erase("command");
  EXPECT_EQ(a, json::Map::parse(R"({"name":"a","type":"stdio","running":false,
                                    "status":"stopped","blacklisted":false,"crash_count":0})"));
}

// A body of the wrong shape is refused whole, naming the first field read
// that has the wrong type; nothing of it is added.
TEST_F(MCPServersRouteTest, AddNamesTheFirstMistypedField) {
  Start();
  struct Case {
    std::string body, message;
  } cases[] = {
      {"[1]", "json: cannot unmarshal array into the request body"},
      {"null", "json: cannot unmarshal null into the request body"},
      {R"({"name":1})", R"(json: cannot decode a non-string value into field "name")"},
      {R"({"Command":true})", R"(json: cannot decode a non-string value into field "command")"},
      {R"({"args":"a"})", R"(json: cannot decode a non-array value into field "args")"},
      {R"({"args":["a",null]})", R"(json: cannot decode a non-string element into field "args")"},
      {R"({"env":[]})", R"(json: cannot decode a non-object value into field "env")"},
      {R"({"headers":{"k":null}})",
       R"(json: cannot decode a non-string member into field "headers")"},
      {R"({"url":1,"type":2})", R"(json: cannot decode a non-string value into field "type")"},
      {R"({"mcpServers":{"a":{"url":1}},"headers":7})",
       R"(json: cannot decode a non-object value into field "headers")"},
      {R"({"mcpServers":[]})", R"(json: cannot decode a non-object value into field "mcpServers")"},
      {R"({"mcpServers":{"a":null}})",
       R"(json: cannot decode a non-object server into field "mcpServers")"},
      {R"({"mcpServers":{"a":{"command":"cat"},"b":{"work_dir":5}}})",
       R"(json: cannot decode a non-string value into field "work_dir")"},
  };
  for (const Case& tc : cases) {
    auto resp = Call("POST", "/api/v1/mcp/servers", tc.body);
    EXPECT_EQ(resp.status, 400) << tc.body;
    EXPECT_EQ(Body(resp)["code"], "bad_request") << tc.body;
    EXPECT_EQ(Body(resp)["message"], "invalid request body: " + tc.message) << tc.body;
  }
  auto empty = Call("POST", "/api/v1/mcp/servers", R"({"name":null,"mcpServers":null})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Body(empty)["message"], "请求体需提供 mcpServers 对象或单个 name/command/url");
  EXPECT_EQ(Body(Call("GET", "/api/v1/mcp/servers"))["total"], 0);

  // Keys match without regard to case; null leaves a field empty.
  auto added = Call("POST", "/api/v1/mcp/servers",
                    R"({"NAME":"ci","Command":"cat","Args":null,"ENV":{"K":"v"}})");
  EXPECT_EQ(added.body, "{\"added\":[\"ci\"],\"total\":1}\n");
  EXPECT_NE(tmp_.Read("mcp_registry.json").find("\"K\": \"v\""), std::string::npos);
}

// The environment of an added server is kept with it.
TEST_F(MCPServersRouteTest, AddKeepsTheServersEnvironment) {
  Start();
  auto added =
      Call("POST", "/api/v1/mcp/servers", R"({"name":"e","command":"cat","env":{"K":"v"}})");
  ASSERT_EQ(added.status, 200) << added.body;
  std::string saved = tmp_.Read("mcp_registry.json");
  EXPECT_NE(saved.find("\"K\": \"v\""), std::string::npos) << saved;
}

TEST_F(MCPServersRouteTest, TheListShowsFaultsAndNeverCredentials) {
  Start();
  ASSERT_EQ(Call("POST", "/api/v1/mcp/servers", Fake("broken", "noinit")).status, 200);
  ASSERT_EQ(Call("POST", "/api/v1/mcp/servers",
                 R"({"name":"rem","type":"http","url":"http://admin:S3cretPass@127.0.0.1:1/mcp"})")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/api/v1/mcp/servers/broken/start").status, 500);
  auto rem = Call("POST", "/api/v1/mcp/servers/rem/start");
  EXPECT_EQ(rem.status, 500);

  auto listed = Call("GET", "/api/v1/mcp/servers");
  json::Map list = Body(listed);
  json::Map broken = list["servers"][0];
  EXPECT_EQ(broken["status"], "error");
  EXPECT_EQ(broken["last_error"], "initialize: MCP error -32603: initialize refused");
  EXPECT_EQ(broken["running"], false);
  json::Map remote = list["servers"][1];
  EXPECT_EQ(remote["url"], "http://****@127.0.0.1:1/mcp");
  EXPECT_EQ(remote["status"], "error");
  for (const std::string& text : {listed.body, rem.body, log_->Text()}) {
    EXPECT_EQ(text.find("S3cretPass"), std::string::npos) << text;
  }

  // A stop clears the fault: the server is stopped on purpose.
  EXPECT_EQ(Call("POST", "/api/v1/mcp/servers/broken/stop").status, 200);
  EXPECT_EQ(Body(Call("GET", "/api/v1/mcp/servers"))["servers"][0]["status"], "stopped");
}

TEST_F(MCPServersRouteTest, StartBridgesAtOnceAndStopOrRemoveTakeTheToolsAway) {
  Start();
  ASSERT_EQ(Call("POST", "/api/v1/mcp/servers", Fake("fake", "echo")).status, 200);
  auto started = Call("POST", "/api/v1/mcp/servers/fake/start");
  EXPECT_EQ(started.body, "{\"name\":\"fake\",\"status\":\"running\"}\n");
  EXPECT_EQ(tools_.ToolNames(), std::vector<std::string>{"mcp__fake__echo"});
  EXPECT_EQ(Body(Call("GET", "/api/v1/mcp/servers"))["servers"][0]["running"], true);
  EXPECT_EQ(Call("POST", "/api/v1/mcp/bridge").body, "{\"status\":\"ok\",\"tools\":1}\n");

  EXPECT_EQ(Call("POST", "/api/v1/mcp/servers/fake/stop").body,
            "{\"name\":\"fake\",\"status\":\"stopped\"}\n");
  EXPECT_TRUE(tools_.WaitCount(0));
  EXPECT_EQ(Call("POST", "/api/v1/mcp/servers/fake/start").status, 200);
  EXPECT_EQ(tools_.ToolNames().size(), 1u);

  auto missing = Call("POST", "/api/v1/mcp/servers/none/start");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(Body(missing)["error"].get<std::string>().find("mcp server not found"),
            std::string::npos);
  EXPECT_EQ(Call("POST", "/api/v1/mcp/servers/none/stop").status, 404);

  EXPECT_EQ(Call("DELETE", "/api/v1/mcp/servers/fake").body,
            "{\"removed\":\"fake\",\"total\":0}\n");
  EXPECT_TRUE(tools_.WaitCount(0));
  auto again = Call("DELETE", "/api/v1/mcp/servers/fake");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again)["code"], "not_found");
}

// A server whose tool listing is one reply line too long to read still
// answers calls, so it runs; the start's answer and its row say why none of
// its tools came, until it is stopped. The listing is too long by its size
// alone: one description past the 10 MiB line, which the server writes at
// once, so the start's bridge pass never waits on a slow writer.
TEST_F(MCPServersRouteTest, AListingTooLongToReadIsNamedOnTheRunningServer) {
  Start();
  ASSERT_EQ(Call("POST", "/api/v1/mcp/servers",
                 Fake("big", "echo", {"--long-description", std::to_string(10 << 20)}))
                .status,
            200);
  const std::string why =
      "mcp: tools/list big: MCP error -32000: mcp: big: reply dropped: stdout line longer than "
      "10485760 bytes with its line feed";
  auto started = Call("POST", "/api/v1/mcp/servers/big/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Body(started),
            json::Map({{"name", "big"}, {"status", "running"}, {"list_error", why}}));
  EXPECT_TRUE(tools_.ToolNames().empty());
  json::Map row = Body(Call("GET", "/api/v1/mcp/servers"))["servers"][0];
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["list_error"], why);
  EXPECT_FALSE(row.contains("last_error"));

  ASSERT_EQ(Call("POST", "/api/v1/mcp/servers/big/stop").status, 200);
  EXPECT_FALSE(Body(Call("GET", "/api/v1/mcp/servers"))["servers"][0].contains("list_error"));
}

TEST_F(MCPServersRouteTest, AServerThatCrashesThreeTimesIsBlacklisted) {
  Start();
  ASSERT_EQ(Call("POST", "/api/v1/mcp/servers", Fake("flaky", "listonce")).status, 200);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Call("POST", "/api/v1/mcp/servers/flaky/start").status, 200) << i;
    ASSERT_TRUE(log_->WaitCount("[MCP] server crashed", i)) << i;
  }
  json::Map s = Body(Call("GET", "/api/v1/mcp/servers"))["servers"][0];
  EXPECT_EQ(s["blacklisted"], true);
  EXPECT_EQ(s["crash_count"], 3);
  EXPECT_TRUE(s.contains("last_crash_at"));
  EXPECT_EQ(Body(Call("POST", "/api/v1/mcp/bridge"))["tools"], 0);
}

}  // namespace
}  // namespace talven::gateway
