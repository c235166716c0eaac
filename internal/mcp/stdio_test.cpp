// Local servers end to end against the stdio test server: the handshake and
// request ids, tool listing and calls, replies the reader must not take,
// line limits, time-outs, crashes and the blacklist, and the process tree on
// stop and crash.
#include <gtest/gtest.h>

#include "internal/mcp/mcp_test_util.h"
#include "internal/testutil/proc.h"

#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace talven::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ManagerFixture;

class StdioTest : public ManagerFixture {};

std::string Method(const json::Map& m) { return m.value("method", ""); }

TEST_F(StdioTest, HandshakeComesFirstAndIDsContinueAcrossRestarts) {
  StartWith({Fake("fake")});
  EXPECT_EQ(mgr_->HealthCount(), 1) << log_->Text();
  auto tools = mgr_->ListTools(Context::Background(), "fake");
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->tools.size(), 1u);
  EXPECT_EQ(tools->left_out, 0u);
  EXPECT_EQ(tools->tools[0].name, "echo");
  EXPECT_EQ(tools->tools[0].description, "Echoes the text back");
  EXPECT_EQ(tools->tools[0].input_schema["required"][0], "text");

  std::vector<json::Map> in = Input("fake");
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(Method(in[0]), "initialize");
  EXPECT_EQ(in[0]["id"], 1);
  EXPECT_EQ(in[0]["params"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(in[0]["params"]["clientInfo"]["name"], "riveruvo-ze");
  EXPECT_EQ(Method(in[1]), "notifications/initialized");
  EXPECT_FALSE(in[1].contains("id"));
  EXPECT_EQ(Method(in[2]), "tools/list");
  EXPECT_EQ(in[2]["id"], 2);
  EXPECT_EQ(in[2]["params"], json::Map::object());

  ASSERT_TRUE(mgr_->StopServer("fake"));
  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "fake"));
  auto raw = mgr_->CallTool(Context::Background(), "fake", "echo", {{"text", "hi <b>"}});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, R"({"content":[{"type":"text","text":"hi <b>"}]})");
  in = Input("fake");
  ASSERT_EQ(in.size(), 6u);
  EXPECT_EQ(in[3]["id"], 3);  // the new child's initialize takes the next id
  EXPECT_EQ(Method(in[5]), "tools/call");
  EXPECT_EQ(in[5]["id"], 4);
  EXPECT_EQ(in[5]["params"], (json::Map{{"name", "echo"}, {"arguments", {{"text", "hi <b>"}}}}));
}

// A listing past the bound keeps its first tools, in order, and counts the
// rest: what a server may list costs us its reply line, never a decoded copy.
TEST_F(StdioTest, AListingPastTheBoundIsCountedNotKept) {
  StartWith({Fake("many", "echo", {"--tools", "1000"})});
  auto tools = mgr_->ListTools(Context::Background(), "many");
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->tools.size(), kMaxListedTools);
  EXPECT_EQ(tools->tools.front().name, "echo");
  EXPECT_EQ(tools->tools.back().name, "t255");
  EXPECT_EQ(tools->tools.back().input_schema["required"][0], "text");
  EXPECT_EQ(tools->left_out, 1000 - kMaxListedTools);
  EXPECT_EQ(tools->first_left_out, "t256");
}

TEST_F(StdioTest, RepliesTheReaderMustNotTake) {
  // A request of the server's own with the pending call's id, lines that are
  // not JSON, and a message with neither result nor error are all passed by.
  StartWith({Fake("collide", "collide"), Fake("junk", "junk")});
  for (const char* name : {"collide", "junk"}) {
    auto raw = mgr_->CallTool(Context::Background(), name, "echo", {{"text", "mine"}});
    ASSERT_TRUE(raw) << name << ": " << raw.error().message() << log_->Text();
    EXPECT_EQ(*raw, R"({"content":[{"type":"text","text":"mine"}]})") << name;
  }
}

