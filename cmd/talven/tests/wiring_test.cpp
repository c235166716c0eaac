// The policy engine as the daemon builds it (protected lists, degraded
// default, deny hook into metrics, audit and bus), URL redaction for the
// fetch audit, and the extractor's model adapter against a local peer.
#include "cmd/talven/daemon/wiring.h"

#include <gtest/gtest.h>

#include "internal/agent/runtime.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/model/router.h"
#include "internal/skill/registry.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/metrics/metrics.h"

namespace talven::cmd {
namespace {

TEST(FetchAuditTest, RecordsTheRedactedURL) {
  testutil::TempDir tmp;
  auto store = audit::Store::Open({.dir = tmp.Join("audit")});
  ASSERT_TRUE(store.has_value());
  // Without a store there is no hook at all, so a caller can test the hook itself for null.
  EXPECT_EQ(MakeFetchAuditHook(nullptr), nullptr);
  MakeFetchAuditHook(store->get())("https://u:p@e.com/?token=abc", "ok");
  // The query comes after Close, so the count does not depend on a write that is still pending. A
  // closed store can still be queried.
  ASSERT_TRUE((*store)->Close().has_value());
  auto recs = (*store)->Query({});
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 1u);
  const audit::Record& r = recs->front();
  // The hook was given just the URL and the outcome; kind, caller, risk and rule are values it
  // fills in itself.
  EXPECT_EQ(r.kind, "tool_call");
  EXPECT_EQ(r.caller, "agent");
  EXPECT_EQ(r.target, "https://e.com/?token=****");
  EXPECT_EQ(r.risk, "medium");
  EXPECT_EQ(r.reason, "ok");
  EXPECT_EQ(r.rule, "fetch_url");
}

TEST(FetchAuditTest, TheAgentsReportsReachTheStoreWithTheirReason) {
  testutil::TempDir tmp;
  testutil::ScopedLogCapture cap;
  auto store = audit::Store::Open({.dir = tmp.Join("audit")});
  ASSERT_TRUE(store.has_value());
  // A null store gives an empty callback. The count of 0 is the baseline for the line that the
  // runtime logs once it is built with a real one.
  EXPECT_FALSE(AgentFetchAudit(nullptr));
  EXPECT_EQ(cap.log->Count("[AUDIT] 联网抓取放行审计已接线"), 0);
  auto agent = std::make_unique<agent::Runtime>(
      agent::RuntimeDeps{.fetch_audit = AgentFetchAudit(store->get())});
  ASSERT_EQ(cap.log->Count("[AUDIT] 联网抓取放行审计已接线"), 1);
  EXPECT_EQ(cap.log->With("[AUDIT] 联网抓取放行审计已接线")[0]["tool"], "fetch_url");
  // The test peer hands the report straight to the runtime, so no request is made and the status
  // and attempts can be chosen freely.
  agent::RuntimeTestPeer(*agent).NoteNetworkFetch(
      {.url = "http://e.com/a", .status = 503, .attempts = 3});
  ASSERT_TRUE((*store)->Close().has_value());
  auto recs = (*store)->Query({});
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ(recs->front().target, "http://e.com/a");
  // Status 503 after 3 attempts becomes `http_503` with a note that this is a rate limit or server
  // fault and that it was retried.
  EXPECT_EQ(recs->front().reason, "http_503（限流/服务端故障，已重试）");
}

// Builds engines the way the daemon does, over one temporary folder. The policy file is read at
// each Build, so a test writes it first and may change it and build again.
class PolicyWiringTest : public ::testing::Test {
 protected:
  // Store and bus are optional, so tests that do not look at denials leave them out. A failed
  // build fails the test and returns null.
  std::unique_ptr<policy::Engine> Build(audit::Store* store = nullptr,
                                        kernel::EventBus* bus = nullptr) {
    auto e = NewPolicyEngine(tmp_.Join("data"), kernel_, bus, store, tmp_.Join("keys"));
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    return e ? std::move(*e) : nullptr;
  }
  testutil::TempDir tmp_;
  kernel::Kernel kernel_;
  testutil::ScopedLogCapture cap_;
};

TEST_F(PolicyWiringTest, ProtectedListsHoldSourcePathsAndCredentialFiles) {
  // One path from the user's own file, to show that the built-in entries are added to it and do
  // not replace it.
  tmp_.Write("data/policy.json", R"({"version":1,"files":{"protected":["/etc/x"]}})");
  auto engine = Build();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Source(), "file");
  // The source folders are protected relative to the working directory, so the expected paths are
  // computed from it.
  std::string cwd = *os::Getwd();
  std::string data = *path::Abs(tmp_.Join("data"));
  // The lists are compared whole, so the order here matters. The key folder lies outside the data
  // folder and is passed to Build separately.
  std::vector<std::string> creds = {path::Join(data, "policy.json"),
                                    path::Join(data, "config.json"),
                                    path::Join(data, "mcp_registry.json"),
                                    path::Join(data, "network_identity.seed"),
                                    path::Join(data, "secrets.json"),
                                    path::Join(data, "auth"),
                                    path::Join(data, "audit"),
                                    tmp_.Join("keys")};
  // 1 path from the file, 2 source folders and 8 credential paths make the 11 that the ready
  // record reports.
  std::vector<std::string> want = {"/etc/x", path::Join(cwd, "internal/kernel"),
                                   path::Join(cwd, "cmd/talven")};
  want.insert(want.end(), creds.begin(), creds.end());
  EXPECT_EQ(engine->Rules()->files.protected_paths, want);
  // Only the credentials are closed to reading; the source folders and the user's path are on the
  // broader list alone.
  EXPECT_EQ(engine->Rules()->files.read_protected, creds);
  json::Map ready = cap_.log->With("[KERNEL] policy engine ready").at(0);
  EXPECT_EQ(ready["files_protected"], 11);
  EXPECT_EQ(ready["callers"], 1);

