/*
 * Runs the system endpoints against a live test server and compares their JSON and text replies.
 * Each test puts the services it needs into cfg_ as raw pointers, calls Start, logs in where the
 * route needs a session, and then reads the replies. The order matters: cfg_ is filled before
 * Start, and a token can be had once the server runs. Services made inside a test are owned by
 * that test, so where they end early the server is stopped first.
 */
#include "internal/memory/system.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/model/router.h"
#include "internal/policy/engine.h"
#include "internal/skill/registry.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

class SystemTest : public GatewayFixture {};

TEST_F(SystemTest, HealthAnswersWithoutSessionEvenWhileDraining) {
  Start();
  // Draining is switched on after Start, since it is a state of the running server.
  server_->SetDraining(true);
  auto resp = Do("GET", "/api/health");
  ASSERT_EQ(resp.status, 200);
  json::Map b = Body(resp);
  EXPECT_EQ(b["status"], "ok");
  EXPECT_EQ(b["version"], "0.4.0");
  // The tolerance of 5 seconds allows for the time between the reply and this check.
  EXPECT_NEAR(b["timestamp"].get<double>(), UnixSeconds(Now()), 5);
  // The raw text shows the member order, which the parsed body would not.
  EXPECT_TRUE(resp.body.starts_with(R"({"status":"ok","timestamp":)"));
}

TEST_F(SystemTest, MetricsAreOpenInTheTextExposition) {
  Start();
  auto resp = Do("GET", "/metrics");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(resp.body.find("talven_"), std::string::npos);
}

TEST_F(SystemTest, StatusReportsServicesAndThePolicyHealth) {
  // Adds a second provider to the ones already configured. The reply is expected to list deepseek,
  // which the fixture's configuration brings, followed by local.
  ASSERT_TRUE(config_mgr_
                  ->Update([](config::Config& c) {
                    auto list = c.Providers();
                    list.push_back({.name = "local", .model = "m"});
                    c.models = config::MakeSection(std::move(list));
                  })
                  .has_value());
  auto reg = skill::NewRegistry(tmp_.Join("skills"));
  ASSERT_TRUE(reg.has_value());
  tmp_.Write("skills/hello.json", R"({"name": "hello", "description": "d", "version": "1"})");
  // Built again now that hello.json exists; this second registry is the one the server gets, and
  // it accounts for the 1 in skills_loaded.
  reg = skill::NewRegistry(tmp_.Join("skills"));
  ASSERT_TRUE(reg.has_value());
  cfg_.skill_reg = reg->get();
  auto mem = memory::NewSystem(Context::Background(), tmp_.Join("data"), logger::Get());
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  // Two episodes with different ids, so memory_entries must be 2.
  for (const char* id : {"e1", "e2"}) {
    memory::Episode ep;
    ep.id = id;
    ep.task_desc = "task";
    ASSERT_TRUE((*mem)->episodic->Record(ep).has_value());
  }
  cfg_.memory_sys = mem->get();
  Start();
  std::string token = Login(Device());
  auto resp = WithToken("GET", "/api/v1/status", token);
  ASSERT_EQ(resp.status, 200);
  json::Map b = Body(resp);
  EXPECT_EQ(b["status"], "running");
  EXPECT_EQ(b["version"], "0.4.0");
  EXPECT_EQ(b["models_available"], json::Map::array({"deepseek", "local"}));
  EXPECT_EQ(b["skills_loaded"], 1);
  EXPECT_EQ(b["memory_entries"], 2);
  EXPECT_EQ(b["draining"], false);
  // Configured as port 0: the address the server really listens on.
  EXPECT_EQ(cfg_.addr, "127.0.0.1:0");
  // base_ is the URL the test client uses, so the reported address must be the one that really
  // answers.
  EXPECT_EQ("http://" + b["listen_addr"].get<std::string>(), base_);
  EXPECT_NE(b["listen_addr"], "127.0.0.1:0");
  EXPECT_GE(b["uptime_seconds"].get<int64_t>(), 0);
  // No policy engine: an empty source and the not-wired note.
  EXPECT_EQ(b["policy_source"], "");
  EXPECT_EQ(b["policy_degraded"], false);
  EXPECT_EQ(b["policy_note"], "策略引擎未接线（配置端点与执行面无统一决策点）。");
  // Keys come out sorted.
  EXPECT_LT(resp.body.find("\"draining\""), resp.body.find("\"memory_entries\""));
  // The server holds a raw pointer to the memory system, so it stops before that system is closed.
  Stop();
  (void)(*mem)->Close();
}

