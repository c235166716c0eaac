// The agent's tools through the running daemon: the model peer's plans call
// them, and the chat stream, the page servers, the audit log and the process
// table show what they did.
#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/chat_test_util.h"
#include "internal/testutil/net.h"
#include "internal/testutil/proc.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"
#include "pkg/process/process.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// One plan step calling a tool.
json::Object ToolStep(int id, std::string_view tool, json::Object args) {
  // The id goes into the plan as a decimal string; it comes back in the warnings the tests
  // compare, so id 2 shows up as "step 2".
  json::Object s;
  s["id"] = std::to_string(id);
  s["description"] = std::string(tool) + " step";
  s["tool"] = tool;
  s["args"] = std::move(args);
  return s;
}

// Builds the JSON text that the model peer hands out as its plan. The steps member is set to an
// array before the loop, so an empty list still gives an array and not a missing member.
std::string PlanOf(const std::vector<json::Object>& steps) {
  json::Object plan;
  plan["goal"] = "use the tools";
  plan["steps"] = json::Object::array();
  for (const json::Object& s : steps) plan["steps"].push_back(s);
  return json::Marshal(plan);
}

// Fixture that puts a scripted model peer on one side of the daemon and a page server on the
// other. A test calls SetPlan, then Start, then Turn, and reads the outcome from the frames with
// Of or from the audit file with FetchAudits. SetUp has written the configuration by then, and
// each test has its own folder, peers and port.
class DaemonToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script is read afresh under the lock for each model call, so a plan set while the daemon
    // is running applies from the next call on.
    model_.SetHandler([this](const PeerRequest& r) {
      std::lock_guard g(mu_);
      return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), script_);
    });
    json::Object cfg = testing::LocalModelConfig(model_.URL());
    // With auth off, Turn can post to the chat route without signing in or sending a token.
    cfg["auth"] = json::Object{{"enabled", false}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
  }
  void TearDown() override {
    model_.Release();
    pages_.Release();
  }

  // Replaces only the plan; the other members of the script keep their values. It takes mu_
  // itself, so a caller must not hold that lock.
  void SetPlan(const std::vector<json::Object>& steps) {
    std::lock_guard g(mu_);
    script_.plan = PlanOf(steps);
  }

  std::string Data() const { return tmp_.Join("data"); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns once the ready record is logged. A failed start is recorded as a test failure, but the
  // object is still returned and the test goes on. The destructor of DaemonProcess kills a daemon
  // that is still running, so the caller has to keep the pointer for as long as it needs the
  // server.
  std::unique_ptr<DaemonProcess> Start(const std::string& preamble = "") {
    std::vector<std::string> args = {"daemon", "-data", Data(), "-port", std::to_string(port_)};
    auto d = std::make_unique<DaemonProcess>(args, tmp_.path(), tmp_.Join("xdg"), preamble);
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
    // A transport failure is recorded here and gives an empty list, so callers check the number of
    // frames or results before they index into them.
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << resp->body;
    return gateway::testing::FramesIn(resp->body);
  }

  // Picks the contents of the frames of one type, in stream order. A frame without content counts
  // as the empty string, which the default prefix also matches.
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
    // Reads the whole file again every 50 ms until n records are found or the bound is over. The
    // result can hold fewer than n records after a timeout, or more than n, so callers compare the
    // size themselves.
    std::vector<json::Map> out;
    SteadyTime until = SteadyClock::now() + DaemonProcess::kWaitBound;
    do {
      // Each round starts from the top of the file; without this, records found in an earlier
      // round would be counted twice.
      out.clear();
      // A file that can't be read yet counts as empty text, so the loop simply tries again.
      auto text = os::ReadFile(path::Join(Data(), "audit", "audit.jsonl"));
      for (const std::string& line : text::Split(text ? *text : "", "\n")) {
        // A last line that is only half written doesn't parse and is skipped; a later round picks
        // it up when it is complete.
        auto j = json::Parse(line);
        if (j && j->value("rule", "") == "fetch_url") out.push_back(*j);
      }
      if (out.size() >= n) break;
    } while (Context::Background().Sleep(std::chrono::milliseconds(50)) &&
             SteadyClock::now() < until);
    return out;
  }

  testutil::TempDir tmp_;
  HttpPeer model_;
  HttpPeer pages_;
  // Guards script_, and child_plan_ in the derived fixture, because the test body writes them
  // while the model peer's handler reads them.
  std::mutex mu_;
  testutil::AgentScript script_;
  // Chosen once per fixture object, so that Start and Base agree on the port.
  int port_ = testutil::FreePort();
};

