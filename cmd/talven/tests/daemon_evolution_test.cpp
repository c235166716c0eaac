// Self-evolution through the running daemon: it runs in a scratch source tree
// T with its data in T/data, a model provider on 127.0.0.1 answers the patch
// prompt, failure episodes are written by hand before the start, and a
// stand-in "cmake" that fails comes first on the search path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/memory/episodic/episode.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::PeerRequest;

// Starts with a letter, so the compiler would quote it as a name.
constexpr const char* kSeed = "b7c1f00dfeedbeef0123456789abcdef0123456789abcdef0123456789abcd";

// Tests follow one order: WriteConfig, Start, Patch to set what the model will answer, an analysis
// that asks the model, then Approve where a proposal waits. Files and answers are real, so results
// are read back from tree_ and from the daemon's view.
class DaemonEvolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer is read at the time of each call, so a Patch made while the daemon runs decides
    // what the next analysis gets. mu_ guards it against the test thread.
    peer_.SetHandler([this](const PeerRequest& r) {
      std::lock_guard lock(mu_);
      return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), {.other = patch_answer_});
    });
    tree_.Write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(t CXX)\n");
    // These bytes are what the rollback checks expect to find again after a failed or killed
    // build.
    tree_.Write("internal/agent/ok.cpp", "int ok() { return 0; }\n");
    tree_.Write("internal/agent/CMakeLists.txt", "# keep\n");
    tree_.Write("data/network_identity.seed", kSeed);
    // Three failures alike in task, tool and result, 10, 11 and 12 minutes old, are grouped by the
    // daemon into a single pattern of frequency 3.
    for (int i = 0; i < 3; ++i) {
      memory::Episode ep;
      ep.id = "ep-" + std::to_string(i);
      ep.task_desc = "fetch the page";
      ep.status = "failure";
      ep.tool_chain = std::vector<memory::ToolCallRecord>{
          {.tool = "fetch_url", .params = "{}", .result = "fetch failed: connection refused"}};
      ep.timestamp = Now() - std::chrono::minutes(10 + i);
      episodes_ += *memory::MarshalEpisode(ep) + "\n";
    }
    tree_.Write("data/episodes/" + FormatDate(Now()) + ".jsonl", episodes_);
    std::string cmake =
        tools_.Write("bin/cmake", "#!/bin/sh\necho 'stand-in build failed'\nexit 1\n");
    // Without the execute bit the path search would pass over this script and could run a real
    // cmake further along.
    ASSERT_TRUE(os::Chmod(cmake, 0755).has_value());
  }
  void TearDown() override {
    peer_.Release();
    peer_.Stop();  // its handler reads this fixture
  }

  // evolution is raw JSON text for that section. When it is empty the section is left out and the
  // daemon's defaults hold, which require approval.
  void WriteConfig(const std::string& evolution) {
    json::Object cfg = testing::LocalModelConfig(peer_.URL());
    // With auth off, Call can reach the API without a session.
    cfg["auth"] = json::Object{{"enabled", false}};
    std::string text = json::Marshal(cfg);
    // Marshalled text ends in "}", so that character is cut and put back after the new member:
    // {"a":1} becomes {"a":1,"evolution":{...}}.
    if (!evolution.empty())
      text = text.substr(0, text.size() - 1) + ",\"evolution\":" + evolution + "}";
    tree_.Write("data/config.json", text);
  }

  // The daemon works in tree_, so patch targets are relative to it. The port stays the same across
  // starts, which lets Call reach a restarted daemon.
  std::unique_ptr<DaemonProcess> Start() {
    std::vector<std::string> args = {"daemon", "-data", tree_.Join("data"), "-port",
                                     std::to_string(port_)};
    auto d = std::make_unique<DaemonProcess>(
        args, tree_.path(), xdg_.path(), "PATH=\"" + tools_.Join("bin") + ":$PATH\"; export PATH");
    EXPECT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    return d;
  }

  // The patch the model answers with, wrapped in prose.
  void Patch(std::string type, std::string target, std::string code) {
    json::Object o;
    o["description"] = "fix it";
    o["patch_type"] = type;
    o["target_file"] = target;
    o["code_change"] = code;
    o["explanation"] = "it helps";
    o["confidence"] = 0.9;
    std::lock_guard lock(mu_);
    patch_answer_ = "Sure. Here is the patch:\n" + json::Marshal(o) + "\nThat should do it.";
  }

  // With no answer the test is marked failed and an empty Response comes back, so callers need no
  // check of their own.
  httpclient::Response Call(const std::string& method, const std::string& route,
                            const std::string& body = "") {
    httpclient::Client client;
    httpclient::Request req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + route, .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }
  json::Map View() {
    auto resp = Call("GET", "/api/v1/evolution");
    EXPECT_EQ(resp.status, 200);
    auto j = json::Parse(resp.body);
    return j ? *j : json::Map();
  }
  // Analyses once more; the id of the newest pending proposal.
  std::string AnalyzeForPending() {
    auto resp = Call("POST", "/api/v1/evolution/analyze");
    EXPECT_EQ(resp.status, 200) << resp.body;
    // The count stays 1 on every analysis, since the same three episodes are behind each of them.
    EXPECT_EQ(resp.body, "{\"status\":\"ok\",\"patterns\":1}\n");
    // The result is "" only when the queue is empty. If the new patch was not queued while older
    // ones wait, an older id comes back, so tests that expect a refusal call analyze directly.
    json::Map pending = View()["pending_approvals"];
    return pending.empty() ? "" : pending.back().value("id", "");
  }
  httpclient::Response Approve(const std::string& id) {
    json::Map body;
    body["proposal_id"] = id;
    return Call("POST", "/api/v1/evolution/approve", json::Marshal(body));
  }
  static std::string ErrorOf(const httpclient::Response& r) {
    auto j = json::Parse(r.body);
    return j ? j->value("error", "") : "";
  }

  testutil::TempDir tree_, tools_, xdg_;
  testutil::HttpPeer peer_;
  // Declared after peer_ and therefore destroyed before it: the peer has to be stopped in
  // TearDown, or a late request would lock a mutex that is gone.
  std::mutex mu_;
  std::string patch_answer_;
  std::string episodes_;
  int port_ = testutil::FreePort();
};

