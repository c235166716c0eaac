#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "internal/evolution/engine.h"
#include "internal/evolution/evolution_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/chat_completion.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

class EvolutionRoutesTest : public GatewayFixture {};

TEST_F(EvolutionRoutesTest, NotWired) {
  Start();
  std::string token = Login(Device());
  auto resp = WithToken("GET", "/api/v1/evolution", token);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"records\":[]}\n");
  for (const char* route : {"/api/v1/evolution/analyze", "/api/v1/evolution/approve"}) {
    resp = WithToken("POST", route, token, R"({"proposal_id":"x"})");
    EXPECT_EQ(resp.status, 503) << route;
    EXPECT_EQ(Body(resp)["error"], "evolution engine not available") << route;
  }
}

TEST_F(EvolutionRoutesTest, ApproveBodiesAndAnalysisWithoutReflector) {
  auto engine = evolution::NewEngine(nullptr, nullptr, &kernel_, nullptr,
                                     evolution::EngineOptions{.base_dir = tmp_.path()});
  cfg_.evolution = engine.get();
  Start();
  std::string token = Login(Device());
  auto resp = WithToken("GET", "/api/v1/evolution", token);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"pending_approvals\":[],\"records\":[]}\n");

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"proposal_id":"  "})", "proposal_id is required"},
      {R"({})", "proposal_id is required"},
      {R"({"proposal_id":5})", "invalid request body"},
      {R"([1])", "invalid request body"},
      {"{\"proposal_id\":\"" + std::string(9000, 'a') + "\"}", "invalid request body"},
      {R"({"proposal_id":"nope"})",
       "evolution: proposal \"nope\" not found or not awaiting approval"},
  };
  for (const Case& c : cases) {
    resp = WithToken("POST", "/api/v1/evolution/approve", token, c.body);
    EXPECT_EQ(resp.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(Body(resp)["error"], c.error) << c.body.substr(0, 40);
  }
  resp = WithToken("POST", "/api/v1/evolution/analyze", token);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(Body(resp)["error"], "reflector not configured");
}

// An approval whose build gate outlasts the server's write time-out still
// gets its outcome: the stand-in build waits on a pipe the test opens once
// the build runs, and lets it finish only after the write deadline of the
// request has passed.
TEST_F(EvolutionRoutesTest, AnApprovalOutlastingTheWriteDeadlineGetsItsAnswer) {
  testutil::TempDir tree, tools;
  tree.Write("CMakeLists.txt", "project(t)\n");
  tree.Write("internal/agent/ok.cpp", "int ok() { return 0; }\n");
  std::string fifo = tools.Join("gate.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string cmake = tools.Write("cmake", "#!/bin/sh\nread line < \"" + fifo + "\"\nexit 0\n");
  ASSERT_TRUE(os::Chmod(cmake, 0755).has_value());

  testutil::HttpPeer model;
  model.SetHandler([](const testutil::PeerRequest&) {
    return testutil::WholeAnswer(evolution::testing::PatchAnswer("code", "internal/agent/ok.cpp",
                                                                 "int ok() { return 1; }\n"));
  });
  model::Router router({{.name = "local",
                         .endpoint = model.URL(),
                         .api_key = "sk-test",
                         .model = "m",
                         .is_default = true}});
  evolution::testing::FakeReflector reflector;
  reflector.patterns = {evolution::testing::NetworkPattern("pattern-1")};
  evolution::testing::RecordingChecker checker;
  evolution::testing::FakeAgent agent;
  auto engine = evolution::NewEngineWithReflector(
      &router, &agent, &kernel_, &reflector, &checker,
      evolution::EngineOptions{.base_dir = tree.path(), .search_path = tools.path()});
  engine->SetRequireApproval(true);
  ASSERT_TRUE(engine->AnalyzeFailures(Context::Background()).has_value());
  auto pending = engine->GetPendingApprovals();
  ASSERT_EQ(pending.size(), 1u);

  cfg_.evolution = engine.get();
  // Long enough that a loaded machine still writes the answer within the
  // deadline the handler renews; a missed one closes the connection unanswered
  // and the client sends the approval again on a fresh one.
  cfg_.write_timeout = std::chrono::seconds(2);
  Start();
  std::string token = Login(Device());
  const SteadyTime sent = SteadyClock::now();
  auto reply = std::async(std::launch::async, [&] {
    return WithToken("POST", "/api/v1/evolution/approve", token,
                     "{\"proposal_id\":\"" + pending[0].id + "\"}");
  });
  int fd = open(fifo.c_str(), O_WRONLY);  // returns once the build reads
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_until(sent + cfg_.write_timeout + std::chrono::milliseconds(200));
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  close(fd);
  auto resp = reply.get();
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"proposal_id\":\"" + pending[0].id + "\",\"status\":\"approved\"}\n");
  EXPECT_EQ(tree.Read("internal/agent/ok.cpp"), "int ok() { return 1; }\n");
  model.Stop();
}