TEST_F(DaemonToolsTest, WithTheSwitchUnsetInternalPagesAreRefusedAndAudited) {
  const std::string port_s = std::to_string(pages_.port());
  // The same page is addressed by number and by name. The number is refused directly, while the
  // name fails as a request whose error carries the same refusal, hence the two forms of warning
  // expected below.
  const std::string literal = "http://127.0.0.1:" + port_s + "/x";
  const std::string named = "http://localhost:" + port_s + "/x";
  SetPlan({ToolStep(1, "fetch_url", {{"url", literal}}), ToolStep(2, "fetch_url", {{"url", named}}),
           ToolStep(3, "fetch_url", {{"url", "ftp://127.0.0.1/x"}})});
  // The child inherits the environment of the test run, so a value set there has to be removed
  // before talven starts.
  auto d = Start("unset TALVEN_FETCH_ALLOW_PRIVATE");
  // HasRecord looks only at what has been logged so far and doesn't wait; the check relies on this
  // record coming before the ready record that Start waited for.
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
  // The page server really listens on that port, so a fetch that got through would be counted
  // here.
  EXPECT_EQ(pages_.RequestCount(), 0u);

  // Two records for three steps: the ftp address is turned down for its scheme and leaves no fetch
  // record.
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
  // Stands in the proxy variables below; its count of zero at the end shows that the fetches went
  // straight to the page server.
  HttpPeer proxy;
  // The handler keeps a reference to this local. The daemon pointer is declared later and so
  // destroyed first, which ends the daemon's requests before the counter goes away.
  std::atomic<int> tries = 0;
  pages_.SetHandler([&tries](const PeerRequest& r) {
    if (r.path == "/retry") {
      // Tries 1 and 2 get 503 and try 3 gets the page, which matches the third attempt named in
      // the expected result.
      if (++tries < 3) return PeerResponse::Text(503, "busy");
      return PeerResponse::Text(200, "<p>Hello &amp; bye</p>", "text/html");
    }
    // "/r/4" leads through 3, 2 and 1 to 0, four redirects, and arrives; "/r/5" would need a fifth
    // and is refused. A path of another form would make stoi throw.
    int left = std::stoi(r.path.substr(3));  // "/r/<n>"
    if (left == 0) return PeerResponse::Text(200, "arrived");
    PeerResponse p = PeerResponse::Text(302, "");
    p.headers.push_back({"Location", "/r/" + std::to_string(left - 1)});
    return p;
  });
  // The line break falls between "fox" and "jumps", where the quote in step 5 has a space, so the
  // match must treat the two alike.
  tmp_.Write("data/workspace/fox.txt", "The quick brown fox\njumps over the lazy dog.");
  // The file is 2 MiB long and the 24 characters of the quote overwrite as many at offset 1052672,
  // which is 4096 past the first 1048576 bytes. The quote is in the file, but beyond the part that
  // is compared.
  std::string big(2 << 20, 'a');
  big.replace((1 << 20) + 4096, 24, "words of the second half");
  tmp_.Write("data/workspace/big.txt", big);
  const std::string page = pages_.URL() + "/retry";
  SetPlan(
      {ToolStep(1, "fetch_url", {{"url", page}}),
       ToolStep(2, "search_evidence", {{"query", "HELLO"}}),
       ToolStep(3, "fetch_url", {{"url", pages_.URL() + "/r/4"}}),
       ToolStep(4, "fetch_url", {{"url", pages_.URL() + "/r/5"}}),
       ToolStep(5, "verify_quote", {{"path", "fox.txt"}, {"quote", "brown fox jumps"}}),
       ToolStep(6, "verify_quote", {{"path", "big.txt"}, {"quote", "words of the second half"}})});
  auto d = Start("export TALVEN_FETCH_ALLOW_PRIVATE=1 http_proxy=" + proxy.URL() +
                 " https_proxy=" + proxy.URL() + " HTTP_PROXY=" + proxy.URL());

  std::vector<json::Map> frames = Turn("read the page");
  std::vector<std::string> results = Of(frames, "tool_result");
  // Six steps give five results because step 4 fails: results[3] belongs to step 5 and results[4]
  // to step 6.
  ASSERT_EQ(results.size(), 5u) << json::Map(frames).dump();
  EXPECT_TRUE(results[0].starts_with("HTTP 200（第 3 次尝试成功）\n证据 #1 · " + page))
      << results[0];
  // The tags are gone and the entity is decoded, which leaves 11 bytes, the length the evidence
  // search reports below. That search finds "Hello" with the query "HELLO", so case doesn't
  // matter.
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
  // One record for each fetch step: neither the retries of step 1 nor the redirects of steps 3 and
  // 4 add any.
  EXPECT_EQ(FetchAudits(3).size(), 3u);
}

// ---- run_shell and delegate.