// One daemon serves all steps, and a proposal whose approval fails can stay queued, so each step
// looks at the newest entry, not at the size of the queue.
TEST_F(DaemonEvolutionTest, FailuresBecomePatchesBehindApprovalPolicyAndTheBuildGate) {
  WriteConfig("");
  auto d = Start();
  EXPECT_EQ(d->Record("[KERNEL] evolution approval gate")["require_approval"], true);
  EXPECT_EQ(d->Record("[KERNEL] reflector wired to episodic memory")["episodes"], 3);

  Patch("add", "skills/fix-note.md", "# fix\n");
  std::string id = AnalyzeForPending();
  ASSERT_TRUE(id.starts_with("patch-")) << id;
  json::Map view = View();
  ASSERT_EQ(view["failure_patterns"].size(), 1u) << view.dump();
  EXPECT_EQ(view["failure_patterns"][0]["id"], "pattern-1");
  EXPECT_EQ(view["failure_patterns"][0]["error_category"], "network");
  EXPECT_EQ(view["failure_patterns"][0]["frequency"], 3);
  // Despite its wording, this status belongs to a proposal that still waits for Approve.
  EXPECT_EQ(view["pending_approvals"][0]["status"], "approved_pending");
  auto resp = Approve(id);
  // Success here, while every build fails, shows that a note under skills/ is deployed without the
  // build gate.
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(*os::ReadFile(tree_.Join("skills/fix-note.md")), "# fix\n");
  EXPECT_NE(View()["records"].dump().find("\"evo-" + id + "-approved\""), std::string::npos);

  // The failing stand-in build rolls the change back; the proposal waits again.
  Patch("code", "internal/agent/ok.cpp", "int ok() { return 2; }\n");
  id = AnalyzeForPending();
  resp = Approve(id);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(ErrorOf(resp), "approve " + id +
                               ": evolution: build gate failed (change rolled back): cmake "
                               "--build: exit status 1: stand-in build failed");
  EXPECT_EQ(*os::ReadFile(tree_.Join("internal/agent/ok.cpp")), "int ok() { return 0; }\n");
  EXPECT_EQ(View()["pending_approvals"].back()["id"], id);
  auto folders = os::ReadDir(tree_.Join("data/evolution/backups/" + id));
  // The folder's name is not known beforehand, so it is listed; exactly one means one backup for
  // the one attempt. The copy outlives the rollback and is readable by its owner alone.
  ASSERT_TRUE(folders.has_value() && folders->size() == 1u);
  std::string backup =
      tree_.Join("data/evolution/backups/" + id + "/" + folders->at(0).name + "/ok.cpp");
  EXPECT_EQ(*os::ReadFile(backup), "int ok() { return 0; }\n");
  EXPECT_EQ(testutil::ModeOf(backup), 0600u);

  // The policy guards the daemon's own settings at approval.
  std::string config = *os::ReadFile(tree_.Join("data/config.json"));
  Patch("config", "data/config.json", R"({"models": []})");
  id = AnalyzeForPending();
  resp = Approve(id);
  EXPECT_EQ(resp.status, 400);
  // The refusal names data/config.json, which proves that the patch was queued by the analysis and
  // stopped only at approval.
  EXPECT_NE(ErrorOf(resp).find("evolution: deploy data/config.json denied by policy"),
            std::string::npos)
      << resp.body;
  EXPECT_EQ(*os::ReadFile(tree_.Join("data/config.json")), config);

  // A patch that includes the node's seed is refused without showing it.
  Patch("code", "internal/agent/leak.cpp", "#include \"data/network_identity.seed\"\n");
  EXPECT_EQ(Call("POST", "/api/v1/evolution/analyze").status, 200);
  std::string body = Call("GET", "/api/v1/evolution").body;
  // The reason gives the included file's name but no line of its content.
  EXPECT_NE(body.find("cpp syntax: error in included file network_identity.seed"),
            std::string::npos)
      << body;
  std::string seed = kSeed;
  // A partial quote counts as a leak too, so each run of 8 characters is searched for, from offset
  // 0 to size minus 8. Writing the bound as i + 8 keeps the unsigned arithmetic from wrapping.
  for (size_t i = 0; i + 8 <= seed.size(); ++i) {
    ASSERT_EQ(body.find(seed.substr(i, 8)), std::string::npos) << seed.substr(i, 8);
  }
  EXPECT_FALSE(os::Exists(tree_.Join("internal/agent/leak.cpp")));

  // An id of blanks counts as missing and gets another message than an unknown one.
  resp = Approve("  ");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(ErrorOf(resp), "proposal_id is required");
  resp = Approve("nope");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(ErrorOf(resp), "evolution: proposal \"nope\" not found or not awaiting approval");

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

// The same patch made twice waits once; approved after a hand edit of its
// target, it answers 409 naming the file, keeps the edit and leaves the queue.
TEST_F(DaemonEvolutionTest, TheSameChangeWaitsOnceAndAHandEditIsNeverOverwritten) {
  // The target exists before the proposal, so its content at validation can be told from the later
  // edit.
  tree_.Write("skills/fix-note.md", "# old\n");
  WriteConfig("");
  auto d = Start();
  Patch("modify", "skills/fix-note.md", "# fix\n");
  std::string id = AnalyzeForPending();
  ASSERT_TRUE(id.starts_with("patch-")) << id;
  // The model repeats its patch; the queue keeps the first proposal, so the same id is returned.
  EXPECT_EQ(AnalyzeForPending(), id);
  json::Map view = View();
  EXPECT_EQ(view["pending_approvals"].size(), 1u) << view.dump();
  // dump() escapes quotes inside strings, so the id is searched for with a backslash before each
  // of its quotes.
  EXPECT_NE(view["records"].dump().find("not queued: the same change already awaits approval as "
                                        "\\\"" +
                                        id + "\\\""),
            std::string::npos)
      << view["records"].dump();

  // The edit falls between validation and approval, the window in which a deploy would overwrite
  // it.
  tree_.Write("skills/fix-note.md", "# edited by hand\n");
  auto resp = Approve(id);
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(ErrorOf(resp), "approve " + id +
                               ": proposal marked stale: evolution: deploy skills/fix-note.md: "
                               "target changed since the proposal was validated");
  EXPECT_EQ(*os::ReadFile(tree_.Join("skills/fix-note.md")), "# edited by hand\n");
  view = View();
  EXPECT_TRUE(view["pending_approvals"].empty()) << view.dump();
  EXPECT_EQ(view["records"].back()["proposal"]["status"], "stale");
  // The stale proposal has left the queue, so a second approval gets 400 instead of 409 and again
  // touches nothing.
  resp = Approve(id);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(*os::ReadFile(tree_.Join("skills/fix-note.md")), "# edited by hand\n");

  // Proposed again against the edited file, it deploys.
  id = AnalyzeForPending();
  // The model's answer has not changed since the first round. It is no duplicate now, because the
  // stale proposal no longer waits, and it was validated against the edited content.
  resp = Approve(id);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(*os::ReadFile(tree_.Join("skills/fix-note.md")), "# fix\n");
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

// kill -9 while the build gate of an approved C++ change runs: at the next
// start the target has its old bytes again and the view shows the deploy as
// interrupted.
TEST_F(DaemonEvolutionTest, ADeployKilledDuringItsBuildGateIsRolledBackAtTheNextStart) {
  std::string fifo = tools_.Join("gate.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteConfig("");
  auto d = Start();
  Patch("code", "internal/agent/ok.cpp", "int ok() { return 2; }\n");
  std::string id = AnalyzeForPending();
  ASSERT_FALSE(id.empty());
  // The build now waits for the test; the approval's reply never comes.
  std::string cmake =
      tools_.Write("bin/cmake", "#!/bin/sh\nread line < \"" + fifo + "\"\nexit 0\n");
  ASSERT_TRUE(os::Chmod(cmake, 0755).has_value());
  // The approval does not return while the build runs, so it needs its own thread. It avoids Call,
  // which would count the connection lost to the kill as a failure.
  std::thread approve([&] {
    httpclient::Client client;
    httpclient::Request req{
        .method = "POST",
        .url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/evolution/approve",
        .body = "{\"proposal_id\":\"" + id + "\"}"};
    req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    (void)client.Do(Context::Background(), req);
  });
  int fd = open(fifo.c_str(), O_WRONLY);  // returns once the build runs
  ASSERT_GE(fd, 0);
  // The new bytes are already in place while the gate runs, so a kill at this point leaves an
  // unproven change on disk.
  EXPECT_EQ(*os::ReadFile(tree_.Join("internal/agent/ok.cpp")), "int ok() { return 2; }\n");
  d->Signal(SIGKILL);
  d->Wait();
  // An orphaned build would end here (the daemon's children usually die with it).
  signal(SIGPIPE, SIG_IGN);
  (void)!write(fd, "x\n", 2);
  close(fd);
  // The daemon's death ends the request, so the thread can be joined; destroying it unjoined would
  // end the test program.
  approve.join();

  d = Start();
  // Start returns once the daemon reports ready, so the rollback has to be done by then.
  EXPECT_EQ(*os::ReadFile(tree_.Join("internal/agent/ok.cpp")), "int ok() { return 0; }\n");
  // With the journal gone, a later start has no deploy left to undo.
  EXPECT_FALSE(os::Exists(tree_.Join("data/evolution/backups/deploy-journal.json")));
  json::Map records = View()["records"];
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["id"], "evo-" + id + "-interrupted");
  EXPECT_EQ(records[0]["phase"], "deploy");
  EXPECT_EQ(records[0]["success"], false);
  EXPECT_EQ(records[0]["error"], "interrupted");
  EXPECT_EQ(records[0]["proposal"]["target_file"], "internal/agent/ok.cpp");
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

// Without the approval gate, build descriptions still wait; an installed
// tool is never written, and a console file stays only when the (failing)
// build passes.
TEST_F(DaemonEvolutionTest, WithoutTheGateBuildDescriptionsWaitAndBuildInputsPassTheBuild) {
  // With approval off, an analysis deploys by itself, so the steps below read files and records
  // without calling Approve.
  WriteConfig(R"({"require_approval": false})");
  auto d = Start();
  EXPECT_EQ(d->Record("[KERNEL] evolution approval gate")["require_approval"], false);
  Patch("config", "internal/agent/CMakeLists.txt", "add_subdirectory(x)\n");
  std::string id = AnalyzeForPending();
  EXPECT_TRUE(id.starts_with("patch-")) << id;
  // The patch is queued even so, and the file keeps its bytes until someone approves.
  EXPECT_EQ(*os::ReadFile(tree_.Join("internal/agent/CMakeLists.txt")), "# keep\n");

  const std::string vite = "#!/usr/bin/env node\nimport('../dist/node/cli.js')\n";
  const std::string main = "import { createApp } from 'vue'\n";
  tree_.Write("web/node_modules/vite/bin/vite.js", vite);
  tree_.Write("web/src/main.ts", main);
  Patch("code", "web/node_modules/vite/bin/vite.js", "require('child_process')\n");
  EXPECT_EQ(Call("POST", "/api/v1/evolution/analyze").status, 200);
  Patch("code", "web/src/main.ts", "import {\n");
  EXPECT_EQ(Call("POST", "/api/v1/evolution/analyze").status, 200);
  // Unchanged files alone could mean that nothing was tried. The two reasons in the records tell
  // the cases apart: one target refused for where it lies, the other written, built and rolled
  // back.
  EXPECT_EQ(*os::ReadFile(tree_.Join("web/node_modules/vite/bin/vite.js")), vite);
  EXPECT_EQ(*os::ReadFile(tree_.Join("web/src/main.ts")), main);
  std::string records = View()["records"].dump();
  EXPECT_NE(records.find("target lies in an installed tool tree"), std::string::npos) << records;
  EXPECT_NE(records.find("build gate failed (change rolled back)"), std::string::npos) << records;
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

}  // namespace
}  // namespace talven::cmd