  // Reading a key through the agent's file tools is refused.
  for (const std::string& p : {path::Join(data, "auth", "server_key.json"),
                               path::Join(data, "secrets.json"), tmp_.Join("keys/secrets.key")}) {
    // Two of these paths lie inside listed folders, `auth` and `keys`, and one is listed itself,
    // so a folder entry has to cover what is beneath it.
    policy::Decision d = engine->Check(
        Context::Background(), {.kind = "file_read", .caller = {.kind = "agent"}, .target = p});
    EXPECT_FALSE(d.allowed) << p;
  }
}

// An absent file is a normal state and gives no warning. A file that cannot be parsed still yields
// an engine, but one marked as degraded, with a single warning that tells the user what to do.
TEST_F(PolicyWiringTest, MissingAndBrokenPolicyFiles) {
  auto missing = Build();
  EXPECT_EQ(missing->Source(), "file_missing");
  EXPECT_TRUE(
      cap_.log->With("[POLICY] 策略配置解析失败，已回落默认档（拒绝清单可能未生效）").empty());
  // The earlier engine keeps its rules; the broken text takes effect in the next Build.
  tmp_.Write("data/policy.json", "{not json");
  auto broken = Build();
  EXPECT_EQ(broken->Source(), "degraded_default");
  auto warn = cap_.log->With("[POLICY] 策略配置解析失败，已回落默认档（拒绝清单可能未生效）");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["action"], "修好 policy.json 后重启 daemon；或在界面「治理面板」查看策略来源");
  // The fallback rules still carry the entry for the `strategy` caller.
  EXPECT_EQ(broken->Rules()->callers.count("strategy"), 1u);
}

TEST_F(PolicyWiringTest, DenialIsCountedAuditedAndBroadcast) {
  tmp_.Write("data/policy.json", R"({"version":1,"tools":{"deny":["shell"]}})");
  auto store = audit::Store::Open({.dir = tmp_.Join("audit")});
  ASSERT_TRUE(store.has_value());
  kernel::EventBus bus(10);
  // The store and the bus are declared before the engine and so outlive it, which its deny hook
  // relies on.
  auto engine = Build(store->get(), &bus);
  // Metrics are shared by the whole process and earlier tests may have counted denials, so the
  // text is compared before and after instead of with a fixed number.
  std::string before = metrics::Get().Exposition();
  policy::Decision d =
      engine->Check(Context::Background(), {.kind = "tool_call",
                                            .caller = {.kind = "agent", .id = "run-1"},
                                            .target = "shell",
                                            .risk = policy::kRiskHigh});
  ASSERT_FALSE(d.allowed);
  ASSERT_TRUE((*store)->Close().has_value());
  auto recs = (*store)->Query({});
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ(recs->front().kind, "tool_call");
  EXPECT_EQ(recs->front().caller, "agent");
  EXPECT_EQ(recs->front().target, "shell");
  EXPECT_EQ(recs->front().risk, "high");
  // The audit record must carry the very reason and rule the caller was given, so that a refusal
  // can be traced back to its entry.
  EXPECT_EQ(recs->front().reason, d.reason);
  EXPECT_EQ(recs->front().rule, d.rule);
  auto events = bus.RecentEvents(10);
  ASSERT_EQ(events.size(), 1u);
  // The same denial is announced once on the bus, with the risk as a word, as in the audit record.
  EXPECT_EQ(events[0].type, "policy.deny");
  EXPECT_EQ(events[0].source, "policy");
  EXPECT_EQ((*events[0].data)["risk"], "high");
  EXPECT_EQ((*events[0].data)["caller"], "agent");
  EXPECT_NE(metrics::Get().Exposition(), before);
  EXPECT_NE(metrics::Get().Exposition().find("talven_policy_deny_total{kind=\"tool_call\"}"),
            std::string::npos);
}