class DaemonActTest : public DaemonToolsTest {
 protected:
  void SetUp() override {
    // The base comes first, since it sets a handler of its own that the next call replaces.
    DaemonToolsTest::SetUp();
    model_.SetHandler([this](const PeerRequest& r) {
      testutil::AgentCall call = testutil::ReadAgentCall(r);
      std::lock_guard g(mu_);
      // A copy, so that a child's plan never overwrites the parent's plan in script_.
      testutil::AgentScript s = script_;
      // A child runtime's planner lists no "delegate" tool.
      if (call.stage == "plan" && !child_plan_.empty() &&
          call.body["messages"][0]["content"].get<std::string>().find("- delegate(") ==
              std::string::npos) {
        s.plan = child_plan_;
      }
      return testutil::AnswerAgentCall(call, s);
    });
    // The tree sleeps through a link of its own, so that the process table
    // shows this test's leftovers and no one else's.
    nap_ = tmp_.Join("bin/sleep");
    // The script first creates the "started" marker, then runs one sleep in the background and one
    // in the foreground. Ending only the shell would leave sleeps behind, which NapsEnd would
    // notice.
    script_path_ =
        tmp_.Write("bin/tree.sh", "#!/bin/sh\n: > \"" + tmp_.Join("started") + "\"\necho tree\n" +
                                      nap_ + " 3001 &\n" + nap_ + " 3002\n");
    EXPECT_TRUE(os::Chmod(script_path_, 0755));
    EXPECT_TRUE(os::Symlink(*process::LookPath("sleep"), nap_));
  }

  // Allows programs by full path, each with its list of argument patterns. The script's list is
  // empty, as it is run without arguments, and cat is left out so that a test can see it refused.
  void WritePolicy(const std::string& mode) {
    json::Map allow = json::Map::object();
    allow[*process::LookPath("echo")] = json::Map::array({"*"});
    allow[*process::LookPath("sleep")] = json::Map::array({"*"});
    allow[nap_] = json::Map::array({"*"});
    allow[script_path_] = json::Map::array();
    json::Map policy{{"version", 1}, {"exec", {{"allow", allow}, {"sandbox", {{"mode", mode}}}}}};
    tmp_.Write("data/policy.json", policy.dump());
  }

  // Whether every process this test started through its sleep link ends (each
  // would sleep for minutes). A killed process dies once the kernel runs it,
  // which a loaded machine may put off: its end is waited for, bounded.
  bool NapsEnd() const {
    // WaitEnded stands before the && so that each process is waited for even after one has failed
    // to end. With no process found the answer is true.
    bool ended = true;
    for (pid_t pid : testutil::PidsWithArg(nap_)) ended = testutil::WaitEnded(pid) && ended;
    return ended;
  }

  // A turn running the tree script for a minute, stopped once it has started.
  std::vector<json::Map> StoppedTreeTurn() {
    (void)os::Remove(tmp_.Join("started"));
    // The 60 s limit is far shorter than the sleeps but leaves time for the stop request to end
    // the run first.
    SetPlan({ToolStep(1, "run_shell", {{"command", script_path_}, {"timeout_sec", 60}})});
    gateway::testing::StreamReader stream(Base() + "/api/v1/chat/stream",
                                          R"({"message":"run the tree"})");
    SteadyTime until = SteadyClock::now() + DaemonProcess::kWaitBound;
    // The marker shows that the script is really running. One left by an earlier run would end
    // this wait at once, which is why it is removed first.
    while (!os::Exists(tmp_.Join("started")) && SteadyClock::now() < until) {
      Context().Sleep(std::chrono::milliseconds(20));
    }
    httpclient::Client client;
    httpclient::Request req{.method = "POST", .url = Base() + "/api/v1/chat/stop"};
    req.body = json::Marshal(json::Map{{"run_id", stream.run_id()}});
    req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    auto stopped = client.Do(Context(), req);
    EXPECT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "");
    return stream.Rest();
  }

  std::string child_plan_;
  std::string nap_;
  std::string script_path_;
};

