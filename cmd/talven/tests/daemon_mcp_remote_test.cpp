// Remote MCP servers and the server catalog through the running daemon: a
// streamable-HTTP server shakes hands and serves a plan step, credentials in
// an endpoint URL never reach the log, and GET /api/v1/mcp/catalog answers
// from the built-in list, a catalog server, and the cache after a restart.
#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/chat_test_util.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using gateway::testing::Device;
using gateway::testing::FramesIn;
using testing::DaemonProcess;
using testutil::FreePort;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

class DaemonMCPRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.SetHandler([](const PeerRequest& r) {
      return testutil::AnswerAgentCall(
          testutil::ReadAgentCall(r),
          {.plan = R"({"goal":"g","steps":[{"id":"1","description":"ask","tool":"mcp__rem__t"}]})",
           .llm = "done"});
    });
    remote_.SetHandler([](const PeerRequest& r) { return AnswerMCP(r); });
  }
  void TearDown() override {
    model_.Release();
    remote_.Release();
    catalog_.Release();
  }

  // A streamable-HTTP MCP server on "/mcp"; every other path answers 401.
  static PeerResponse AnswerMCP(const PeerRequest& r) {
    if (r.path != "/mcp") return PeerResponse::Text(401, "unauthorized");
    auto msg = json::Parse(r.body);
    if (!msg || !msg->contains("id")) return PeerResponse{.status = 202};
    std::string id = (*msg)["id"].dump();
    std::string method = msg->value("method", "");
    std::string result = method == "initialize" ? R"({"protocolVersion":"2025-03-26"})"
                         : method == "tools/list"
                             ? R"({"tools":[{"name":"t","description":"Remote tool"}]})"
                             : R"({"content":[{"type":"text","text":"remote ok"}]})";
    PeerResponse p =
        PeerResponse::JSON(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}");
    if (method == "initialize") p.headers.emplace_back("Mcp-Session-Id", "sess-1");
    return p;
  }

  void WriteConfig(const std::string& catalog_url = "") {
    json::Object provider{{"name", "local"},
                          {"endpoint", model_.URL()},
                          {"api_key", "k"},
                          {"model", "m-1"},
                          {"default", true}};
    json::Object cfg{{"models", json::Object::array({provider})},
                     {"logging", json::Object{{"dir", "logs"}}}};
    if (!catalog_url.empty()) cfg["mcp"] = json::Object{{"catalog_url", catalog_url}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
  }

  std::unique_ptr<DaemonProcess> Start() {
    auto d = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"daemon", "-data", tmp_.Join("data"), "-port",
                                 std::to_string(port_)},
        tmp_.path(), tmp_.Join("xdg"));
    EXPECT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    return d;
  }

  httpclient::Response Call(const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& token = "") {
    httpclient::Client client;
    httpclient::Request req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }

  std::string Login() {
    return gateway::testing::SignIn("http://127.0.0.1:" + std::to_string(port_));
  }

  json::Map Catalog(const std::string& token) {
    auto resp = Call("GET", "/api/v1/mcp/catalog", "", token);
    EXPECT_EQ(resp.status, 200) << resp.body;
    auto j = json::Parse(resp.body);
    return j ? *j : json::Map();
  }

  testutil::TempDir tmp_;
  HttpPeer model_, remote_, catalog_;
  int port_ = FreePort();
};