TEST_F(StdioTest, AStdoutLineFitsInTenMebibytesWithItsLineFeed) {
  Make(60s);  // ten mebibytes through a sanitised reader take a while
  const size_t fits = kMaxStdoutLine - 1;
  StartWith({Fake("fits", "bigline", {"--size", std::to_string(fits)}),
             Fake("over", "bigline",
                  {"--size", std::to_string(fits + 1), "--once", tmp_.Join("over.once")})});
  auto raw = mgr_->CallTool(Context::Background(), "fits", "echo", {});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->size(), fits - std::string(R"({"jsonrpc":"2.0","id":3,"result":})").size());

  // One byte more is past our limit, not the server's fault: that reply is
  // dropped and its call fails at once, and the channel reads on.
  auto lost = mgr_->CallTool(Context::Background(), "over", "echo", {});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "mcp: call over.echo: MCP error -32000: mcp: over: reply dropped: stdout line longer "
            "than 10485760 bytes with its line feed");
  EXPECT_EQ(log_->Count("[MCP] stdout 行超过上限，已丢弃"), 1);
  EXPECT_EQ(log_->Count("[MCP] stdout 读取中止（输出通道已断开）"), 0);
  ServerStatus st = mgr_->ListServers().at(1);
  EXPECT_EQ(st.state, "running");
  EXPECT_EQ(st.last_error, "");

  // The next call is answered by the same child.
  auto again = mgr_->CallTool(Context::Background(), "over", "echo", {{"text", "back"}});
  ASSERT_TRUE(again) << again.error().message() << log_->Text();
  EXPECT_EQ(*again, R"({"content":[{"type":"text","text":"back"}]})");
  EXPECT_EQ(mgr_->ListServers().at(1).state, "running");
  EXPECT_EQ(log_->Count("[MCP] 通道已损坏，重启 server"), 0);
}

// The next call starts the server again under the limit the late one waited
// out; a restart that a loaded machine made later than that begins the test
// again with twice the limit.
TEST_F(StdioTest, ACallWithoutReplyInTimeRestartsTheServerForTheNext) {
  Duration limit = 2s;
  Result<std::string> late, next;
  ServerStatus st;
  for (;; limit *= 2) {
    std::remove(tmp_.Join("slow.once").c_str());
    limit = StartUp(limit, {Fake("slow", "slow", {"--once", tmp_.Join("slow.once")})}, 1);
    late = mgr_->CallTool(Context::Background(), "slow", "echo", {});
    st = mgr_->ListServers().at(0);
    next = mgr_->CallTool(Context::Background(), "slow", "echo", {{"text", "now"}});
    if (next || limit >= 32s) break;
  }
  const std::string waited =
      fmt::format("MCP tools/call 在 {} 内无响应（server: slow）", FormatDuration(limit));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "mcp: call slow.echo: " + waited);
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.last_error, waited);
  EXPECT_TRUE(st.running);

  ASSERT_TRUE(next) << next.error().message() << log_->Text();
  EXPECT_EQ(*next, R"({"content":[{"type":"text","text":"now"}]})");
  EXPECT_EQ(mgr_->ListServers().at(0).state, "running");
  std::vector<std::string> methods;
  for (const json::Map& m : Input("slow")) methods.push_back(Method(m));
  EXPECT_EQ(methods,
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call",
                                      "initialize", "notifications/initialized", "tools/call"}));
  EXPECT_EQ(mgr_->ListServers().at(0).crash_count, 0);  // a restart is no crash
}

TEST_F(StdioTest, StartsRunSideBySide) {
  // Each server answers its handshake only once all three have started, so
  // one start after the other would time every one of them out (the
  // fixture's limit, however long).
  std::string dir = tmp_.Join("meet");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::vector<std::string> meet = {"--rendezvous", dir, "--peers", "3"};
  StartWith({Fake("a", "echo", meet), Fake("b", "echo", meet), Fake("c", "echo", meet)});
  EXPECT_EQ(mgr_->HealthCount(), 3) << log_->Text();
}