TEST_F(DaemonActTest, ShellInModeOff) {
  WritePolicy("off");
  // Step 1 succeeds and the other four fail, so warnings[0] is about step 2 and warnings[3] about
  // step 5.
  SetPlan({ToolStep(1, "run_shell", {{"command", "echo 'two words'"}}),
           ToolStep(2, "run_shell", {{"command", "echo hi | cat"}}),
           ToolStep(3, "run_shell", {{"command", "cat x"}}),
           ToolStep(4, "run_shell", {{"command", nap_ + " 5"}, {"timeout_sec", 1}}),
           ToolStep(5, "run_shell", {{"command", script_path_}, {"timeout_sec", 1}})});
  auto d = Start();
  std::vector<json::Map> frames = Turn("run things");
  std::vector<std::string> results = Of(frames, "tool_result");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0],
            "[exit 0] echo two words\n[sandbox=off：策略显式关闭收容（本次未收容）]\ntwo words\n");
  std::vector<std::string> warnings = Of(frames, "reasoning", "⚠️ step");
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0],
            "⚠️ step 2 (tool:run_shell): run_shell: 不支持 shell 元字符 '|'"
            "（本工具不经过 shell；管道/重定向请写成脚本文件再执行）");
  // The refusal of a program not on the list ends with the policy entry for this very call, its
  // full path and its argument.
  const std::string cat = *process::LookPath("cat");
  EXPECT_TRUE(warnings[1].ends_with("{\"" + cat + "\":[\"x\"]}")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with(
      "⚠️ step 4 (tool:run_shell): run_shell: 超时（1s）已终止进程树（"))
      << warnings[2];
  EXPECT_TRUE(warnings[3].starts_with("⚠️ step 5 (tool:run_shell): run_shell: 超时（1s）"));
  // Covers both timeouts, the single sleep of step 4 and the tree of step 5, before the stopped
  // turn starts new ones.
  EXPECT_TRUE(NapsEnd());

  std::vector<json::Map> stopped = StoppedTreeTurn();
  ASSERT_FALSE(stopped.empty());
  EXPECT_FALSE(Of(stopped, "stopped").empty());
  EXPECT_EQ(stopped.back()["type"], "error");
  EXPECT_EQ(stopped.back()["stopped"], true);
  EXPECT_TRUE(NapsEnd());
}

TEST_F(DaemonActTest, ShellInModeRequired) {
  WritePolicy("required");
  SetPlan({ToolStep(1, "run_shell", {{"command", script_path_}, {"timeout_sec", 1}})});
  auto d = Start();
  std::vector<std::string> warnings = Of(Turn("run the tree"), "reasoning", "⚠️ step");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("⚠️ step 1 (tool:run_shell): run_shell: "
                              "超时（1s）已终止进程树（sandbox=required "))
      << warnings[0];
  EXPECT_TRUE(NapsEnd());
  std::vector<json::Map> stopped = StoppedTreeTurn();
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back()["stopped"], true);
  EXPECT_TRUE(NapsEnd());
}

// The first turn checks the limits put on a child and the count of its model calls, the second
// that a child's fetch is audited.
TEST_F(DaemonActTest, DelegationRunsAReadOnlyChildCountedAndAudited) {
  child_plan_ = R"({"goal":"child","steps":[{"id":"1","description":"say hi"}]})";
  SetPlan({ToolStep(
      1, "delegate",
      {{"task", "t"}, {"tools", json::Object::array({"read_file", "run_shell"})}, {"steps", 8}})});
  // The page for the child is served on the loopback address, which is refused without this
  // switch.
  auto d = Start("export TALVEN_FETCH_ALLOW_PRIVATE=1");
  std::vector<json::Map> frames = Turn("delegate it");
  std::vector<std::string> results = Of(frames, "tool_result");
  ASSERT_EQ(results.size(), 1u) << json::Map(frames).dump();
  EXPECT_TRUE(results[0].starts_with("[子 Agent 完成 · ")) << results[0];
  EXPECT_NE(results[0].find("只读工具: read_file · 计划步数上限: 5 步]"), std::string::npos);
  EXPECT_NE(results[0].find("\n（委派步数按上限钳制：请求 8 步，agent.subagent_max_steps=5）"),
            std::string::npos);
  EXPECT_NE(results[0].find("\n（以下工具超出只读子 Agent 能力被忽略：run_shell）"),
            std::string::npos);
  // Each usage frame overwrites the one before, so the last one counts.
  json::Map usage;
  for (const json::Map& f : frames) {
    if (f.value("type", "") == "usage") usage = f["usage"];
  }
  // The peer has seen the calls of parent and child alike, so equality means that the child's are
  // included. Its count keeps growing, so this has to be checked before the second turn.
  EXPECT_EQ(usage.value("calls", 0), static_cast<int64_t>(model_.RequestCount()));

  pages_.Push(PeerResponse::Text(200, "page for the child"));
  const std::string url = pages_.URL() + "/child";
  {
    // The daemon is running now, so the handler may read child_plan_ at the same time. The block
    // must close before SetPlan, which locks the same non-recursive mutex.
    std::lock_guard g(mu_);
    child_plan_ = PlanOf({ToolStep(1, "fetch_url", {{"url", url}})});
  }
  SetPlan({ToolStep(1, "delegate", {{"task", "f"}})});
  std::vector<std::string> fetched = Of(Turn("delegate a fetch"), "tool_result");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_TRUE(fetched[0].starts_with("[子 Agent 完成 · ")) << fetched[0];
  std::vector<json::Map> audits = FetchAudits(1);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["target"], url);
  EXPECT_EQ(audits[0]["reason"], "ok");
}

}  // namespace
}  // namespace talven::cmd