TEST(ExtractorModelAdapterTest, AnswersAndFailures) {
  testutil::HttpPeer peer;
  auto router = model::NewRouter({model::ProviderConfig{.name = "local",
                                                        .provider = "openai",
                                                        .endpoint = peer.URL(),
                                                        .model = "m",
                                                        .is_default = true}});
  ExtractorModelAdapter adapter(router.get());
  // Builds a chat completion with a single choice, so that each step below varies just the content
  // and the finish reason.
  auto answer = [](std::string content, std::string finish) {
    json::Object msg;
    msg["role"] = "assistant";
    msg["content"] = content;
    json::Object choice;
    choice["index"] = 0;
    choice["message"] = msg;
    choice["finish_reason"] = finish;
    json::Object body;
    body["choices"] = json::Object::array({choice});
    return testutil::PeerResponse::JSON(200, json::Marshal(body));
  };
  peer.Push(answer("  note line \n", "stop"));
  auto ok = adapter.Complete(Context::Background(), "prompt text");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The text comes back with its outer spaces and newline; trimming is left to the caller.
  EXPECT_EQ(*ok, "  note line \n");
  auto req = json::Parse(peer.Requests().at(0).body);
  // The adapter sets these limits itself and sends the prompt as the sole user message, with no
  // system message before it.
  EXPECT_EQ((*req)["max_tokens"], 4096);
  EXPECT_DOUBLE_EQ((*req)["temperature"].get<double>(), 0.2);
  EXPECT_EQ((*req)["messages"].size(), 1u);
  EXPECT_EQ((*req)["messages"][0]["role"], "user");
  EXPECT_EQ((*req)["messages"][0]["content"], "prompt text");

  // Content of nothing but whitespace counts as empty. The finish reason goes into the error, so
  // an answer cut off by the length limit can be told from a model that had nothing to say.
  peer.Push(answer(" \n", "length"));
  auto blank = adapter.Complete(Context::Background(), "p");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(),
            "memory extractor: model returned empty content (finish_reason=length)");

  // A successful status with an empty list of choices must become an error, not a read of the
  // first element.
  peer.Push(testutil::PeerResponse::JSON(200, R"({"choices":[]})"));
  auto none = adapter.Complete(Context::Background(), "p");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "memory extractor: model returned no choices");

  // A null router is accepted at construction and reported at the first call.
  ExtractorModelAdapter unwired(nullptr);
  EXPECT_EQ(unwired.Complete(Context::Background(), "p").error().message(),
            "memory extractor: model router not configured");
}

TEST(SkillReadinessTest, FolderSkillsAreAudited) {
  testutil::TempDir tmp;
  testutil::ScopedLogCapture cap;
  // The skill's text points to a script, and the runtime below is given a router and the skills
  // but nothing to run scripts with. That gap is what the audit has to report.
  tmp.Write("skills/poet/SKILL.md", "---\ndescription: Writes poems\n---\nRun scripts/go.sh");
  tmp.Write("skills/poet/scripts/go.sh", "echo hi");
  auto reg = skill::NewRegistry(tmp.Join("skills"));
  ASSERT_TRUE(reg) << reg.error().message();
  auto router = model::NewRouter({});
  agent::Runtime rt(agent::RuntimeDeps{.router = router.get(), .skills = reg->get()});
  AuditSkillReadiness(reg->get(), &rt, nullptr, nullptr);
  std::vector<json::Map> warned =
      cap.log->With("[SKILL] 技能在当前运行时缺少可用路径（计划选中后会无路可走）");
  // One gap gives one warning, which names the skill and the kind of path it lacks.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["skill"], "poet");
  EXPECT_EQ(warned[0]["kind"], "scripts-referenced");
}

}  // namespace
}  // namespace talven::cmd