TEST_F(StdioTest, SilentServersCostOneWaitAndALateOneJoinsWhenReady) {
  ManagerOptions o{.request_timeout = 60s, .start_wait = 500ms};
  mgr_ = std::make_unique<Manager>(log_->Logger(), EnginePolicy(engine_.get()), o);
  struct Ready {
    std::mutex mu;
    std::condition_variable_any cv;
    std::set<std::string> names;
  };
  auto ready = std::make_shared<Ready>();
  mgr_->SetReadyHook([ready](const std::string& name) {
    std::lock_guard g(ready->mu);
    ready->names.insert(name);
    ready->cv.notify_all();
  });
  // "late" answers its handshake only once the test has made the second
  // file, so StartAll cannot have waited for it.
  std::string dir = tmp_.Join("gate");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  StartWith({Fake("fine"), Fake("late", "echo", {"--rendezvous", dir, "--peers", "2"})});
  EXPECT_FALSE(mgr_->ListServers().at(1).running);

  tmp_.Write("gate/open", "");
  {
    std::unique_lock lk(ready->mu);
    ASSERT_TRUE(Context::Background().Wait(
        lk, ready->cv, [&] { return ready->names.contains("late"); }, 60s));
  }
  auto late = mgr_->ListTools(Context::Background(), "late");
  EXPECT_TRUE(late) << late.error().message();
  // "fine" was up when StartAll returned, or is reported when it comes up.
  {
    std::unique_lock lk(ready->mu);
    ASSERT_TRUE(Context::Background().Wait(
        lk, ready->cv,
        [&] { return ready->names.contains("fine") || mgr_->ListServers().at(0).running; }, 60s));
  }
  auto fine = mgr_->ListTools(Context::Background(), "fine");
  EXPECT_TRUE(fine) << fine.error().message() << log_->Text();
  mgr_->SetReadyHook(nullptr);
}

TEST_F(StdioTest, ServersThatNeverAnswerShowTheirErrorAndHoldNothingUp) {
  Duration limit = StartUp(2s,
                           {Fake("m1", "mute"), Fake("m2", "mute"), Fake("m3", "mute"),
                            Fake("m4", "mute"), Fake("works")},
                           1);
  EXPECT_TRUE(mgr_->ListTools(Context::Background(), "works"));
  ASSERT_TRUE(log_->WaitCount("[MCP] failed to start server", 4));
  std::vector<ServerStatus> list = mgr_->ListServers();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(list[i].running) << list[i].name;
    EXPECT_EQ(list[i].state, "error") << list[i].name;
    EXPECT_EQ(list[i].last_error,
              fmt::format("initialize: MCP initialize 在 {} 内无响应（server: {}）",
                          FormatDuration(limit), list[i].name));
  }
  EXPECT_EQ(list[4].state, "running");
  EXPECT_TRUE(mgr_->ListTools(Context::Background(), "works"));
}

TEST_F(StdioTest, WaitsAreBoundedByTheTimeoutAndTheCallersContext) {
  Duration limit = StartUp(2s, {Fake("silent", "silent")}, 1);
  auto late = mgr_->CallTool(Context::Background(), "silent", "echo", {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            fmt::format("mcp: call silent.echo: MCP tools/call 在 {} 内无响应（server: silent）",
                        FormatDuration(limit)))
      << log_->Text();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto gone = mgr_->CallTool(ctx, "silent", "echo", {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrCanceled)) << gone.error().message();
}

TEST_F(StdioTest, AFailedHandshakeFailsTheStartAndEndsTheChild) {
  StartWith({Fake("noinit", "noinit")});
  EXPECT_EQ(log_->With("[MCP] failed to start server").at(0)["error"],
            "initialize: MCP error -32603: initialize refused");
  EXPECT_EQ(mgr_->HealthCount(), 0);
  // The killed child's monitor logs its end once it sees the exit. A start
  // before that makes it the child of an older generation, whose end is
  // logged apart: the start waits for it.
  ASSERT_TRUE(log_->WaitCount("[MCP] server exited after cancel", 1));
  auto st = mgr_->StartServer(Context::Background(), "noinit");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "mcp: start noinit: initialize: MCP error -32603: initialize refused");
  EXPECT_TRUE(log_->WaitCount("[MCP] server exited after cancel", 2));
  EXPECT_EQ(mgr_->ListServers().at(0).crash_count, 0);
}