// Failure analysis against a model on 127.0.0.1 whose answers the test
// holds: two patterns, so two patch calls.
class EvolutionAnalyzeTest : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    tree_.Write("CMakeLists.txt", "project(t)\n");
    reflector_.patterns = {evolution::testing::NetworkPattern("pattern-1"),
                           evolution::testing::NetworkPattern("pattern-2")};
    engine_ = evolution::NewEngineWithReflector(&router_, &agent_, &kernel_, &reflector_, &checker_,
                                                evolution::EngineOptions{.base_dir = tree_.path()});
    engine_->SetRequireApproval(true);
    cfg_.evolution = engine_.get();
  }
  void TearDown() override {
    GatewayFixture::TearDown();
    model_.Stop();
  }
  // The patch answer for target, sent at once or held until Release().
  void Answer(std::string_view target, std::string_view code, bool held) {
    testutil::PeerResponse r =
        testutil::WholeAnswer(evolution::testing::PatchAnswer("code", target, code));
    r.hold_head = held;
    model_.Push(std::move(r));
  }

  testutil::TempDir tree_;
  testutil::HttpPeer model_;
  model::Router router_{{{.name = "local",
                          .endpoint = model_.URL(),
                          .api_key = "sk-test",
                          .model = "m",
                          .is_default = true}}};
  evolution::testing::FakeReflector reflector_;
  evolution::testing::RecordingChecker checker_;
  evolution::testing::FakeAgent agent_;
  std::unique_ptr<evolution::Engine> engine_;
};

// Both answers come only after the request's write deadline has passed; the
// reply still arrives, with both patches staged.
TEST_F(EvolutionAnalyzeTest, AnAnalysisOutlastingTheWriteDeadlineGetsItsAnswer) {
  Answer("skills/a.md", "# a\n", true);
  Answer("skills/b.md", "# b\n", true);
  cfg_.write_timeout = std::chrono::seconds(2);  // see the approval's test above
  Start();
  std::string token = Login(Device());
  const SteadyTime sent = SteadyClock::now();
  auto reply = std::async(std::launch::async,
                          [&] { return WithToken("POST", "/api/v1/evolution/analyze", token); });
  ASSERT_TRUE(model_.WaitRequests(1));
  std::this_thread::sleep_until(sent + cfg_.write_timeout + std::chrono::milliseconds(200));
  model_.Release();
  auto resp = reply.get();
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"status\":\"ok\",\"patterns\":2}\n");
  EXPECT_EQ(engine_->GetPendingApprovals().size(), 2u);
}

// The client leaves while the second patch is being asked for: the first,
// a source file, is then checked under an ended context. It stays
// unjudged: no verdict, not refused, not queued, its file untouched.
TEST_F(EvolutionAnalyzeTest, AClientLeavingMidAnalysisLeavesTheProposalUnjudged) {
  Answer("internal/agent/fix.cpp", "int fix() { return 1; }\n", false);
  Answer("skills/b.md", "# b\n", true);
  Start();
  std::string token = Login(Device());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto reply = std::async(std::launch::async, [&, ctx = ctx] {
    httpclient::Request req{.method = "POST", .url = base_ + "/api/v1/evolution/analyze"};
    req.headers.Set("Authorization", "Bearer " + token);
    req.direct = true;
    return httpclient::Client().Do(ctx, req);
  });
  ASSERT_TRUE(model_.WaitRequests(2));
  cancel();
  EXPECT_FALSE(reply.get().has_value());
  ASSERT_TRUE(log_->WaitCount("evolution: failure analysis completed", 1));

  std::vector<evolution::EvolutionRecord> h = engine_->GetHistory();
  ASSERT_EQ(h.size(), 3u);
  const evolution::EvolutionRecord& r = h[1];
  EXPECT_EQ(r.phase, "validate");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "validation interrupted: context canceled");
  EXPECT_EQ(r.validation, nullptr);
  ASSERT_NE(r.proposal, nullptr);
  EXPECT_EQ(r.proposal->target_file, "internal/agent/fix.cpp");
  EXPECT_EQ(r.proposal->status, "");
  EXPECT_TRUE(engine_->GetPendingApprovals().empty());
  EXPECT_FALSE(os::Exists(tree_.Join("internal/agent/fix.cpp")));
}

}  // namespace
}  // namespace talven::gateway