TEST_F(DaemonMCPRemoteTest, ARemoteServerIsBridgedAndCredentialsStayOutOfTheLog) {
  WriteConfig();
  std::string creds =
      "http://u:s3cretpw@127.0.0.1:" + std::to_string(remote_.port()) + "/cred?token=t0ken42";
  json::Object registry = json::Object::array(
      {json::Object{{"name", "rem"}, {"transport", " SSE "}, {"url", remote_.URL() + "/mcp"}},
       json::Object{{"name", "cred"}, {"transport", "http"}, {"url", creds}}});
  tmp_.Write("data/mcp_registry.json", json::Marshal(registry));
  auto d = Start();
  EXPECT_EQ(d->Record("[MCP] 远程 server 已握手")["session"], "sess-1");
  EXPECT_EQ(d->Record("[KERNEL] mcp tools bridged to agent")["tools"], 1);
  EXPECT_EQ(d->Record("[MCP] failed to start server")["name"], "cred");

  std::vector<PeerRequest> got;
  for (const PeerRequest& r : remote_.Requests()) {
    if (r.path == "/mcp") got.push_back(r);
  }
  ASSERT_GE(got.size(), 3u);
  json::Map init = *json::Parse(got[0].body);
  EXPECT_EQ(init["method"], "initialize");
  EXPECT_EQ(init["params"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_FALSE(got[0].HasHeader("Mcp-Session-Id"));
  EXPECT_EQ(json::Parse(got[1].body)->value("method", ""), "notifications/initialized");
  EXPECT_EQ(got[1].Header("Mcp-Session-Id"), "sess-1");
  json::Map list = *json::Parse(got[2].body);
  EXPECT_EQ(list["method"], "tools/list");
  EXPECT_EQ(list["id"], 2);
  EXPECT_EQ(got[2].Header("Mcp-Session-Id"), "sess-1");

  std::string token = Login();
  auto resp = Call("POST", "/api/v1/chat/stream", R"({"message":"use the remote tool"})", token);
  ASSERT_EQ(resp.status, 200) << resp.body;
  std::string result;
  for (const json::Map& f : FramesIn(resp.body)) {
    if (f.value("type", "") == "tool_result") result = f.value("content", "");
  }
  EXPECT_EQ(result, "remote ok") << resp.body;

  // Without mcp.catalog_url: the nine built-in entries.
  json::Map builtin = Catalog(token);
  EXPECT_EQ(builtin["source"], "builtin");
  EXPECT_EQ(builtin["total"], 9);
  EXPECT_FALSE(builtin.contains("fetched_at"));
  EXPECT_EQ(builtin["entries"][6]["name"], "github");
  EXPECT_EQ(builtin["entries"][6]["env_keys"], json::Map::array({"GITHUB_PERSONAL_ACCESS_TOKEN"}));

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0);
  std::string logged = d->Stderr() + tmp_.Read("data/logs/talven.log");
  EXPECT_NE(logged.find("[MCP] failed to start server"), std::string::npos);
  EXPECT_EQ(logged.find("s3cretpw"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("t0ken42"), std::string::npos) << logged;
}

TEST_F(DaemonMCPRemoteTest, TheCatalogComesFromItsSourceThenFromTheCache) {
  catalog_.Push(PeerResponse::JSON(200, R"({"entries":[{"name":"good","command":"npx","args":["x"]},
    {"name":"bad","command":"npx","env":{"TOKEN":"t"}}]})"));
  WriteConfig(catalog_.URL() + "/catalog.json");
  auto d = Start();
  json::Map remote_list = Catalog(Login());
  EXPECT_EQ(remote_list["source"], "remote");
  EXPECT_EQ(remote_list["total"], 1);
  EXPECT_EQ(remote_list["entries"][0]["name"], "good");
  EXPECT_EQ(
      remote_list["rejected"],
      json::Map::parse(R"([{"name":"bad","reason":"条目携带 env（凭据必须由本机显式配置）"}])"));
  std::string cache_path = tmp_.Join("data/mcp_catalog_cache.json");
  EXPECT_EQ(testutil::ModeOf(cache_path), 0600u);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0);

  catalog_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(404, "gone"); });
  d = Start();
  json::Map cached = Catalog(Login());
  EXPECT_EQ(cached["source"], "cache");
  EXPECT_EQ(cached["problem"], "catalog: 远端状态码 404；已回退上次成功拉取的本地缓存");
  EXPECT_EQ(cached["fetched_at"], (*json::Parse(*os::ReadFile(cache_path)))["fetched_at"]);
  EXPECT_EQ(cached["entries"][0]["name"], "good");
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0);
}

}  // namespace
}  // namespace talven::cmd