TEST_F(StdioTest, ExitsCountAsCrashesOnlyWhenTheyFail) {
  struct Case {
    std::string mode;
    int32_t crashes;
  };
  for (const Case& c : std::vector<Case>{{"crash", 1}, {"quit", 0}}) {
    log_ = std::make_shared<testutil::LogCapture>();
    mgr_.reset();
    StartWith({Fake("x", c.mode)});
    auto r = mgr_->CallTool(Context::Background(), "x", "echo", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mcp: call x.echo: MCP error -32000: mcp: x 进程已退出");
    mgr_.reset();  // joins the exit monitor
    EXPECT_EQ(log_->Count("[MCP] server crashed"), c.crashes) << c.mode;
    EXPECT_EQ(log_->Count("[MCP] server exited after cancel"), 0) << c.mode;
  }
}

// A failed listing stays on the running server's status: a listing its
// caller gave up on says nothing of the server, and the server's crash and
// a start afresh forget it.
TEST_F(StdioTest, AFailedListingIsKeptUntilTheServerStartsAfresh) {
  StartWith({Fake("fake", "nolist", {"--list-error", "broke"})});
  auto list_error = [&] { return mgr_->ListServers().at(0).list_error; };
  auto failed = mgr_->ListTools(Context::Background(), "fake");
  ASSERT_FALSE(failed);
  const std::string why = failed.error().message();
  EXPECT_EQ(why, "mcp: tools/list fake: MCP error -32603: broke");
  EXPECT_EQ(list_error(), why);
  auto [gone, give_up] = Context::WithCancel(Context::Background());
  give_up();
  EXPECT_FALSE(mgr_->ListTools(gone, "fake"));
  EXPECT_EQ(list_error(), why);

  for (pid_t pid : testutil::PidsWithArg(tmp_.Join("fake.log"))) (void)kill(pid, SIGKILL);
  ASSERT_TRUE(log_->WaitCount("[MCP] server crashed", 1));
  EXPECT_FALSE(mgr_->ListServers().at(0).running);
  EXPECT_EQ(list_error(), "");
  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "fake"));
  EXPECT_EQ(list_error(), "");
}

TEST_F(StdioTest, ThreeCrashesWithinFiveMinutesBlacklistTheServer) {
  StartWith({Fake("fake", "crash")});
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) {
      ASSERT_TRUE(mgr_->StartServer(Context::Background(), "fake"));
    }
    EXPECT_FALSE(mgr_->CallTool(Context::Background(), "fake", "echo", {}));
    ASSERT_TRUE(log_->WaitCount("[MCP] server crashed", i));
  }
  EXPECT_EQ(log_->With("[MCP] server crashed").back()["crash_count"], 3);
  ServerStatus st = mgr_->ListServers().at(0);
  EXPECT_TRUE(st.blacklisted);
  EXPECT_EQ(st.crash_count, 3);
  ASSERT_TRUE(st.last_crash_at.has_value());

  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "fake"));  // starting ignores the list
  EXPECT_EQ(mgr_->HealthCount(), 1);                              // and a blacklisted one counts
  const std::string refusal = "MCP server blacklisted (too many crashes): fake";
  EXPECT_EQ(mgr_->CallTool(Context::Background(), "fake", "echo", {}).error().message(), refusal);
  EXPECT_EQ(mgr_->ListTools(Context::Background(), "fake").error().message(), refusal);

  Advance(kBlacklistWindow);
  st = mgr_->ListServers().at(0);
  EXPECT_FALSE(st.blacklisted);
  EXPECT_EQ(st.crash_count, 3);
  EXPECT_TRUE(mgr_->ListTools(Context::Background(), "fake"));  // resets the count
  EXPECT_EQ(mgr_->ListServers().at(0).crash_count, 0);
}

