// The agent's tools through the running daemon: the model peer's plans call
// them, and the chat stream, the page servers and the audit log show what
// they did.
#include <gtest/gtest.h>

#include "cmd/talven/daemon_test_util.h"
#include "internal/gateway/chat_test_util.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// One plan step calling a tool.
json::Object ToolStep(int id, std::string_view tool, json::Object args) {
  json::Object s;
  s["id"] = std::to_string(id);
  s["description"] = std::string(tool) + " step";
  s["tool"] = tool;
  s["args"] = std::move(args);
  return s;
}

std::string PlanOf(const std::vector<json::Object>& steps) {
  json::Object plan;
  plan["goal"] = "use the tools";
  plan["steps"] = json::Object::array();
  for (const json::Object& s : steps) plan["steps"].push_back(s);
  return json::Marshal(plan);
}

class DaemonToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model.SetHandler([this](const PeerRequest& r) {
      std::lock_guard g(mu);
      return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), script);
    });
    json::Object provider;
    provider["name"] = "local";
    provider["endpoint"] = model.URL();
    provider["api_key"] = "sk-test";
    provider["model"] = "m-1";
    provider["default"] = true;
    json::Object cfg;
    cfg["models"] = json::Object::array({provider});
    cfg["auth"] = json::Object{{"enabled", false}};
    tmp.Write("data/config.json", json::Marshal(cfg));
  }
  void TearDown() override {
    model.Release();
    pages.Release();
  }

  void SetPlan(const std::vector<json::Object>& steps) {
    std::lock_guard g(mu);
    script.plan = PlanOf(steps);
  }

  std::string Data() const { return tmp.Join("data"); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<DaemonProcess> Start(const std::string& preamble = "") {
    std::vector<std::string> args = {"daemon", "-data", Data(), "-port", std::to_string(port)};
    auto d = std::make_unique<DaemonProcess>(args, tmp.path(), tmp.Join("xdg"), preamble);
    EXPECT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    return d;
  }

  // One agent turn; its frames.
  std::vector<json::Map> Turn(std::string_view message) {
    httpclient::Client client;
    json::Object body;
    body["message"] = message;
    httpclient::Request req{.method = "POST", .url = Base() + "/api/v1/chat/stream"};
    req.body = json::Marshal(body);
    req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << resp->body;
    return gateway::testing::FramesIn(resp->body);
  }

  static std::vector<std::string> Of(const std::vector<json::Map>& frames, std::string_view type,
                                     std::string_view prefix = "") {
    std::vector<std::string> out;
    for (const json::Map& f : frames) {
      std::string c = f.value("content", "");
      if (f.value("type", "") == type && c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  // The fetch records of the audit log once at least n are on disk (the
  // writer is asynchronous).
  std::vector<json::Map> FetchAudits(size_t n) {
    std::vector<json::Map> out;
    SteadyTime until = SteadyClock::now() + std::chrono::seconds(10);
    do {
      out.clear();
      auto text = os::ReadFile(path::Join(Data(), "audit", "audit.jsonl"));
      for (const std::string& line : text::Split(text ? *text : "", "\n")) {
        auto j = json::Parse(line);
        if (j && j->value("rule", "") == "fetch_url") out.push_back(*j);
      }
      if (out.size() >= n) break;
    } while (Context::Background().Sleep(std::chrono::milliseconds(50)) &&
             SteadyClock::now() < until);
    return out;
  }

  testutil::TempDir tmp;
  HttpPeer model;
  HttpPeer pages;
  std::mutex mu;
  testutil::AgentScript script;
  int port = testutil::FreePort();
};

TEST_F(DaemonToolsTest, WithTheSwitchUnsetInternalPagesAreRefusedAndAudited) {
  const std::string port_s = std::to_string(pages.port());
  const std::string literal = "http://127.0.0.1:" + port_s + "/x";
  const std::string named = "http://localhost:" + port_s + "/x";
  SetPlan({ToolStep(1, "fetch_url", {{"url", literal}}), ToolStep(2, "fetch_url", {{"url", named}}),
           ToolStep(3, "fetch_url", {{"url", "ftp://127.0.0.1/x"}})});
  auto d = Start("unset TALVEN_FETCH_ALLOW_PRIVATE");
  EXPECT_TRUE(d->HasRecord("[AUDIT] 联网抓取放行审计已接线"));
  EXPECT_EQ(d->Record("[AUDIT] 联网抓取放行审计已接线")["tool"], "fetch_url");

  std::vector<std::string> warnings = Of(Turn("fetch three pages"), "reasoning", "⚠️ step");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(
      warnings[0],
      "⚠️ step 1 (tool:fetch_url): fetch_url: 拒绝出站：127.0.0.1（回环地址）；"
      "确需抓内网请设 TALVEN_FETCH_ALLOW_PRIVATE=1");
  EXPECT_TRUE(warnings[1].starts_with("⚠️ step 2 (tool:fetch_url): fetch_url: 请求失败: "));
  EXPECT_NE(warnings[1].find("拒绝出站：127.0.0.1（回环地址）；确需抓内网请设 "
                             "TALVEN_FETCH_ALLOW_PRIVATE=1"),
            std::string::npos)
      << warnings[1];
  EXPECT_EQ(warnings[2],
            "⚠️ step 3 (tool:fetch_url): fetch_url: 仅支持 http/https（收到 \"ftp\"）");
  EXPECT_EQ(pages.RequestCount(), 0u);

  std::vector<json::Map> audits = FetchAudits(2);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0]["target"], literal);
  EXPECT_EQ(audits[1]["target"], named);
  for (const json::Map& a : audits) {
    EXPECT_EQ(a["kind"], "tool_call");
    EXPECT_EQ(a["caller"], "agent");
    EXPECT_EQ(a["risk"], "medium");
  }
}

TEST_F(DaemonToolsTest, WithTheSwitchSetPagesBecomeEvidenceAndQuotesAreChecked) {
  HttpPeer proxy;
  std::atomic<int> tries = 0;
  pages.SetHandler([&tries](const PeerRequest& r) {
    if (r.path == "/retry") {
      if (++tries < 3) return PeerResponse::Text(503, "busy");
      return PeerResponse::Text(200, "<p>Hello &amp; bye</p>", "text/html");
    }
    int left = std::stoi(r.path.substr(3));  // "/r/<n>"
    if (left == 0) return PeerResponse::Text(200, "arrived");
    PeerResponse p = PeerResponse::Text(302, "");
    p.headers.push_back({"Location", "/r/" + std::to_string(left - 1)});
    return p;
  });
  tmp.Write("data/workspace/fox.txt", "The quick brown fox\njumps over the lazy dog.");
  std::string big(2 << 20, 'a');
  big.replace((1 << 20) + 4096, 24, "words of the second half");
  tmp.Write("data/workspace/big.txt", big);
  const std::string page = pages.URL() + "/retry";
  SetPlan(
      {ToolStep(1, "fetch_url", {{"url", page}}),
       ToolStep(2, "search_evidence", {{"query", "HELLO"}}),
       ToolStep(3, "fetch_url", {{"url", pages.URL() + "/r/4"}}),
       ToolStep(4, "fetch_url", {{"url", pages.URL() + "/r/5"}}),
       ToolStep(5, "verify_quote", {{"path", "fox.txt"}, {"quote", "brown fox jumps"}}),
       ToolStep(6, "verify_quote", {{"path", "big.txt"}, {"quote", "words of the second half"}})});
  auto d = Start("export TALVEN_FETCH_ALLOW_PRIVATE=1 http_proxy=" + proxy.URL() +
                 " https_proxy=" + proxy.URL() + " HTTP_PROXY=" + proxy.URL());

  std::vector<json::Map> frames = Turn("read the page");
  std::vector<std::string> results = Of(frames, "tool_result");
  ASSERT_EQ(results.size(), 5u) << json::Map(frames).dump();
  EXPECT_TRUE(results[0].starts_with("HTTP 200（第 3 次尝试成功）\n证据 #1 · " + page))
      << results[0];
  EXPECT_TRUE(results[0].ends_with("Hello & bye")) << results[0];
  EXPECT_TRUE(results[1].starts_with("#1 · " + page + " · ")) << results[1];
  EXPECT_NE(results[1].find("Z · 命中 1 处 · 正文 11 字节\n"), std::string::npos) << results[1];
  EXPECT_TRUE(results[2].ends_with("\n\narrived")) << results[2];
  EXPECT_TRUE(results[3].starts_with("✅ 已核实")) << results[3];
  EXPECT_TRUE(results[4].starts_with("❌ 未核实：该引文**不在** ")) << results[4];
  EXPECT_NE(results[4].find("/workspace/big.txt 的前 1048576 字节中（源文件超过单次读取上限，"
                            "其余部分未比对）。"),
            std::string::npos)
      << results[4];
  std::vector<std::string> warnings = Of(frames, "reasoning", "⚠️ step 4");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("重定向超过 5 次"), std::string::npos) << warnings[0];
  EXPECT_EQ(proxy.RequestCount(), 0u);
  EXPECT_EQ(FetchAudits(3).size(), 3u);
}

}  // namespace
}  // namespace talven::cmd