// Starts a new server for each row and checks that the status and kernel policy replies agree on
// source and note.
TEST_F(SystemTest, PolicyHealthNotesBySource) {
  policy::Config with_bad_rule = policy::DefaultConfig();
  // The pattern has an unclosed parenthesis and does not compile, which gives the one broken rule
  // the last row expects.
  with_bad_rule.transform.push_back({"tool_call", "", "(unclosed", ""});
  // The source is set by hand, so no policy file is needed. The last row has the same source as
  // the first and differs in its rules, which shows that the note there comes from the broken
  // count.
  struct Case {
    std::string source;
    std::optional<policy::Config> rules;
    bool degraded;
    std::string note_start;  // "" for no note
    int broken;
  } cases[] = {
      {"file", std::nullopt, false, "", 0},
      {"file_missing", std::nullopt, false, "尚未创建策略文件 data/policy.json", 0},
      {"degraded_default", std::nullopt, true, "策略配置解析失败，已回落内置默认档", 0},
      {"file", with_bad_rule, false, "data/policy.json 的 transform 规则存在非法正则", 1},
  };
  for (auto& tc : cases) {
    policy::Engine eng(tc.rules);
    eng.SetSource(tc.source);
    // The engine lives for one round of the loop, so the Stop at the end of the round must come
    // before it is destroyed.
    cfg_.policy = &eng;
    Start();
    std::string token = Login(Device());
    json::Map st = Body(WithToken("GET", "/api/v1/status", token));
    json::Map kp = Body(WithToken("GET", "/api/v1/kernel/policies", token));
    EXPECT_EQ(st["policy_source"], tc.source);
    EXPECT_EQ(st["policy_degraded"], tc.degraded) << tc.source;
    EXPECT_EQ(kp["source"], tc.source);
    EXPECT_EQ(kp["transform_broken"], tc.broken);
    std::string note = kp["note"];
    if (tc.note_start.empty()) {
      EXPECT_EQ(note, "");
      // With nothing to report, the status reply omits the key while the kernel reply has an empty
      // string.
      EXPECT_FALSE(st.contains("policy_note"));
    } else {
      EXPECT_TRUE(note.starts_with(tc.note_start)) << note;
      EXPECT_EQ(st["policy_note"], note);
    }
    EXPECT_EQ(kp["policies"].size(), kernel_.GetPolicies().size());
    EXPECT_EQ(kp["policies"][0]["path"], "internal/kernel/");
    EXPECT_EQ(kp["policies"][0]["level"], "protected");
    Stop();
  }
}

// A key of 17 characters keeps its first and last four, giving sk-1****abcd. A key of 8 is hidden
// entirely, because four from each end would reveal all of it.
TEST_F(SystemTest, ModelsAreListedWithMaskedKeys) {
  model::Router router({{.name = "long", .api_key = "sk-1234567890abcd", .model = "m"},
                        {.name = "short", .api_key = "12345678", .model = "n"}});
  cfg_.model_router = &router;
  Start();
  std::string token = Login(Device());
  json::Map b = Body(WithToken("GET", "/api/v1/models", token));
  ASSERT_EQ(b["providers"].size(), 2u);
  EXPECT_EQ(b["providers"][0]["api_key"], "sk-1****abcd");
  EXPECT_EQ(b["providers"][1]["api_key"], "****");
  // No kind was configured for this provider, so the member is left out and not sent empty.
  EXPECT_FALSE(b["providers"][0].contains("kind"));
}

// Kernel and configuration manager are removed and no router is set by this test. Login must still
// work, and each list must be an empty array, not null or missing.
TEST_F(SystemTest, AbsentServicesGiveEmptyReplies) {
  cfg_.kernel = nullptr;
  cfg_.config_mgr = nullptr;
  Start();
  std::string token = Login(Device());
  EXPECT_EQ(Body(WithToken("GET", "/api/v1/models", token))["providers"], json::Map::array());
  EXPECT_EQ(Body(WithToken("GET", "/api/v1/kernel/policies", token))["policies"],
            json::Map::array());
  EXPECT_EQ(Body(WithToken("GET", "/api/v1/status", token))["models_available"],
            json::Map::array());
}

}  // namespace
}  // namespace talven::gateway