TEST_F(StdioTest, PolicyDecidesEveryCallFirstAndMayRewriteItsArguments) {
  MakeEngine(R"({"version":1,"exec":{"sandbox":{"mode":"off"}},
    "tools":{"deny":["denied.echo"]},
    "transform":[{"kind":"tool_call","target":"rewrite.echo","pattern":"secret-\\w+",
                  "replacement":"[gone]"},
                 {"kind":"tool_call","target":"broken.echo","pattern":".*","replacement":"[]"}]})");
  Make();
  StartWith({Fake("rewrite"), Fake("broken")});
  auto raw = mgr_->CallTool(Context::Background(), "rewrite", "echo", {{"text", "secret-abc"}});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, R"({"content":[{"type":"text","text":"[gone]"}]})");
  auto bad = mgr_->CallTool(Context::Background(), "broken", "echo", {{"text", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("mcp: rewritten tool args decode failed: "))
      << bad.error().message();

  // The refusal is reported before the server is even looked at.
  WriteRegistry({Fake("denied")});
  ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  EXPECT_EQ(
      mgr_->CallTool(Context::Background(), "denied", "echo", {}).error().message(),
      "mcp: call denied.echo denied by policy: not_in_allowlist (rule: tools:deny:denied.echo)");
  EXPECT_EQ(mgr_->CallTool(Context::Background(), "nope", "echo", {}).error().message(),
            "MCP server not found: nope");

  Make(10s, false);
  ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  EXPECT_EQ(mgr_->CallTool(Context::Background(), "denied", "echo", {}).error().message(),
            "mcp: call denied.echo denied: policy checker not configured (fail-closed)");
  EXPECT_EQ(mgr_->StartServer(Context::Background(), "denied").error().message(),
            "mcp: start denied: mcp: spawn denied denied: policy checker not configured "
            "(fail-closed)");
}

TEST_F(StdioTest, SecretReferencesAreResolvedOrTheStartFails) {
  ServerConfig c = Fake("s");
  c.env = {{"A", " secret:tok "}, {"B", "secret:none"}, {"C", "Secret:literal"}, {"D", "secret:x"}};
  WriteRegistry({c});
  Make();
  ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  auto st = mgr_->StartServer(Context::Background(), "s");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "mcp: start s: MCP server \"s\" 引用的密钥未配置：A→tok、B→none、D→x（env 或远程 "
            "headers 里的 secret:名字 需要在密钥库中有对应条目，见设置页的密钥库）");
  mgr_->SetSecretResolver([](const std::string& name) -> std::optional<std::string> {
    if (name == "none") return std::nullopt;
    return "value-of-" + name;
  });
  auto resolved = mgr_->ResolveSecrets("s", {{"A", " secret:tok "}, {"C", "Secret:literal"}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved,
            (std::map<std::string, std::string>{{"A", "value-of-tok"}, {"C", "Secret:literal"}}));
  EXPECT_EQ(mgr_->StartServer(Context::Background(), "s").error().message(),
            "mcp: start s: MCP server \"s\" 引用的密钥未配置：B→none（env 或远程 headers 里的 "
            "secret:名字 需要在密钥库中有对应条目，见设置页的密钥库）");
  EXPECT_EQ(mgr_->ListServers().at(0).env_keys, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST_F(StdioTest, AStderrFloodIsLoggedWithinTheServersBudget) {
  // The fixture's clock stands still: the whole flood falls in one window.
  // About a megabyte, far past the window's budget of lines and of bytes;
  // the server writes it all before it answers its handshake, so it is kept
  // small enough that a loaded machine reads it well within the start's wait.
  StartWith({Fake("flood", "flood", {"--size", "5000"})});
  ASSERT_TRUE(mgr_->ListTools(Context::Background(), "flood"));  // the flood came first
  ASSERT_TRUE(mgr_->StopServer("flood"));
  ASSERT_TRUE(log_->WaitCount("[MCP] stderr suppressed", 1));
  EXPECT_EQ(log_->Count("[MCP] stderr"), kStderrLinesPerWindow);
  json::Map held = log_->With("[MCP] stderr suppressed").at(0);
  EXPECT_EQ(held["lines"], 5000 - kStderrLinesPerWindow);
  EXPECT_EQ(held["server"], "flood");
  EXPECT_LT(log_->Text().size(), 64u * 1024);
}

TEST_F(StdioTest, SuppressedStderrLinesAreReportedOncePerWindow) {
  StartWith({Fake("flood", "flood", {"--size", "30"})});
  ASSERT_TRUE(log_->WaitCount("[MCP] stderr", kStderrLinesPerWindow));
  // The reader reports the window's count once a window has passed, without
  // waiting for another line.
  Advance(kStderrWindow);
  ASSERT_TRUE(log_->WaitCount("[MCP] stderr suppressed", 1));
  ASSERT_TRUE(mgr_->StopServer("flood"));
  mgr_.reset();
  std::vector<json::Map> held = log_->With("[MCP] stderr suppressed");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["lines"].get<int>() + log_->Count("[MCP] stderr"), 30);
}

TEST_F(StdioTest, LongStderrLinesAreLoggedCut) {
  StartWith({Fake("noisy", "noisy")});
  ASSERT_TRUE(log_->WaitCount("[MCP] stderr", 2));
  std::vector<json::Map> lines = log_->With("[MCP] stderr");
  EXPECT_EQ(lines[0]["line"].get<std::string>(), std::string(kMaxStderrLine, 'e') + "…");
  EXPECT_EQ(lines[1]["line"], "ready");
  EXPECT_EQ(lines[1]["server"], "noisy");
}

TEST_F(StdioTest, StopsAndCrashesKillTheWholeTreeWithOrWithoutADomain) {
  struct Case {
    std::string sandbox;
    std::string mode;  // crash: the tree goes when the server crashes
  };
  for (const Case& c : std::vector<Case>{
           {"off", "echo"}, {"required", "echo"}, {"off", "crash"}, {"required", "crash"}}) {
    SCOPED_TRACE(c.sandbox + " " + c.mode);
    MakeEngine(R"({"version":1,"exec":{"sandbox":{"mode":")" + c.sandbox + R"("}}})");
    mgr_.reset();
    Make();
    std::string word = "tree-" + c.sandbox + "-" + c.mode + "-" + std::to_string(getpid());
    StartWith({Fake("t", c.mode, {"--grandchild", word})});
    ASSERT_EQ(mgr_->HealthCount(), 1) << log_->Text();
    // The server forks its grandchild before it reads the handshake.
    std::vector<pid_t> tree = testutil::PidsWithArg(word);
    ASSERT_EQ(tree.size(), 2u);
    if (c.mode == "crash") {
      EXPECT_FALSE(mgr_->CallTool(Context::Background(), "t", "echo", {}));
    } else {
      ASSERT_TRUE(mgr_->StopServer("t"));
    }
    for (pid_t pid : tree) EXPECT_TRUE(testutil::WaitEnded(pid)) << pid;
    EXPECT_TRUE(testutil::PidsWithArg(word).empty());
  }
}

}  // namespace
}  // namespace talven::mcp
